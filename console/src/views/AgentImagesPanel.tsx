import type { ImageProgressEvent, ImageStatus } from "../backend";
import {
  formatBytes,
  formatImageDetails,
  imageDisplayName,
  imagePhaseText,
  imageProgressPercent,
  isImageProgressActive,
} from "../backend";
import { useRef } from "preact/hooks";
import { ProgressBar } from "./common";
import { FOCUS_KEY, useFocusKeeper } from "./focusKeeper";

/** The names of a download request still in flight, "*" standing for every image; none while there is none. */
export type DownloadRequest = readonly string[] | null;

/**
 * A download runs while a request is in flight, an image is reported
 * downloading, or an image's latest progress event is still active: no
 * download button may start a second one then.
 */
export function downloadRuns(
  images: readonly ImageStatus[] | null | undefined,
  events: Readonly<Record<string, ImageProgressEvent | undefined>>,
  requested: DownloadRequest,
): boolean {
  if (requested !== null) return true;
  return (images ?? []).some((row) => row.state === "downloading" || isImageProgressActive(events[row.name]));
}

export const requestedName = (requested: DownloadRequest, name: string) =>
  requested !== null && (requested.includes("*") || requested.includes(name));

export interface AgentImagesPanelProps {
  images?: readonly ImageStatus[] | null;
  events: Readonly<Record<string, ImageProgressEvent | undefined>>;
  onDownload: (names: string[]) => void;
  onDownloadLatest?: () => void;
  /** The download request in flight, if any. */
  requested?: DownloadRequest;
  /** The backend is offline: nothing can be downloaded. */
  offline?: boolean;
}

export function AgentImagesPanel({
  images,
  events,
  onDownload,
  onDownloadLatest,
  requested = null,
  offline = false,
}: AgentImagesPanelProps) {
  // A started download takes its button away (and locks the others): the focus goes to the next
  // row's that can be pressed, else waits on the heading.
  const box = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusKeeper(box, heading, { nextOfKind: true });
  if (!images || images.length === 0) return null;
  const workToDo = images.some((row) => row.state !== "present" || isImageProgressActive(events[row.name]));
  const running = downloadRuns(images, events, requested);
  const locked = running || offline;
  return (
    <section class="card silo-images" ref={box}>
      <div class="panel-head">
        <h2 ref={heading} tabIndex={-1}>
          Agent images
        </h2>
        {workToDo ? (
          <div class="row-actions" style={{ marginTop: 0 }}>
            {onDownloadLatest ? (
              <button {...{ [FOCUS_KEY]: "download-latest" }} type="button" class="primary" disabled={locked} onClick={() => onDownloadLatest()}>
                Download latest images
              </button>
            ) : null}
            <button {...{ [FOCUS_KEY]: "download-all" }} type="button" class="primary" disabled={locked} onClick={() => onDownload(["*"])}>
              {running ? "Downloading…" : "Download all"}
            </button>
          </div>
        ) : null}
      </div>
      <p class="panel-hint">
        Images are downloaded when you first create a silo of their type — or here, to prepare them ahead of time. Each
        archive is verified against the Quarnvale release signature before it loads.
      </p>
      {images.map((row) => (
        <ImageRow
          key={row.name}
          row={row}
          event={events[row.name]}
          onDownload={onDownload}
          locked={locked}
          asked={requestedName(requested, row.name)}
        />
      ))}
    </section>
  );
}

interface RowProps {
  row: ImageStatus;
  event?: ImageProgressEvent;
  onDownload: (names: string[]) => void;
  /** Download buttons are disabled. */
  locked: boolean;
  /** This image is named by the request in flight. */
  asked: boolean;
}

function ImageRow({ row, event, onDownload, locked, asked }: RowProps) {
  const name = imageDisplayName(row.name);
  const details = formatImageDetails(row.details);
  return (
    <div class="silo-image-row">
      <div class="silo-image-name">
        <strong>{name}</strong>
        {row.size_bytes > 0 ? <small>{formatBytes(row.size_bytes)}</small> : null}
        {details ? <small class="silo-image-details">{details}</small> : null}
      </div>
      <ImageRowState row={row} name={name} event={event} onDownload={onDownload} locked={locked} asked={asked} />
    </div>
  );
}

/** "Download" and "Try again" do the same: download the row's image. */
const downloadKey = (name: string) => ({ [FOCUS_KEY]: `download:${name}` });

function ImageRowState({ row, name, event, onDownload, locked, asked }: RowProps & { name: string }) {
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
        <button {...downloadKey(row.name)} type="button" disabled={locked} onClick={() => onDownload([row.name])}>
          {asked ? "Downloading…" : "Try again"}
        </button>
      </div>
    );
  }
  if (row.state === "present") return <span class="state ready">Ready</span>;
  return (
    <div class="silo-image-missing">
      <span>Not downloaded</span>
      <button {...downloadKey(row.name)} type="button" class="primary" disabled={locked} onClick={() => onDownload([row.name])}>
        {asked ? "Downloading…" : "Download"}
      </button>
    </div>
  );
}
