import { useEffect, useRef, useState } from "preact/hooks";
import type { Image, Silo } from "../backend";
import { configuredSecretNames, isSecretVariable } from "../backend";
import { EmptyText } from "./common";
import { FOCUS_KEY, useFocusKeeper } from "./focusKeeper";

export interface SecretRow {
  name: string;
  label: string;
  configured: boolean;
}

/** The image's secret variables in its order, then configured names the image does not declare. */
export function secretRows(silo: Silo, image?: Image | null): SecretRow[] {
  const configured = configuredSecretNames(silo);
  const variables = image?.variables ?? [];
  const declared = new Set(variables.map((v) => v.name));
  const rows: SecretRow[] = variables
    .filter(isSecretVariable)
    .map((v) => ({ name: v.name, label: v.label || v.name, configured: configured.includes(v.name) }));
  for (const name of configured) {
    if (!declared.has(name)) rows.push({ name, label: name, configured: true });
  }
  return rows;
}

export interface SecretsPanelProps {
  silo: Silo;
  image?: Image | null;
  /** Busy label per secret name. */
  busy: Readonly<Record<string, string>>;
  /** Resolves true once the value is stored: the editor then closes and the row says so. */
  onReplace: (name: string, value: string) => Promise<boolean> | void;
  onClear: (name: string) => void;
  /** The backend is offline: no secret can be changed. */
  offline?: boolean;
}

export function SecretsPanel({ silo, image, busy, onReplace, onClear, offline = false }: SecretsPanelProps) {
  const [editing, setEditing] = useState<string | null>(null);
  const [value, setValue] = useState("");
  // The row whose value was stored last, until an editor opens again.
  const [saved, setSaved] = useState<string | null>(null);
  const rows = secretRows(silo, image);
  const running = silo.status === "running";
  // A save or clear takes its button away: the focus then waits on the heading.
  const box = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusKeeper(box, heading);
  const key = (action: string, name: string) => ({ [FOCUS_KEY]: `${action}:${name}` });

  if (rows.length === 0) {
    return (
      <section class="panel" ref={box}>
        <div class="panel-head">
          <h2>Secrets</h2>
        </div>
        <EmptyText>This image has no secret variables.</EmptyText>
      </section>
    );
  }

  const openEditor = (name: string) => {
    setEditing(name);
    setValue("");
    setSaved(null);
  };
  const closeEditor = () => {
    setEditing(null);
    setValue("");
  };

  return (
    <section class="panel" ref={box}>
      <div class="panel-head">
        <h2 ref={heading} tabIndex={-1}>
          Secrets
        </h2>
      </div>
      <p class="panel-hint">
        Values are stored as runtime Podman secrets. Quarnvale only reports whether each secret is configured — values
        are never shown, logged, or returned by the manager APIs.
      </p>
      {running ? <p class="panel-hint warn">Stop this silo to set, replace, or clear secrets.</p> : null}
      {rows.map((row) => {
        const rowBusy = Boolean(busy[row.name]);
        const locked = running || rowBusy || offline;
        return (
          <div class="secret-row" key={row.name}>
            <div class="secret-head">
              <div>
                <strong>{row.label}</strong>
                <code>{row.name}</code>
              </div>
              <span class={row.configured ? "state ready" : "state"}>{row.configured ? "Configured" : "Not set"}</span>
            </div>
            {editing === row.name ? (
              <SecretEditor
                value={value}
                configured={row.configured}
                busy={rowBusy}
                locked={locked}
                onInput={setValue}
                onSave={() => {
                  if (value === "" || locked) return;
                  const name = row.name;
                  const done = onReplace(name, value);
                  setValue("");
                  void Promise.resolve(done).then((stored) => {
                    if (stored !== true) return;
                    setEditing((open) => (open === name ? null : open));
                    setSaved(name);
                  });
                }}
                onCancel={closeEditor}
                focusKey={(action) => key(action, row.name)}
              />
            ) : (
              <div class="controls">
                {row.configured ? (
                  <>
                    <button key="replace" {...key("replace", row.name)} type="button" disabled={locked} onClick={() => openEditor(row.name)}>
                      Replace
                    </button>
                    <button key="clear" {...key("clear", row.name)} type="button" class="danger" disabled={locked} onClick={() => onClear(row.name)}>
                      Clear
                    </button>
                  </>
                ) : (
                  <button key="set" {...key("set", row.name)} type="button" disabled={locked} onClick={() => openEditor(row.name)}>
                    Set
                  </button>
                )}
                {saved === row.name ? (
                  <span class="secret-saved" role="status">
                    Value saved.
                  </span>
                ) : null}
              </div>
            )}
          </div>
        );
      })}
    </section>
  );
}

interface SecretEditorProps {
  value: string;
  configured: boolean;
  busy: boolean;
  locked: boolean;
  onInput: (value: string) => void;
  onSave: () => void;
  onCancel: () => void;
  focusKey: (action: string) => Record<string, string>;
}

function SecretEditor({ value, configured, busy, locked, onInput, onSave, onCancel, focusKey }: SecretEditorProps) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  return (
    <form
      {...focusKey("editor")}
      class="secret-edit"
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
      }}
    >
      <input
        ref={input}
        type="password"
        autoComplete="off"
        spellcheck={false}
        placeholder="Enter new value — it will not be shown again"
        value={value}
        onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
      />
      <div class="controls">
        <button {...focusKey("save")} type="submit" class="primary" disabled={locked || value === ""}>
          {busy ? "Saving…" : configured ? "Replace value" : "Set value"}
        </button>
        <button {...focusKey("cancel")} type="button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
