import { useId, useRef, useState } from "preact/hooks";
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

export type PairingField = "address" | "fingerprint" | "code";

/** Checks the three fields in order; the first failure wins, and names its field. */
export function validatePairing(
  address: string,
  fingerprint: string,
  code: string,
): { error: string; field: PairingField } | { input: PairingInput } {
  if (!isGatewayAddress(address)) return { error: ADDRESS_ERROR, field: "address" };
  if (!isFingerprint(fingerprint)) return { error: FINGERPRINT_ERROR, field: "fingerprint" };
  if (!isPairingCode(code)) return { error: CODE_ERROR, field: "code" };
  return {
    input: {
      address: address.trim(),
      fingerprint: normalizeFingerprint(fingerprint),
      code: code.replace(/[^A-Za-z0-9]/g, "").toUpperCase(),
    },
  };
}

/**
 * The field that a failed pairing's message is about, when it names one: a pin the
 * gateway's certificate does not match, a code it refused. Else none (the dialog's
 * first field then takes the focus).
 */
export function pairingFieldAtFault(message: string): PairingField | null {
  if (/fingerprint/i.test(message)) return "fingerprint";
  if (/pairing code/i.test(message)) return "code";
  return null;
}

export interface PairingDialogProps {
  busy: boolean;
  error: string;
  onClose: () => void;
  onSubmit: (input: PairingInput) => void;
  /** Where the focus goes on closing when the dialog opened by itself: the Runtime section's heading. */
  returnFocus?: () => HTMLElement | null | undefined;
}

const valueOf = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function PairingDialog({ busy, error, onClose, onSubmit, returnFocus }: PairingDialogProps) {
  const [address, setAddress] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [code, setCode] = useState("");
  // The failed check, with the count of failed tries, so that a repeated message is announced again.
  const [validation, setValidation] = useState<{ error: string; field: PairingField; attempt: number } | null>(null);
  const titleId = useId();
  const validationId = useId();
  const errorId = useId();
  const fields = {
    address: useRef<HTMLInputElement>(null),
    fingerprint: useRef<HTMLInputElement>(null),
    code: useRef<HTMLInputElement>(null),
  };
  const backendField = error !== "" ? pairingFieldAtFault(error) : null;

  const submit = () => {
    if (busy) return;
    const checked = validatePairing(address, fingerprint, code);
    if ("error" in checked) {
      setValidation((last) => ({ ...checked, attempt: (last?.attempt ?? 0) + 1 }));
      fields[checked.field].current?.focus();
      return;
    }
    setValidation(null);
    onSubmit(checked.input);
  };
  // The field at fault is marked and described by the error line that names it.
  const fault = (field: PairingField) =>
    validation?.field === field
      ? { "aria-invalid": true, "aria-describedby": validationId }
      : validation === null && backendField === field
        ? { "aria-invalid": true, "aria-describedby": errorId }
        : {};

  return (
    <Modal
      labelledBy={titleId}
      busy={busy}
      onClose={onClose}
      onSubmit={submit}
      faultField={() => (backendField ? fields[backendField].current : null)}
      returnFocus={returnFocus}
    >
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
            ref={fields.address}
            {...fault("address")}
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
            ref={fields.fingerprint}
            {...fault("fingerprint")}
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
            ref={fields.code}
            {...fault("code")}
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
      {validation !== null ? (
        <p key={validation.attempt} class="dialog-error" role="alert" id={validationId}>
          {validation.error}
        </p>
      ) : null}
      {error !== "" ? (
        <p class="dialog-error" role="alert" id={errorId}>
          {error}
        </p>
      ) : null}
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
