import type { ComponentChildren } from "preact";

// Agent states that carry a tone of their own; any other value is shown neutrally.
const TONED_AGENT_STATES = new Set(["working", "idle", "starting", "stopped", "stale"]);

/** A runtime time as local date and time in the operator's locale. */
export function formatDateTime(value: string | number): string {
  return new Date(value).toLocaleString();
}

export function AgentStateChip({ state }: { state?: string | null }) {
  if (!state) return null;
  const tone = TONED_AGENT_STATES.has(state) ? ` ${state}` : "";
  const title = state === "stale" ? "agent state not updated recently" : `agent ${state}`;
  return (
    <span class={`state agent-state${tone}`} title={title}>
      {state}
    </span>
  );
}

export function SiloStatusChip({ status }: { status: string }) {
  const tone = status === "running" ? " ready" : status === "failed" ? " offline" : "";
  return <span class={`state${tone}`}>{status}</span>;
}

export function PolicyChip({ policy }: { policy: string }) {
  return <span class={`state policy${policy === "allow" ? " ready" : ""}`}>{`${policy} by default`}</span>;
}

export function CountChip({ count, label, tone }: { count: number; label: string; tone?: "warning" }) {
  if (!(count > 0)) return null;
  const text = `${count} ${label}`;
  return (
    <span class={`state count${tone === "warning" ? " count-warning" : ""}`} title={text}>
      {text}
    </span>
  );
}

export function BusyChip({ label }: { label: string }) {
  return <span class="state busy">{`${label}…`}</span>;
}

export function EmptyText({ children }: { children?: ComponentChildren }) {
  return <p class="empty-text">{children}</p>;
}

/** A 0-100 progress bar; the fill width is the value in percent. */
export function ProgressBar({ value, label }: { value: number; label?: string }) {
  return (
    <div
      class="progress-track"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      <div class="progress-fill" style={{ width: `${value}%` }} />
    </div>
  );
}
