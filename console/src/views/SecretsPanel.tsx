import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { Image, Silo } from "../backend";
import { configuredSecretNames, isSecretVariable } from "../backend";
import { isKey } from "../keys";
import { EmptyText } from "./common";
import { FOCUS_KEY, lost, useFocusKeeper } from "./focusKeeper";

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
  // The key of the button that opened the editor, and whether the editor has just closed.
  const opener = useRef<string | null>(null);
  const closed = useRef(false);
  const box = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  // A closed editor hands the focus it held back to the button that opened it while
  // that button still stands (Cancel, a replaced value), else to the heading (a value
  // set: Set gave way to Replace and Clear). Runs before the keeper below.
  useLayoutEffect(() => {
    if (!closed.current) return;
    closed.current = false;
    if (!lost()) return;
    const back = [...(box.current?.querySelectorAll<HTMLButtonElement>(`[${FOCUS_KEY}]`) ?? [])].find(
      (b) => b.getAttribute(FOCUS_KEY) === opener.current,
    );
    (back && !back.disabled ? back : heading.current)?.focus();
  });
  // A save or clear takes its button away: the focus then waits on the heading.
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

  const openEditor = (action: "set" | "replace", name: string) => {
    opener.current = `${action}:${name}`;
    setEditing(name);
    setValue("");
    setSaved(null);
  };
  const closeEditor = () => {
    closed.current = true;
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
                    closed.current = true;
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
                    <button key="replace" {...key("replace", row.name)} type="button" disabled={locked} onClick={() => openEditor("replace", row.name)}>
                      Replace
                    </button>
                    <button
                      key="clear"
                      {...key("clear", row.name)}
                      type="button"
                      class="danger"
                      disabled={locked}
                      onClick={() => {
                        // A cleared secret is no longer the value saved.
                        setSaved(null);
                        onClear(row.name);
                      }}
                    >
                      Clear
                    </button>
                  </>
                ) : (
                  <button key="set" {...key("set", row.name)} type="button" disabled={locked} onClick={() => openEditor("set", row.name)}>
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
      // Escape cancels, as the Cancel button does, and not while the value is being saved.
      onKeyDown={(event) => {
        if (!isKey(event, "Escape") || busy) return;
        event.preventDefault();
        onCancel();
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
