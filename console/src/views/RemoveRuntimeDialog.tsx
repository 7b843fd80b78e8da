import { useId } from "preact/hooks";
import { Modal } from "./Modal";

export interface RemoveRuntimeDialogProps {
  name: string;
  address: string;
  busy: boolean;
  error: string;
  onCancel: () => void;
  onConfirm: () => void;
}

export function RemoveRuntimeDialog({ name, address, busy, error, onCancel, onConfirm }: RemoveRuntimeDialogProps) {
  const titleId = useId();
  return (
    <Modal labelledBy={titleId} busy={busy} onClose={onCancel}>
      <h2 id={titleId}>Remove remote runtime</h2>
      <p>
        Remove <strong>{name}</strong> (<code>{address}</code>) from this client? The pairing (device certificate) is
        dropped locally. The runtime itself keeps running, but this client can no longer connect to it until you pair
        again.
      </p>
      {error !== "" ? (
        <p class="dialog-error" role="alert">
          {error}
        </p>
      ) : null}
      <div class="dialog-footer">
        <button type="button" data-autofocus disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="danger" disabled={busy} onClick={onConfirm}>
          {busy ? "Removing…" : "Remove runtime"}
        </button>
      </div>
    </Modal>
  );
}
