import { useEffect, useRef, useState } from "preact/hooks";

export interface DestroySiloDialogProps {
  siloId: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function DestroySiloDialog({ siloId, busy, onCancel, onConfirm }: DestroySiloDialogProps) {
  const [typed, setTyped] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  // Exact match only: same case, no trimming.
  const confirmed = typed === siloId;
  return (
    <div
      class="dialog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div class="dialog" role="dialog" aria-modal="true" aria-label="Destroy silo">
        <div class="dialog-head">
          <h2>Destroy silo</h2>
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
            ref={input}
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
          <button type="button" class="danger" disabled={!confirmed || busy}
            onClick={() => {
              if (confirmed && !busy) onConfirm();
            }}
          >
            {busy ? "Destroying…" : "Permanently destroy"}
          </button>
        </div>
      </div>
    </div>
  );
}
