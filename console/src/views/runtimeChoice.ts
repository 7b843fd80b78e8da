// The remembered first-run choice and the texts and states the runtime
// section and the header's status pill show for the local and remote options.
import type { RuntimeEntry } from "../backend";
import type { Derived, DistroState, RuntimeChoice } from "./derived";

export const RUNTIME_CHOICE_KEY = "quarnvale.runtimeChoice";

export function readRuntimeChoice(): RuntimeChoice | null {
  if (typeof window === "undefined") return null;
  try {
    const value = window.localStorage.getItem(RUNTIME_CHOICE_KEY);
    return value === "local" || value === "remote" ? value : null;
  } catch {
    return null;
  }
}

/** Writes the choice; a refused write only means it is not remembered. */
export function writeRuntimeChoice(choice: RuntimeChoice): void {
  try {
    window.localStorage.setItem(RUNTIME_CHOICE_KEY, choice);
  } catch {
    // storage unavailable: the choice lasts until the page is reloaded
  }
}

export type ConnectionState = "connecting" | "connected" | "degraded" | "error";

export const CONNECTION_STATES: Record<ConnectionState, { label: string; className: string }> = {
  connecting: { label: "Connecting", className: "warning busy" },
  connected: { label: "Connected", className: "ready" },
  degraded: { label: "Degraded", className: "warning" },
  error: { label: "Pairing error", className: "offline" },
};

export type PairTestResults = Record<string, boolean>;

export function remoteConnectionState(
  entry: Pick<RuntimeEntry, "id">,
  pairTests: PairTestResults,
  offline: boolean,
): ConnectionState {
  if (!Object.prototype.hasOwnProperty.call(pairTests, entry.id)) return "connecting";
  if (pairTests[entry.id] === false) return "error";
  return offline ? "degraded" : "connected";
}

export interface LocalRuntimeOption {
  title: string;
  detail: string;
  stateLabel: string;
  stateClass: string;
  active: boolean;
  starting: boolean;
  startable: boolean;
}

export interface RemoteRuntimeOption {
  title: string;
  detail: string;
  stateLabel: string;
  stateClass: string;
  active: boolean;
}

// What the Local box says of a runtime that does not answer, by the distro's state.
const LOCAL_DOWN: Record<DistroState, string> = {
  running: "distro running, services not reachable",
  stopping: "stopping",
  stopped: "stopped",
};

export function localRuntimeOption(
  d: Derived,
  factsHeld: boolean,
  offline: boolean,
  starting: boolean,
): LocalRuntimeOption {
  const base = { title: "Local", active: !d.remoteActive, starting };
  const row = (detail: string, stateLabel: string, stateClass: string, startable = false) => ({
    ...base,
    detail,
    stateLabel,
    stateClass,
    startable,
  });
  if (d.windowsFlow) {
    if (d.noWsl) return row("WSL2 not found on this host", "Not available", "policy");
    if (d.setupState === "not_installed")
      return row("Quarnvale runtime not installed on this host", "Not available", "policy");
    if (d.setupState === "failed") return row("Last install attempt failed", "Not available", "policy");
    if (!factsHeld) return row("WSL2 runtime on this host", "Checking…", "policy");
    if (d.localConnected) return row("WSL2 runtime on this host", "Ready", "ready");
    return row(`WSL2 runtime on this host (${LOCAL_DOWN[d.distro ?? "stopped"]})`, "Offline", "offline", d.setupState === "installed");
  }
  return offline
    ? row("Local runtime on this host (stopped)", "Offline", "offline")
    : row("Local runtime on this host", "Ready", "ready");
}

export function remoteRuntimeOption(
  activeRemote: RuntimeEntry | null,
  state: ConnectionState,
  switching: boolean,
  runtimes: RuntimeEntry[] | null,
): RemoteRuntimeOption {
  if (activeRemote) {
    const look = CONNECTION_STATES[state];
    return {
      title: "Remote",
      detail: `${activeRemote.name} · ${activeRemote.address}`,
      stateLabel: switching ? "Switching…" : look.label,
      stateClass: switching ? "busy" : look.className,
      active: true,
    };
  }
  const n = runtimes?.length ?? 0;
  return {
    title: "Remote",
    detail: n === 0 ? "Pair a gateway on a Linux machine" : n === 1 ? "1 paired gateway" : `${n} paired gateways`,
    stateLabel: n > 0 ? "Not selected" : "Not paired",
    stateClass: "policy",
    active: false,
  };
}
