// Values the root view derives from its state on every redraw. Kept pure so
// that the rules behind the banners, the timers and the runtime section can be
// checked without rendering anything.
import type { Diagnostics, JobSnapshot, RuntimeEntry, RuntimeFactsReply } from "../backend";

export type RuntimeChoice = "local" | "remote";

/** Data, facts, image-status and runtime-list polling; the offline banners state it in seconds. */
export const POLL_INTERVAL_MS = 5_000;
export const RED_TEAM_INTERVAL_MS = 10_000;

/** The facts' setupState as the console distinguishes it. */
export type SetupState = "not_installed" | "failed" | "installed" | "other" | null;

/**
 * The local distro's state as the facts' wslState reports it. The Local box
 * and the runtime-offline banner both read it from here, so that they never
 * tell two stories about one distro.
 */
export type DistroState = "running" | "stopping" | "stopped";

export function distroStateOf(wslState: unknown): DistroState {
  return wslState === "running" || wslState === "stopping" ? wslState : "stopped";
}

export interface DeriveInput {
  mock: boolean;
  diagnostics: Diagnostics | null;
  facts: RuntimeFactsReply | null;
  runtimes: RuntimeEntry[] | null;
  choice: RuntimeChoice | null;
  offline: boolean;
}

export interface Derived {
  windowsFlow: boolean;
  activeRemote: RuntimeEntry | null;
  remoteActive: boolean;
  noWsl: boolean;
  runtimeOffline: boolean;
  tokenNeeded: boolean;
  factsUnread: boolean;
  skipPolicyLists: boolean;
  setupState: SetupState;
  dataEnabled: boolean;
  localConnected: boolean;
  /** The local distro's state; none while no local facts are held. */
  distro: DistroState | null;
}

function setupStateOf(raw: unknown): SetupState {
  if (raw === "not_installed" || raw === "failed" || raw === "installed") return raw;
  return raw === undefined || raw === null ? null : "other";
}

export function derive(input: DeriveInput): Derived {
  const { facts } = input;
  const windowsFlow = !input.mock && input.diagnostics !== null && input.diagnostics.osName === "windows";
  const activeRemote = input.runtimes?.find((r) => r.active === true) ?? null;
  const remoteActive = activeRemote !== null;
  const withFacts = windowsFlow && facts !== null;
  const noWsl = withFacts && facts.wslPresent === false;
  // The facts are the local runtime's and are not read while a remote runtime
  // is active. A stopped local runtime and the operator token of its policy
  // service say nothing about the remote target, so neither shows then.
  const localFacts = withFacts && !remoteActive;
  const runtimeOffline = localFacts && facts.wslPresent === true && facts.runtimeConnected === false;
  const tokenNeeded = localFacts && facts.runtimeConnected === true && facts.tokenConfigured === false;
  const factsUnread = windowsFlow && !remoteActive && facts === null;
  const skipPolicyLists = tokenNeeded || factsUnread;
  const setupState = withFacts ? setupStateOf(facts.setupState) : null;
  const stored = input.choice !== null;
  const dataEnabled = remoteActive
    ? stored
    : stored && setupState !== "not_installed" && setupState !== "failed" && !noWsl;
  const localConnected = windowsFlow ? facts?.runtimeConnected === true : !input.offline;
  return {
    windowsFlow,
    activeRemote,
    remoteActive,
    noWsl,
    runtimeOffline,
    tokenNeeded,
    factsUnread,
    skipPolicyLists,
    setupState,
    dataEnabled,
    localConnected,
    distro: withFacts ? distroStateOf(facts.wslState) : null,
  };
}

/** Whether a job list holds a job that is still queued or running. */
export function jobsUnsettled(jobs: readonly JobSnapshot[] | null | undefined): boolean {
  return (jobs ?? []).some((job) => job.state === "queued" || job.state === "running");
}

/**
 * Whether the job list is read while a remote runtime is the target. The local
 * facts are not polled then, but the job table that they carry also holds the
 * remote runtime's jobs: it is read while the page waits for a job that it
 * queued (`awaited`), or while the list last read holds a job that has not ended.
 */
export function followsRemoteJobs(
  d: Derived,
  choiceStored: boolean,
  jobs: readonly JobSnapshot[] | null | undefined,
  awaited: boolean,
): boolean {
  return d.windowsFlow && choiceStored && d.remoteActive && (awaited || jobsUnsettled(jobs));
}
