import type { ImageProgressEvent, ImageStatus } from "../backend";
import {
  formatBytes,
  formatImageDetails,
  imageDisplayName,
  imagePhaseText,
  imageProgressPercent,
  isImageProgressActive,
} from "../backend";
import { ProgressBar } from "./common";

export interface AgentImagesPanelProps {
  images?: readonly ImageStatus[] | null;
  events: Readonly<Record<string, ImageProgressEvent | undefined>>;
  onDownload: (names: string[]) => void;
  onDownloadLatest?: () => void;
}

export function AgentImagesPanel({ images, events, onDownload, onDownloadLatest }: AgentImagesPanelProps) {
  if (!images || images.length === 0) return null;
  const workToDo = images.some((row) => row.state !== "present" || isImageProgressActive(events[row.name]));
  return (
    <section class="card silo-images">
      <div class="panel-head">
        <h2>Agent images</h2>
        {workToDo ? (
          <div class="row-actions" style={{ marginTop: 0 }}>
            {onDownloadLatest ? (
              <button type="button" class="primary" onClick={() => onDownloadLatest()}>
                Download latest images
              </button>
            ) : null}
            <button type="button" class="primary" onClick={() => onDownload(["*"])}>
              Download all
            </button>
          </div>
        ) : null}
      </div>
      <p class="panel-hint">
        Images are downloaded when you first create a silo of their type — or here, to prepare them ahead of time. Each
        archive is verified against the Quarnvale release signature before it loads.
      </p>
      {images.map((row) => (
        <ImageRow key={row.name} row={row} event={events[row.name]} onDownload={onDownload} />
      ))}
    </section>
  );
}

function ImageRow({
  row,
  event,
  onDownload,
}: {
  row: ImageStatus;
  event?: ImageProgressEvent;
  onDownload: (names: string[]) => void;
}) {
  const name = imageDisplayName(row.name);
  const details = formatImageDetails(row.details);
  return (
    <div class="silo-image-row">
      <div class="silo-image-name">
        <strong>{name}</strong>
        {row.size_bytes > 0 ? <small>{formatBytes(row.size_bytes)}</small> : null}
        {details ? <small class="silo-image-details">{details}</small> : null}
      </div>
      <ImageRowState row={row} name={name} event={event} onDownload={onDownload} />
    </div>
  );
}

function ImageRowState({
  row,
  name,
  event,
  onDownload,
}: {
  row: ImageStatus;
  name: string;
  event?: ImageProgressEvent;
  onDownload: (names: string[]) => void;
}) {
  if (isImageProgressActive(event)) {
    return (
      <div class="silo-image-progress" aria-live="polite">
        <span class="silo-image-phase">{imagePhaseText(event)}</span>
        <ProgressBar value={imageProgressPercent(event)} label={`${name} progress`} />
      </div>
    );
  }
  if (event?.error || row.state === "error") {
    return (
      <div class="silo-image-failed" aria-live="polite">
        <span>{event?.error || "The download failed."}</span>
        <button type="button" onClick={() => onDownload([row.name])}>
          Try again
        </button>
      </div>
    );
  }
  if (row.state === "present") return <span class="state ready">Ready</span>;
  return (
    <div class="silo-image-missing">
      <span>Not downloaded</span>
      <button type="button" class="primary" onClick={() => onDownload([row.name])}>
        Download
      </button>
    </div>
  );
}
