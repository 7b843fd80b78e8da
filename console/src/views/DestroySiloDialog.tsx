import { useId, useState } from "preact/hooks";
import { Modal } from "./Modal";

export interface DestroySiloDialogProps {
  siloId: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function DestroySiloDialog({ siloId, busy, onCancel, onConfirm }: DestroySiloDialogProps) {
  const [typed, setTyped] = useState("");
  const titleId = useId();
  // Exact match only: same case, no trimming.
  const confirmed = typed === siloId;
  const confirm = () => {
    if (confirmed && !busy) onConfirm();
  };
  // A form: Enter in the field confirms as the button does, and only when the button could.
  return (
    <Modal labelledBy={titleId} busy={busy} onClose={onCancel} onSubmit={confirm}>
      <div class="dialog-head">
        <h2 id={titleId}>Destroy silo</h2>
      </div>
      <p>
        {"This permanently destroys "}
        <strong>{siloId}</strong>
        {
          ": its container, browser profile, work directory, agent configuration, runtime secrets, and network policy state are removed. This cannot be undone."
        }
      </p>
      <label class="field">
        <span>
          {"Type "}
          <code>{siloId}</code>
          {" to confirm"}
        </span>
        <input
          data-autofocus
          type="text"
          spellcheck={false}
          autoComplete="off"
          value={typed}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      <div class="dialog-footer">
        <button type="button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" class="danger" disabled={!confirmed || busy}>
          {busy ? "Destroying…" : "Permanently destroy"}
        </button>
      </div>
    </Modal>
  );
}
