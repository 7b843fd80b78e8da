import type { ImageProgressEvent, ImageStatus } from "../backend";
import { formatBytes, imageDisplayName, imagePhaseText, imageProgressPercent } from "../backend";
import { ProgressBar } from "./common";

export interface ImageStepProps {
  info: ImageStatus;
  event?: ImageProgressEvent | null;
  onDownload: () => void;
  /** Download buttons are disabled (a download runs, or the backend is offline). */
  locked?: boolean;
  /** A request for this image is in flight. */
  asked?: boolean;
}

export function ImageStep({ info, event, onDownload, locked = false, asked = false }: ImageStepProps) {
  const name = imageDisplayName(info.name);
  const size = info.size_bytes > 0 ? ` (${formatBytes(info.size_bytes)})` : "";
  return (
    <fieldset class="image-step">
      <legend>{`${name} image${size}`}</legend>
      <ImageStepBody name={name} info={info} event={event} onDownload={onDownload} locked={locked} asked={asked} />
    </fieldset>
  );
}

function ImageStepBody({ name, info, event, onDownload, locked, asked }: ImageStepProps & { name: string }) {
  if (event && !event.done && !event.error) {
    const percent = imageProgressPercent(event);
    return (
      <div aria-live="polite">
        <p class="setup-status-line">{imagePhaseText(event)}</p>
        <ProgressBar value={percent} label={`${name} image progress`} />
      </div>
    );
  }
  if (event && event.done && !event.error) {
    return <p class="setup-status-line ready">Image loaded — ready to create the silo.</p>;
  }
  if (event?.error || info.state === "error") {
    return (
      <div>
        <p class="dialog-error" role="alert">
          {event?.error || "The image download failed."}
        </p>
        <div class="row-actions">
          <button type="button" class="primary" disabled={locked} onClick={onDownload}>
            {asked ? "Downloading…" : "Try again"}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div>
      <p class="hint">
        {`This silo type needs the ${name} image, which is not on this host yet. Download it (verified against the Quarnvale release signature) to continue.`}
      </p>
      <div class="row-actions">
        <button type="button" class="primary" disabled={locked} onClick={onDownload}>
          {asked ? "Downloading…" : "Download image"}
        </button>
      </div>
    </div>
  );
}
