import { useId, useState } from "preact/hooks";
import {
  formatFingerprint,
  isFingerprint,
  isGatewayAddress,
  isPairingCode,
  normalizeFingerprint,
} from "../backend";
import type { PairingInput } from "./actions";
import { Modal } from "./Modal";

export const ADDRESS_ERROR = "Address must be host:port (e.g. 10.0.0.5:18090).";
export const FINGERPRINT_ERROR = "Fingerprint must be 32 hex characters (8 groups of 4).";
export const CODE_ERROR = "Pairing code must be 9 Crockford base32 characters (0–9, A–Z without I, L, O, U).";

/** Checks the three fields in order; the first failure wins. */
export function validatePairing(
  address: string,
  fingerprint: string,
  code: string,
): { error: string } | { input: PairingInput } {
  if (!isGatewayAddress(address)) return { error: ADDRESS_ERROR };
  if (!isFingerprint(fingerprint)) return { error: FINGERPRINT_ERROR };
  if (!isPairingCode(code)) return { error: CODE_ERROR };
  return {
    input: {
      address: address.trim(),
      fingerprint: normalizeFingerprint(fingerprint),
      code: code.replace(/[^A-Za-z0-9]/g, "").toUpperCase(),
    },
  };
}

export interface PairingDialogProps {
  busy: boolean;
  error: string;
  onClose: () => void;
  onSubmit: (input: PairingInput) => void;
}

const valueOf = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function PairingDialog({ busy, error, onClose, onSubmit }: PairingDialogProps) {
  const [address, setAddress] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [code, setCode] = useState("");
  const [validation, setValidation] = useState("");
  const titleId = useId();

  const submit = () => {
    if (busy) return;
    const checked = validatePairing(address, fingerprint, code);
    if ("error" in checked) {
      setValidation(checked.error);
      return;
    }
    setValidation("");
    onSubmit(checked.input);
  };

  return (
    <Modal labelledBy={titleId} busy={busy} onClose={onClose} onSubmit={submit}>
      <h2 id={titleId}>Pair a remote runtime</h2>
      <p>
        Connect to an <code>quarnvale-remote</code> gateway on another host. On that host run{" "}
        <code>quarnvale-remote pair</code> to get the gateway fingerprint and a one-time pairing code (single-use,
        expires after 5 minutes).
      </p>
      <div class="field-grid">
        <label class="field">
          Address
          <input
            data-autofocus
            placeholder="10.0.0.5:18090"
            spellcheck={false}
            autocomplete="off"
            disabled={busy}
            value={address}
            onInput={(event) => setAddress(valueOf(event))}
          />
          <span class="hint">Host and port of the remote gateway (host:port, default port 18090).</span>
        </label>
        <label class="field">
          Gateway fingerprint
          <input
            placeholder="8 groups of 4 hex characters"
            maxLength={39}
            spellcheck={false}
            autocomplete="off"
            disabled={busy}
            value={fingerprint}
            onInput={(event) => setFingerprint(valueOf(event))}
          />
          <span class="hint">
            {isFingerprint(fingerprint) ? (
              <>
                Matches: <code>{formatFingerprint(fingerprint)}</code>
              </>
            ) : (
              "32 hex characters (separators ignored), shown as 8 groups of 4."
            )}
          </span>
        </label>
        <label class="field">
          Pairing code
          <input
            placeholder="e.g. H4TV8RN6C"
            maxLength={9}
            spellcheck={false}
            autocomplete="off"
            disabled={busy}
            value={code}
            onInput={(event) => {
              // Upper-case in place: the caret stays where the operator typed.
              const field = event.currentTarget as HTMLInputElement;
              const { selectionStart, selectionEnd } = field;
              const upper = field.value.toUpperCase();
              if (upper !== field.value) {
                field.value = upper;
                field.setSelectionRange(selectionStart, selectionEnd);
              }
              setCode(upper);
            }}
          />
          <span class="hint">
            9 characters (0–9, A–Z without I, L, O, U). Single-use; expires after 5 minutes.
          </span>
        </label>
      </div>
      {validation !== "" ? <p class="dialog-error">{validation}</p> : null}
      {error !== "" ? <p class="dialog-error">{error}</p> : null}
      <div class="dialog-footer">
        <button type="button" disabled={busy} onClick={onClose}>
          Cancel
        </button>
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Pairing…" : "Pair runtime"}
        </button>
      </div>
    </Modal>
  );
}
