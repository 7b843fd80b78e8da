import { useId, useRef, useState } from "preact/hooks";
import type { ImageProgressEvent, ImageStatus, ImageVariable, NewSiloInput, RedTeamStatus } from "../backend";
import {
  formatImageDetails,
  imageDisplayName,
  imageIdForName,
  isImageProgressActive,
  isRedTeamBlocking,
  isSecretVariable,
  isSiloId,
  knownImageNames,
  missingImageFromError,
} from "../backend";
import { downloadRuns, requestedName, type DownloadRequest } from "./AgentImagesPanel";
import { ImageStep } from "./ImageStep";
import { Modal } from "./Modal";

export const SILO_ID_ERROR = "Silo IDs use lowercase letters, digits, and hyphens (max 64 characters).";

export interface NewSiloDialogProps {
  siloImages?: readonly ImageStatus[] | null;
  imageEvents: Readonly<Record<string, ImageProgressEvent | undefined>>;
  onDownloadImage?: (names: string[]) => void;
  redTeam?: RedTeamStatus | null;
  onRedTeamRetry?: () => void;
  onClose: () => void;
  onCreate: (request: NewSiloInput) => Promise<unknown>;
  /** The download request in flight, if any. */
  downloadRequested?: DownloadRequest;
  /** The backend is offline: nothing can be created or downloaded. */
  offline?: boolean;
}

/** Allowed destinations typed one per line or comma-separated; blanks and stray separators add none. */
export function parseDestinations(text: string): string[] {
  return text
    .split(/[\r\n,]+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

/** Splits the typed values of the image's variables into plain variables and secrets; blank values are left out. */
export function splitVariables(
  declared: readonly ImageVariable[],
  values: Readonly<Record<string, string>>,
): { variables: Record<string, string>; secrets: Record<string, string> } {
  const variables: Record<string, string> = {};
  const secrets: Record<string, string> = {};
  for (const variable of declared) {
    const value = (values[variable.name] ?? "").trim();
    if (value === "") continue;
    if (isSecretVariable(variable)) secrets[variable.name] = value;
    else variables[variable.name] = value;
  }
  return { variables, secrets };
}

export function siloIdError(text: string): string {
  const id = text.trim();
  return id !== "" && !isSiloId(id) ? SILO_ID_ERROR : "";
}

function errorMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

const inputValue = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function NewSiloDialog({
  siloImages,
  imageEvents,
  onDownloadImage,
  redTeam,
  onRedTeamRetry,
  onClose,
  onCreate,
  downloadRequested = null,
  offline = false,
}: NewSiloDialogProps) {
  const [idText, setIdText] = useState("");
  const [chosenName, setChosenName] = useState("");
  const [policy, setPolicy] = useState<"deny" | "allow">("deny");
  const [destinations, setDestinations] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  // Guards a second press that lands before the redraw disables the button.
  const inFlight = useRef(false);
  const titleId = useId();
  const idErrorId = useId();

  const images = siloImages ?? [];
  const ready = images.filter((row) => row.state === "present" && !isImageProgressActive(imageEvents[row.name]));
  const selected = ready.find((row) => row.name === chosenName) ?? ready[0] ?? null;
  const downloading =
    images.find((row) => row.state === "downloading" || isImageProgressActive(imageEvents[row.name])) ?? null;
  const gateBlocks = isRedTeamBlocking(redTeam ?? null);
  const idError = siloIdError(idText);
  const canCreate =
    selected !== null && !submitting && downloading === null && !gateBlocks && idError === "" && !offline;
  const downloadLocked = offline || downloadRuns(images, imageEvents, downloadRequested);
  const asked = (name: string) => requestedName(downloadRequested, name);

  const download = (names?: string[]) => {
    if (!onDownloadImage) return;
    onDownloadImage(names && names.length > 0 ? names : [...knownImageNames]);
  };

  const create = async () => {
    if (!canCreate || inFlight.current || selected === null) return;
    const imageId = imageIdForName(selected.name);
    if (!imageId) return;
    const { variables, secrets } = splitVariables(selected.variables ?? [], values);
    const request: NewSiloInput = {
      id: idText.trim(),
      egress_policy: policy,
      image_id: imageId,
      variables,
      secrets,
      allowed_destinations: policy === "deny" ? parseDestinations(destinations) : [],
    };
    inFlight.current = true;
    setSubmitting(true);
    setError("");
    try {
      await onCreate(request);
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      inFlight.current = false;
      setSubmitting(false);
    }
  };

  const missing = error ? missingImageFromError(error) : null;
  const declared = selected?.variables ?? [];

  return (
    <Modal labelledBy={titleId} busy={submitting} onClose={onClose} onSubmit={() => void create()}>
      <div class="dialog-head">
        <h2 id={titleId}>New silo</h2>
        <button type="button" class="close" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>

      {gateBlocks ? (
        <div class="dialog-error" role="alert">
          {redTeam?.state === "running" ? (
            <>
              <span class="spin" aria-hidden="true">
                ↻
              </span>
              {
                " Security gate running — the 24-check red-team scan takes a few minutes. Silo creation will be enabled when it passes."
              }
            </>
          ) : (
            <>
              {"Security gate failed: "}
              {redTeam?.detail ? redTeam.detail : "unknown reason."}
              {" Silo creation stays disabled until it passes. "}
              {onRedTeamRetry ? (
                <button type="button" class="linklike" onClick={() => onRedTeamRetry()}>
                  Retry
                </button>
              ) : null}
            </>
          )}
        </div>
      ) : null}

      <fieldset>
        <legend>Image</legend>
        {ready.length > 0 && selected ? (
          <label class="field">
            <span>
              {"Agent image "}
              <span class="hint">(downloaded on this host)</span>
            </span>
            <select
              value={selected.name}
              onChange={(e) => {
                setChosenName((e.currentTarget as HTMLSelectElement).value);
                setValues({});
              }}
            >
              {ready.map((row) => {
                const details = formatImageDetails(row.details);
                return (
                  <option key={row.name} value={row.name}>
                    {details ? `${imageDisplayName(row.name)} — ${details}` : imageDisplayName(row.name)}
                  </option>
                );
              })}
            </select>
          </label>
        ) : downloading ? (
          <ImageStep
            info={downloading}
            event={imageEvents[downloading.name] ?? null}
            onDownload={() => download([downloading.name])}
            locked={downloadLocked}
            asked={asked(downloading.name)}
          />
        ) : (
          <div aria-live="polite">
            <p>No agent images are downloaded on this host yet.</p>
            <div class="row-actions">
              <button type="button" class="primary" disabled={downloadLocked} onClick={() => download()}>
                {downloadRequested !== null ? "Downloading…" : "Download image"}
              </button>
            </div>
          </div>
        )}
      </fieldset>

      <label class="field">
        <span>
          {"Silo ID "}
          <span class="hint">(optional — leave blank to generate)</span>
        </span>
        <input
          type="text"
          placeholder="e.g. research-agent"
          data-autofocus
          spellcheck={false}
          autoComplete="off"
          value={idText}
          aria-invalid={idError !== ""}
          aria-describedby={idError ? idErrorId : undefined}
          onInput={(e) => setIdText(inputValue(e))}
        />
        {idError ? (
          <small class="field-error" id={idErrorId}>
            {idError}
          </small>
        ) : null}
      </label>

      <fieldset>
        <legend>Default egress policy</legend>
        <PolicyOption
          value="deny"
          current={policy}
          title="Deny by default"
          note="Destinations stay pending until you approve them."
          onChoose={setPolicy}
        />
        <PolicyOption
          value="allow"
          current={policy}
          title="Allow by default"
          note="Egress is allowed without per-destination approval."
          onChoose={setPolicy}
        />
      </fieldset>

      {policy === "deny" ? (
        <fieldset>
          <legend>Allowed destinations</legend>
          <p>One per line — hosts this silo may reach without approval. Bare hosts default to port 443.</p>
          <div class="field">
            <textarea
              rows={4}
              aria-label="Allowed destinations"
              placeholder={"example.com\nregistry.example.org:443"}
              spellcheck={false}
              value={destinations}
              onInput={(e) => setDestinations((e.currentTarget as HTMLTextAreaElement).value)}
            />
          </div>
        </fieldset>
      ) : null}

      {selected && declared.length > 0 ? (
        <fieldset>
          <legend>{`${imageDisplayName(selected.name)} configuration`}</legend>
          <div class="field-grid">
            {declared.map((variable) => {
              const secret = isSecretVariable(variable);
              const placeholder =
                variable.placeholder !== undefined && variable.placeholder !== null
                  ? variable.placeholder
                  : secret
                    ? "Optional — Podman runtime secret"
                    : "Optional";
              return (
                <label class="field" key={variable.name}>
                  <span>
                    {`${variable.label} `}
                    <span class="hint">{secret ? "(stored securely)" : `(${variable.name})`}</span>
                  </span>
                  <input
                    type={secret ? "password" : "text"}
                    autoComplete="off"
                    spellcheck={false}
                    placeholder={placeholder}
                    value={values[variable.name] ?? ""}
                    onInput={(e) => {
                      const value = inputValue(e);
                      setValues((old) => ({ ...old, [variable.name]: value }));
                    }}
                  />
                </label>
              );
            })}
          </div>
        </fieldset>
      ) : null}

      <p class="hint">
        Secret values are submitted once to the local Quarnvale services, stored as runtime secrets, and are never
        displayed or returned again.
      </p>

      {error ? (
        <div class="dialog-error" role="alert">
          <div>{error}</div>
          {missing && onDownloadImage ? (
            <div class="row-actions">
              <button type="button" class="primary" disabled={downloadLocked} onClick={() => download([missing])}>
                {asked(missing) ? "Downloading…" : `Download the ${imageDisplayName(missing)} image and retry`}
              </button>
            </div>
          ) : null}
        </div>
      ) : null}

      <div class="dialog-footer">
        <button type="button" disabled={submitting || downloading !== null} onClick={onClose}>
          Cancel
        </button>
        <button type="submit" class="primary" disabled={!canCreate}>
          {submitting ? "Creating…" : "Create silo"}
        </button>
      </div>
    </Modal>
  );
}

function PolicyOption({
  value,
  current,
  title,
  note,
  onChoose,
}: {
  value: "deny" | "allow";
  current: string;
  title: string;
  note: string;
  onChoose: (value: "deny" | "allow") => void;
}) {
  const chosen = value === current;
  return (
    <label class={`policy-choice${chosen ? " selected" : ""}`}>
      <input type="radio" name="egress-policy" value={value} checked={chosen} onChange={() => onChoose(value)} />
      <span>
        <strong>{title}</strong>
        <small>{note}</small>
      </span>
    </label>
  );
}
