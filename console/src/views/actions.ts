// Every operator action of the console. The root view builds one set of
// handlers for the life of the page; they read its latest state through
// `state()` and write it only through the setters, so they can be exercised
// without rendering anything.
import { errorText } from "../backend";
import type { ConsoleBackend, NewSiloInput, PairingInput, RuntimeEntry, Silo } from "../backend";
import { createStartedNotice, createdNotice, readCreateAnswer, type CreateJob, type CreateOutcome } from "./createJobs";

export type { PairingInput };

export type SiloAction = "start" | "stop" | "restart" | "recover" | "destroy";

export const SILO_BUSY_LABELS: Record<SiloAction, string> = {
  start: "Starting",
  stop: "Stopping",
  restart: "Restarting",
  recover: "Recovering",
  destroy: "Destroying",
};

export type CreateSiloRequest = NewSiloInput;

/** The backend operations the actions call. */
export type ActionBackend = Pick<
  ConsoleBackend,
  | "startSilo"
  | "stopSilo"
  | "restartSilo"
  | "recoverSilo"
  | "destroySilo"
  | "approveRequest"
  | "allowPermanentRequest"
  | "denyRequest"
  | "clearSiloRequests"
  | "replaceSiloSecret"
  | "clearSiloSecret"
  | "createSilo"
  | "siloImagesDownload"
  | "siloImagesDownloadLatest"
  | "redTeamRun"
  | "ensureRuntime"
  | "saveOperatorToken"
  | "refetchOperatorToken"
  | "revealOperatorToken"
  | "setActiveRuntime"
  | "addRemoteRuntime"
  | "pairTest"
  | "removeRemoteRuntime"
>;

/** The part of the root view's state that the actions read when they run. */
export interface ActionState {
  runtimes: RuntimeEntry[] | null;
  activeRemote: RuntimeEntry | null;
  revealedToken: string;
  tokenInput: string;
  removeDialogId: string | null;
  /** Which opening of the new-silo dialog is on screen; none while it is closed. */
  newSiloDialog: number | null;
}

export interface ActionSetters {
  setNotice(text: string): void;
  setError(text: string): void;
  setSiloBusy(id: string, label: string | null): void;
  setRequestBusy(requestId: string, label: string | null): void;
  setClearBusy(id: string, on: boolean): void;
  setSecretBusy(name: string, label: string | null): void;
  setSelectedSiloId(id: string | null): void;
  /** The silo is gone: the list that comes back takes the focus on its heading, not on the silo's card. */
  forgetShownSilo(id: string): void;
  /** The silo list held is another target's: drop it, and any read of it still under way. */
  forgetSiloList(): void;
  /** Selects the silo only when none is selected. */
  selectSiloIfNone(id: string): void;
  setNewSiloDialog(dialog: number | null): void;
  setDestroySiloId(id: string | null): void;
  setPairingOpen(open: boolean): void;
  setPairingBusy(on: boolean): void;
  setPairingError(text: string): void;
  setRemoveDialogId(id: string | null): void;
  setRemoving(on: boolean): void;
  setRemoveError(text: string): void;
  setPairTestingId(id: string | null): void;
  setPairTestResult(id: string, ok: boolean): void;
  clearPairTestResults(): void;
  setStarting(on: boolean): void;
  setSwitching(on: boolean): void;
  setSaving(on: boolean): void;
  setRefetching(on: boolean): void;
  setRevealing(on: boolean): void;
  setRevealedToken(text: string): void;
  setTokenInput(text: string): void;
  setTokenFormShown(on: boolean): void;
  setTokenMismatch(on: boolean): void;
  setMockOfflineBox(on: boolean): void;
  /** The image names of the download request in flight; none once it has been answered. */
  setDownloadRequest(names: string[] | null): void;
}

export interface ActionContext {
  backend: ActionBackend;
  mock: boolean;
  state(): ActionState;
  set: ActionSetters;
  refreshData(): Promise<void>;
  readRuntimeList(): Promise<void>;
  readImageStatus(): Promise<void>;
  readRedTeamStatus(): Promise<void>;
  rereadRuntimeFacts(): Promise<void>;
  /** Follows a queued create job through the runtime facts; settles with how it ended. */
  followCreateJob(job: CreateJob): Promise<CreateOutcome>;
  /** A silo command queued a job: its snapshot must be read, whichever runtime is the target. */
  followJobs(): void;
  /** The host's invoke bridge, for the two commands called outside the backend. */
  invokeHost(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  openWindow(url: string): void;
  writeClipboard(text: string): Promise<void>;
  setMockOffline(on: boolean): void;
  viewerUrl(silo: Silo): string | null;
  terminalUrl(silo: Silo): string | null;
}


/** The text shown for a failure: an error's message, any other value's text form. */
export function messageOf(failure: unknown): string {
  return errorText(failure);
}

/** The notice of a life-cycle action: its busy label with "ing" made "ed". */
export function siloActionNotice(action: SiloAction, id: string): string {
  if (action === "destroy") return `Silo ${id} destroyed.`;
  return `${SILO_BUSY_LABELS[action].replace(/ing$/, "ed")} ${id}.`;
}

export function decisionBusyLabel(decision: string): string {
  return decision === "deny" ? "Denying" : "Approving";
}

export function nameOfRuntime(runtimes: RuntimeEntry[] | null, id: string): string {
  return runtimes?.find((r) => r.id === id)?.name ?? id;
}

export function currentTarget(activeRemote: RuntimeEntry | null): string {
  return activeRemote ? `remote:${activeRemote.id}` : "local";
}

export type Actions = ReturnType<typeof createActions>;

export function createActions(ctx: ActionContext) {
  const { backend, set } = ctx;
  // Re-entry guards: kept here, not in rendered state, so that a second press
  // in the same tick is already refused.
  let switching = false;
  let saving = false;
  let refetching = false;
  let revealing = false;
  let downloading = false;

  const clearBanners = () => {
    set.setNotice("");
    set.setError("");
  };
  const fail = (failure: unknown) => set.setError(messageOf(failure));

  async function runSiloAction(id: string, action: SiloAction): Promise<void> {
    clearBanners();
    set.setSiloBusy(id, SILO_BUSY_LABELS[action]);
    let ok = false;
    try {
      switch (action) {
        case "start":
          await backend.startSilo(id);
          break;
        case "stop":
          await backend.stopSilo(id);
          break;
        case "restart":
          await backend.restartSilo(id);
          break;
        case "recover":
          await backend.recoverSilo(id);
          break;
        case "destroy":
          await backend.destroySilo(id);
          break;
      }
      ok = true;
      ctx.followJobs();
    } catch (failure) {
      fail(failure);
    }
    set.setSiloBusy(id, null);
    if (ok) {
      if (action === "destroy") {
        set.setDestroySiloId(null);
        set.setSelectedSiloId(null);
        set.forgetShownSilo(id);
      }
      set.setNotice(siloActionNotice(action, id));
    }
    await ctx.refreshData();
  }

  async function decidePendingRequest(requestId: string, decision: string): Promise<void> {
    clearBanners();
    set.setRequestBusy(requestId, decisionBusyLabel(decision));
    let notice: string | null = null;
    try {
      if (decision === "deny") {
        await backend.denyRequest(requestId);
        notice = "Request denied.";
      } else if (decision === "allow_permanent") {
        await backend.allowPermanentRequest(requestId);
        notice = "Allowed permanently.";
      } else if (decision === "allow_for") {
        await backend.approveRequest(requestId, 600);
        notice = "Approved for 10 minutes.";
      } else {
        await backend.approveRequest(requestId, 0);
        notice = "Approved once.";
      }
    } catch (failure) {
      fail(failure);
    }
    set.setRequestBusy(requestId, null);
    if (notice !== null) set.setNotice(notice);
    await ctx.refreshData();
  }

  async function clearRequests(id: string): Promise<void> {
    set.setClearBusy(id, true);
    let ok = false;
    try {
      await backend.clearSiloRequests(id);
      ok = true;
    } catch (failure) {
      fail(failure);
    }
    set.setClearBusy(id, false);
    if (ok) set.setNotice(`Pending requests cleared for ${id}.`);
    await ctx.refreshData();
  }

  /** Resolves true when the change was made. */
  async function secretAction(id: string, name: string, value: string | null): Promise<boolean> {
    clearBanners();
    set.setSecretBusy(name, value === null ? "Clearing" : "Replacing");
    let ok = false;
    try {
      if (value === null) await backend.clearSiloSecret(id, name);
      else await backend.replaceSiloSecret(id, name, value);
      ok = true;
    } catch (failure) {
      fail(failure);
    }
    set.setSecretBusy(name, null);
    if (ok) set.setNotice(value === null ? `Secret ${name} cleared for ${id}.` : `Secret ${name} updated for ${id}.`);
    await ctx.refreshData();
    return ok;
  }

  async function openLoopback(silo: Silo, kind: "viewer" | "terminal"): Promise<void> {
    if (ctx.mock) {
      const url = kind === "viewer" ? ctx.viewerUrl(silo) : ctx.terminalUrl(silo);
      if (url) ctx.openWindow(url);
      return;
    }
    try {
      await ctx.invokeHost(kind === "viewer" ? "open_viewer" : "open_terminal", { id: silo.id });
    } catch (failure) {
      fail(failure);
      return;
    }
    void ctx.refreshData();
  }

  /**
   * Runs the create of one opening of the new-silo dialog. A create answered
   * with a job id is over only when that job has ended: until then the dialog
   * stays open with its values. While that dialog is still open a failure goes
   * back to it (it shows the error beside the values entered); once the
   * operator has closed it, the banners tell how the create ended.
   */
  async function createSilo(request: CreateSiloRequest, dialog: number): Promise<void> {
    const open = () => ctx.state().newSiloDialog === dialog;
    let answer: unknown;
    try {
      answer = await backend.createSilo(request);
    } catch (failure) {
      if (open()) throw failure;
      fail(failure);
      return;
    }
    const read = readCreateAnswer(answer);
    const requested = request.id.trim();
    let id: string | null;
    if (read?.kind === "job") {
      ctx.followJobs();
      const outcome = await ctx.followCreateJob({ jobId: read.jobId, requestedId: requested });
      if (!outcome.ok) {
        if (open()) throw new Error(outcome.error);
        fail(outcome.error);
        await ctx.refreshData();
        return;
      }
      id = outcome.siloId;
    } else if (read?.kind === "silo") {
      id = read.id ?? (requested === "" ? null : requested);
    } else {
      // Nothing tells whether or how the create ended.
      if (open()) set.setNewSiloDialog(null);
      set.setNotice(createStartedNotice(requested));
      await ctx.refreshData();
      await ctx.readImageStatus();
      return;
    }
    const shown = open();
    if (shown) set.setNewSiloDialog(null);
    set.setNotice(createdNotice(id));
    if (id !== null) {
      // A create whose dialog was closed meanwhile does not take the operator away from another silo.
      if (shown) set.setSelectedSiloId(id);
      else set.selectSiloIfNone(id);
    }
    await ctx.refreshData();
    await ctx.readImageStatus();
  }

  /** One download request at a time: a second press while one is in flight does nothing. */
  async function requestDownload(names: string[], call: () => Promise<void>): Promise<void> {
    if (downloading) return;
    downloading = true;
    set.setDownloadRequest(names);
    try {
      await call();
    } catch (failure) {
      fail(failure);
    } finally {
      downloading = false;
      set.setDownloadRequest(null);
    }
  }

  const downloadImages = (names: string[]) => requestDownload(names, () => backend.siloImagesDownload(names));
  const downloadLatest = () => requestDownload(["*"], () => backend.siloImagesDownloadLatest());

  async function runRedTeam(): Promise<void> {
    try {
      await backend.redTeamRun();
    } catch (failure) {
      fail(failure);
      return;
    }
    await ctx.readRedTeamStatus();
  }

  async function startRuntime(): Promise<void> {
    set.setStarting(true);
    clearBanners();
    try {
      await backend.ensureRuntime();
      set.setNotice("Runtime started.");
      await ctx.refreshData();
    } catch (failure) {
      fail(failure);
    } finally {
      set.setStarting(false);
    }
  }

  async function saveToken(): Promise<void> {
    const token = ctx.state().tokenInput.trim();
    if (token === "" || saving) return;
    saving = true;
    set.setSaving(true);
    clearBanners();
    try {
      await backend.saveOperatorToken(token);
      set.setTokenInput("");
      set.setTokenMismatch(false);
      set.setTokenFormShown(false);
      set.setNotice("Operator token saved.");
      await ctx.rereadRuntimeFacts();
    } catch (failure) {
      fail(failure);
    } finally {
      saving = false;
      set.setSaving(false);
    }
  }

  async function refetchToken(): Promise<void> {
    if (refetching) return;
    refetching = true;
    set.setRefetching(true);
    clearBanners();
    try {
      await backend.refetchOperatorToken();
      set.setTokenMismatch(false);
      set.setTokenFormShown(false);
      set.setNotice("Operator token stored from the runtime.");
      await ctx.rereadRuntimeFacts();
      await ctx.refreshData();
    } catch (failure) {
      fail(failure);
    } finally {
      refetching = false;
      set.setRefetching(false);
    }
  }

  async function revealToken(): Promise<void> {
    if (revealing) return;
    revealing = true;
    set.setRevealing(true);
    set.setError("");
    try {
      set.setRevealedToken(await backend.revealOperatorToken());
    } catch (failure) {
      fail(failure);
    } finally {
      revealing = false;
      set.setRevealing(false);
    }
  }

  async function copyToken(): Promise<void> {
    try {
      await ctx.writeClipboard(ctx.state().revealedToken);
      set.setNotice("Operator token copied.");
    } catch {
      set.setError("The token could not be copied.");
    }
  }

  function hideToken(): void {
    set.setRevealedToken("");
  }

  function setMockOffline(on: boolean): void {
    set.setMockOfflineBox(on);
    ctx.setMockOffline(on);
    if (!on) void ctx.refreshData();
  }

  async function selectRuntime(target: string): Promise<void> {
    if (switching || target === currentTarget(ctx.state().activeRemote)) return;
    switching = true;
    set.setSwitching(true);
    clearBanners();
    try {
      await backend.setActiveRuntime(target);
      set.clearPairTestResults();
      set.forgetSiloList();
      await Promise.all([ctx.readRuntimeList(), ctx.refreshData()]);
      set.setNotice(target === "local" ? "Now targeting the local runtime." : "Now targeting the remote runtime.");
    } catch (failure) {
      fail(failure);
    } finally {
      switching = false;
      set.setSwitching(false);
    }
  }

  function openPairing(): void {
    set.setPairingError("");
    set.setPairingOpen(true);
  }

  async function selectRemoteOption(): Promise<void> {
    const { runtimes, activeRemote } = ctx.state();
    if (activeRemote) return;
    if (runtimes && runtimes.length > 0) await selectRuntime(`remote:${runtimes[0].id}`);
    else openPairing();
  }

  async function pair(input: PairingInput): Promise<void> {
    set.setPairingBusy(true);
    set.setPairingError("");
    try {
      const entry = await backend.addRemoteRuntime(input);
      set.setPairingOpen(false);
      set.setNotice(`Paired ${entry.name} (${entry.address}).`);
      await ctx.readRuntimeList();
    } catch (failure) {
      set.setPairingError(messageOf(failure));
    } finally {
      set.setPairingBusy(false);
    }
  }

  async function testPairing(id: string): Promise<void> {
    set.setPairTestingId(id);
    clearBanners();
    try {
      const { ok } = await backend.pairTest(id);
      set.setPairTestResult(id, ok === true);
      const name = nameOfRuntime(ctx.state().runtimes, id);
      set.setNotice(ok === true ? `Pairing to ${name} verified.` : `Pairing test failed for ${name}.`);
    } catch (failure) {
      set.setPairTestResult(id, false);
      fail(failure);
    } finally {
      set.setPairTestingId(null);
    }
  }

  function askRemove(id: string): void {
    set.setRemoveError("");
    set.setRemoveDialogId(id);
  }

  async function removeRuntime(): Promise<void> {
    const id = ctx.state().removeDialogId;
    if (id === null) return;
    set.setRemoving(true);
    set.setRemoveError("");
    try {
      await backend.removeRemoteRuntime(id);
      const { runtimes, activeRemote } = ctx.state();
      set.setRemoveDialogId(null);
      set.setNotice(`Removed remote runtime ${nameOfRuntime(runtimes, id)}.`);
      if (activeRemote?.id === id) set.clearPairTestResults();
      await Promise.all([ctx.readRuntimeList(), ctx.refreshData()]);
    } catch (failure) {
      set.setRemoveError(messageOf(failure));
    } finally {
      set.setRemoving(false);
    }
  }

  return {
    runSiloAction,
    decidePendingRequest,
    clearRequests,
    replaceSecret: (id: string, name: string, value: string) => secretAction(id, name, value),
    clearSecret: (id: string, name: string) => secretAction(id, name, null),
    openViewer: (silo: Silo) => openLoopback(silo, "viewer"),
    openTerminal: (silo: Silo) => openLoopback(silo, "terminal"),
    createSilo,
    downloadImages,
    downloadLatest,
    runRedTeam,
    startRuntime,
    saveToken,
    refetchToken,
    revealToken,
    copyToken,
    hideToken,
    setMockOffline,
    selectRuntime,
    selectRemoteOption,
    openPairing,
    pair,
    testPairing,
    askRemove,
    removeRuntime,
  };
}

