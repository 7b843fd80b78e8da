import { useRef, useState } from "preact/hooks";
import type { AuditEvent, Image, PendingRequest, Silo } from "../backend";
import { terminalUrl, viewerUrl } from "../backend";
import { TerminalTab } from "../terminal/TerminalTab";
import { AgentStateChip, PolicyChip, SiloStatusChip, formatDateTime } from "./common";
import { FOCUS_KEY, useFocusKeeper, useFocusOnArrival } from "./focusKeeper";
import { NetworkActivityPanel, type Decision } from "./NetworkActivityPanel";
import { SecretsPanel } from "./SecretsPanel";

export type SiloAction = "start" | "stop" | "restart" | "recover";

export interface SiloDetailProps {
  silo: Silo;
  image?: Image | null;
  busy: string;
  pending: readonly PendingRequest[];
  audit: readonly AuditEvent[];
  requestBusy: Readonly<Record<string, string>>;
  secretBusy: Readonly<Record<string, string>>;
  clearBusy: boolean;
  onBack: () => void;
  onAction: (action: SiloAction) => void;
  onViewer: () => void;
  onTerminal: () => void;
  onAskDestroy: () => void;
  onDecide: (requestId: string, decision: Decision) => void;
  onClearRequests: () => void;
  onReplaceSecret: (name: string, value: string) => Promise<boolean> | void;
  onClearSecret: (name: string) => void;
  /** The backend is offline: every action is disabled, as the offline banner says. */
  offline?: boolean;
}

const positive = (port: unknown): port is number => typeof port === "number" && port > 0;

export function terminalTabEnabled(silo: Silo): boolean {
  return silo.status === "running" && positive(silo.terminal_port);
}

export function SiloDetail(props: SiloDetailProps) {
  const { silo, onBack } = props;
  const [tab, setTab] = useState<"detail" | "terminal">("detail");
  // Another silo shown in the same place starts on its detail tab again.
  const [shownId, setShownId] = useState(silo.id);
  if (shownId !== silo.id) {
    setShownId(silo.id);
    setTab("detail");
  }
  const canTerminal = terminalTabEnabled(silo);

  return (
    <div class="detail">
      <div class="detail-top">
        <button type="button" class="back" onClick={onBack}>
          ← All silos
        </button>
        <div class="tabs" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={tab === "detail"}
            class={`tab${tab === "detail" ? " active" : ""}`}
            onClick={() => setTab("detail")}
          >
            Detail
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "terminal"}
            class={`tab${tab === "terminal" ? " active" : ""}`}
            disabled={!canTerminal}
            title={canTerminal ? "Attach to the agent terminal in-app" : "Available while the silo is running with a terminal port"}
            onClick={() => setTab("terminal")}
          >
            ⌨ Terminal
          </button>
        </div>
      </div>
      {tab === "terminal" ? <TerminalTab silo={silo} onBack={() => setTab("detail")} /> : <DetailTab key={silo.id} {...props} />}
    </div>
  );
}

function DetailTab(props: SiloDetailProps) {
  const { silo, image, busy } = props;
  const variables = Object.entries(silo.variables ?? {});
  // An action that takes its own button away (Stop, Start, Recover) leaves the
  // focus on the silo's heading, never on the button now in its place.
  const heading = useRef<HTMLHeadingElement>(null);
  const controls = useRef<HTMLDivElement>(null);
  useFocusKeeper(controls, heading);
  useFocusOnArrival(() => heading.current);
  return (
    <>
      <section class="card detail-head">
        <div class="row">
          <div>
            <h2 ref={heading} tabIndex={-1}>
              {silo.id}
            </h2>
            <p>{image ? `${image.name} — ${image.description}` : `Image ${silo.image_id}`}</p>
          </div>
          <div class="detail-states">
            <SiloStatusChip status={silo.status} />
            <AgentStateChip state={silo.agent_status} />
            <PolicyChip policy={silo.egress_policy} />
          </div>
        </div>
        <MetaList silo={silo} />
        <div class="controls" ref={controls}>
          <Controls {...props} busy={busy} />
        </div>
      </section>
      <section class="panel">
        <div class="panel-head">
          <h2>Configuration</h2>
        </div>
        {variables.length > 0 ? (
          <table class="kv-table">
            <tbody>
              {variables.map(([name, value]) => (
                <tr key={name}>
                  <td class="kv-name">{name}</td>
                  <td class="kv-value">{value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p class="empty-text">No regular variables are set for this silo.</p>
        )}
      </section>
      <SecretsPanel
        silo={silo}
        image={image}
        busy={props.secretBusy}
        onReplace={props.onReplaceSecret}
        onClear={props.onClearSecret}
        offline={props.offline}
      />
      <NetworkActivityPanel
        silo={silo}
        pending={props.pending}
        audit={props.audit}
        busy={props.requestBusy}
        clearBusy={props.clearBusy}
        onDecide={props.onDecide}
        onClear={props.onClearRequests}
        offline={props.offline}
      />
    </>
  );
}

function MetaList({ silo }: { silo: Silo }) {
  const rows: Array<[string, preact.ComponentChildren]> = [];
  if (positive(silo.viewer_port)) rows.push(["Viewer", <code>{`127.0.0.1:${silo.viewer_port}`}</code>]);
  if (positive(silo.terminal_port)) rows.push(["Terminal", <code>{`127.0.0.1:${silo.terminal_port}`}</code>]);
  if (silo.container) rows.push(["Container", <code>{silo.container}</code>]);
  if (silo.work_dir) rows.push(["Work", <code title={silo.work_dir}>{silo.work_dir}</code>]);
  if (silo.profile_dir) rows.push(["Profile", <code title={silo.profile_dir}>{silo.profile_dir}</code>]);
  if (silo.created_at) rows.push(["Created", formatDateTime(silo.created_at)]);
  if (silo.updated_at) rows.push(["Updated", formatDateTime(silo.updated_at)]);
  return (
    <dl class="detail-meta">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Controls({ silo, busy, onAction, onViewer, onTerminal, onAskDestroy, offline = false }: SiloDetailProps) {
  const isBusy = busy !== "";
  const lifecycle = (action: SiloAction, caption: string, primary = false) => (
    <button
      key={action}
      {...{ [FOCUS_KEY]: action }}
      type="button"
      class={primary ? "primary" : undefined}
      disabled={isBusy || offline}
      onClick={() => onAction(action)}
    >
      {isBusy ? busy : caption}
    </button>
  );
  const destroying = busy.toLowerCase().startsWith("destroy");
  // One flat list of keyed buttons: each action keeps its own element while the set changes.
  const running = silo.status === "running";
  return (
    <>
      {running && viewerUrl(silo) ? (
        <button key="viewer" {...{ [FOCUS_KEY]: "viewer" }} type="button" class="primary" disabled={offline} onClick={onViewer}>
          ▣ Open browser
        </button>
      ) : null}
      {running && terminalUrl(silo) ? (
        <button key="terminal" {...{ [FOCUS_KEY]: "terminal" }} type="button" class="primary" disabled={offline} onClick={onTerminal}>
          ⌨ Attach to agent
        </button>
      ) : null}
      {running ? null : lifecycle("start", "Start", true)}
      {running ? lifecycle("stop", "Stop") : null}
      {lifecycle("restart", "Restart")}
      {running ? null : lifecycle("recover", "Recover")}
      <button key="destroy" {...{ [FOCUS_KEY]: "destroy" }} type="button" class="danger" disabled={isBusy || offline} onClick={onAskDestroy}>
        {destroying ? "Destroying…" : "Destroy"}
      </button>
    </>
  );
}
