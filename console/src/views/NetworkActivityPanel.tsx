import { useRef, useState } from "preact/hooks";
import type { AuditEvent, PendingRequest, Silo } from "../backend";
import { EmptyText, formatDateTime } from "./common";
import { FOCUS_KEY, useFocusKeeper } from "./focusKeeper";

export type Decision = "allow_once" | "allow_for" | "allow_permanent" | "deny";

const HISTORY_LIMIT = 12;

/** Pending requests grouped by destination and port, in the order of each group's first request. */
export function groupRequests(pending: readonly PendingRequest[]): PendingRequest[][] {
  const groups = new Map<string, PendingRequest[]>();
  for (const item of pending) {
    const key = `${item.request.destination}:${item.request.port}`;
    const group = groups.get(key);
    if (group) group.push(item);
    else groups.set(key, [item]);
  }
  return [...groups.values()];
}

/** Decision events only, newest first, at most twelve. */
export function recentDecisions(audit: readonly AuditEvent[]): AuditEvent[] {
  return audit
    .filter((event) => event.action === "decision")
    .map((event) => ({ event, at: Date.parse(event.time) }))
    .sort((a, b) => b.at - a.at)
    .slice(0, HISTORY_LIMIT)
    .map(({ event }) => event);
}

export interface DecisionView {
  chip: string;
  tone: "ready" | "offline" | "";
  line: string;
}

export function describeDecision(event: AuditEvent, now: number): DecisionView {
  if (event.decision !== "allow") {
    return { chip: "Denied", tone: "offline", line: `Denied ${formatDateTime(event.time)}` };
  }
  const expiry = event.expires_at ? event.expires_at : null;
  if (expiry === null) return { chip: "Approved", tone: "ready", line: "Approved permanently" };
  if (Date.parse(expiry) > now) {
    return { chip: "Approved", tone: "ready", line: `Approved until ${formatDateTime(expiry)}` };
  }
  return { chip: "Expired", tone: "", line: `Expired ${formatDateTime(expiry)}` };
}

export interface NetworkActivityPanelProps {
  silo: Silo;
  pending: readonly PendingRequest[];
  audit: readonly AuditEvent[];
  /** Busy label per request id. */
  busy: Readonly<Record<string, string>>;
  clearBusy: boolean;
  onDecide: (requestId: string, decision: Decision) => void;
  onClear: () => void;
  /** The backend is offline: no decision can be sent. */
  offline?: boolean;
}

const DECISION_BUTTONS: ReadonlyArray<{ decision: Decision; label: string; danger?: boolean }> = [
  { decision: "allow_once", label: "Allow once" },
  { decision: "allow_for", label: "Allow 10 min" },
  { decision: "allow_permanent", label: "Allow" },
  { decision: "deny", label: "Deny", danger: true },
];

export function NetworkActivityPanel({
  silo,
  pending,
  audit,
  busy,
  clearBusy,
  onDecide,
  onClear,
  offline = false,
}: NetworkActivityPanelProps) {
  const [tab, setTab] = useState<"requests" | "history">("requests");
  const groups = groupRequests(pending);
  // A decided group leaves the list: its focus goes to the same decision of the group
  // after it, else to the heading (a cleared list, the last group decided).
  const box = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusKeeper(box, heading, { nextOfKind: true });

  return (
    <section class="panel" ref={box}>
      <div class="panel-head">
        <h2 ref={heading} tabIndex={-1}>
          Network activity
        </h2>
        <div class="tabs" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={tab === "requests"}
            class={tab === "requests" ? "active" : ""}
            onClick={() => setTab("requests")}
          >
            {"Requests "}
            {pending.length > 0 ? <span class="count-pill">{pending.length}</span> : null}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab === "history"}
            class={tab === "history" ? "active" : ""}
            onClick={() => setTab("history")}
          >
            Decision history
          </button>
        </div>
      </div>
      {tab === "requests" ? (
        <RequestsTab
          siloId={silo.id}
          pending={pending}
          groups={groups}
          busy={busy}
          clearBusy={clearBusy}
          onDecide={onDecide}
          onClear={onClear}
          offline={offline}
        />
      ) : (
        <HistoryTab siloId={silo.id} audit={audit} />
      )}
    </section>
  );
}

interface RequestsTabProps {
  siloId: string;
  pending: readonly PendingRequest[];
  groups: PendingRequest[][];
  busy: Readonly<Record<string, string>>;
  clearBusy: boolean;
  onDecide: (requestId: string, decision: Decision) => void;
  onClear: () => void;
  offline: boolean;
}

function RequestsTab({ siloId, pending, groups, busy, clearBusy, onDecide, onClear, offline }: RequestsTabProps) {
  if (groups.length === 0) return <EmptyText>{`No pending connection requests for ${siloId}.`}</EmptyText>;
  const count = pending.length;
  return (
    <div>
      <div class="group-tools">
        <span>{`${count} pending connection${count === 1 ? "" : "s"}`}</span>
        <button {...{ [FOCUS_KEY]: "clear-pending" }} type="button" class="danger" disabled={clearBusy || offline} onClick={onClear}>
          {clearBusy ? "Clearing…" : "Clear pending (deny all)"}
        </button>
      </div>
      {groups.map((group) => {
        const first = group[0];
        const destination = `${first.request.destination}:${first.request.port}`;
        const groupBusy = group.some((item) => Boolean(busy[item.request_id]));
        // Each request of the group is decided on its own, without waiting for the others.
        const decideAll = (decision: Decision) => {
          for (const item of group) onDecide(item.request_id, decision);
        };
        return (
          <div class="approval" key={first.request_id}>
            <strong>
              {destination}
              {group.length > 1 ? <span class="state">{`×${group.length} grouped`}</span> : null}
            </strong>
            <p>{`${first.request.protocol} · requested ${formatDateTime(first.created_at)}`}</p>
            <div class="controls">
              {DECISION_BUTTONS.map(({ decision, label, danger }) => (
                <button
                  type="button"
                  key={decision}
                  {...{ [FOCUS_KEY]: `${decision}:${destination}` }}
                  class={danger ? "danger" : undefined}
                  disabled={groupBusy || offline}
                  onClick={() => decideAll(decision)}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function HistoryTab({ siloId, audit }: { siloId: string; audit: readonly AuditEvent[] }) {
  const events = recentDecisions(audit);
  if (events.length === 0) return <EmptyText>{`No recorded decisions for ${siloId} yet.`}</EmptyText>;
  const now = Date.now();
  return (
    <div>
      {events.map((event, index) => {
        const view = describeDecision(event, now);
        return (
          <div class="approval history" key={`${event.request_id}-${index}`}>
            <strong>
              {`${event.request.destination}:${event.request.port} `}
              <span class={view.tone ? `state ${view.tone}` : "state"}>{view.chip}</span>
            </strong>
            <p>{view.line}</p>
          </div>
        );
      })}
    </div>
  );
}
