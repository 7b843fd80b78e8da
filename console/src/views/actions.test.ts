import { describe, expect, it, vi } from "vitest";
import type { CreateSiloAnswer, RuntimeEntry, Silo } from "../backend";
import {
  createActions,
  type ActionBackend,
  type ActionContext,
  type ActionSetters,
  type ActionState,
  type SiloAction,
} from "./actions";
import type { CreateJob, CreateOutcome } from "./createJobs";

const runtime = (id: string, name: string, active = false): RuntimeEntry => ({
  id,
  name,
  address: `${name}.lan:18090`,
  fingerprint: "a".repeat(32),
  active,
  paired_at: "2026-12-01T00:00:00Z",
});

const silo = (over: Partial<Silo> = {}): Silo => ({
  id: "alpha",
  status: "running",
  egress_policy: "deny",
  image_id: "pi-agent",
  viewer_port: 6081,
  terminal_port: 6113,
  created_at: "",
  updated_at: "",
  ...over,
});

/** A recording stand-in for the root view: setters write into `view`. */
function harness(backendOver: Partial<ActionBackend> = {}, stateOver: Partial<ActionState> = {}, mock = false) {
  const view: Record<string, unknown> = { notice: "", error: "" };
  const busy: Record<string, Record<string, unknown>> = { silo: {}, request: {}, clear: {}, secret: {}, pairTests: {} };
  const busyLog: string[] = [];
  const state: ActionState = {
    runtimes: null,
    activeRemote: null,
    revealedToken: "",
    tokenInput: "",
    removeDialogId: null,
    newSiloDialog: null,
    ...stateOver,
  };
  const map = (name: string) => (key: string, value: unknown) => {
    busyLog.push(`${name}:${key}=${String(value)}`);
    if (value === null || value === false) delete busy[name][key];
    else busy[name][key] = value;
  };
  const set = new Proxy({} as ActionSetters, {
    get(_t, prop: string) {
      if (prop === "setSiloBusy") return map("silo");
      if (prop === "setRequestBusy") return map("request");
      if (prop === "setClearBusy") return map("clear");
      if (prop === "setSecretBusy") return map("secret");
      if (prop === "setPairTestResult") return (id: string, ok: boolean) => (busy.pairTests[id] = ok);
      if (prop === "clearPairTestResults") return () => (busy.pairTests = {});
      if (prop === "selectSiloIfNone") return (id: string) => (view.selectedSiloId = view.selectedSiloId ?? id);
      const key = prop.replace(/^set/, "");
      return (value: unknown) => (view[key.charAt(0).toLowerCase() + key.slice(1)] = value);
    },
  });
  const ok = () => vi.fn(async () => undefined);
  const backend = {
    startSilo: ok(),
    stopSilo: ok(),
    restartSilo: ok(),
    recoverSilo: ok(),
    destroySilo: ok(),
    approveRequest: ok(),
    allowPermanentRequest: ok(),
    denyRequest: ok(),
    clearSiloRequests: ok(),
    replaceSiloSecret: ok(),
    clearSiloSecret: ok(),
    createSilo: vi.fn(async () => "job-1" as unknown),
    siloImagesDownload: ok(),
    siloImagesDownloadLatest: ok(),
    redTeamRun: ok(),
    ensureRuntime: ok(),
    saveOperatorToken: ok(),
    refetchOperatorToken: ok(),
    revealOperatorToken: vi.fn(async () => "tok-123"),
    setActiveRuntime: ok(),
    addRemoteRuntime: vi.fn(async () => runtime("rt-9", "answered-name")),
    pairTest: vi.fn(async () => ({ ok: true })),
    removeRemoteRuntime: ok(),
    ...backendOver,
  } as unknown as ActionBackend;
  const ctx: ActionContext = {
    backend,
    mock,
    state: () => state,
    set,
    refreshData: vi.fn(async () => {
      busyLog.push("refresh");
    }),
    readRuntimeList: vi.fn(async () => undefined),
    readImageStatus: vi.fn(async () => undefined),
    readRedTeamStatus: vi.fn(async () => undefined),
    rereadRuntimeFacts: vi.fn(async () => undefined),
    followCreateJob: vi.fn(),
    followJobs: vi.fn(),
    invokeHost: vi.fn(async () => null),
    openWindow: vi.fn(),
    writeClipboard: vi.fn(async () => undefined),
    setMockOffline: vi.fn(),
    viewerUrl: (s) => (s.viewer_port > 0 ? `http://127.0.0.1:${s.viewer_port}/vnc.html` : null),
    terminalUrl: (s) => (s.terminal_port > 0 ? `http://127.0.0.1:${s.terminal_port}/` : null),
  };
  return { actions: createActions(ctx), ctx, backend, view, busy, busyLog, state };
}

const rejecting = (message: string) => vi.fn(async () => Promise.reject(new Error(message)));

describe("silo life-cycle actions", () => {
  const cases: [SiloAction, keyof ActionBackend, string, string][] = [
    ["start", "startSilo", "Starting", "Started alpha."],
    ["stop", "stopSilo", "Stopping", "Stopped alpha."],
    ["restart", "restartSilo", "Restarting", "Restarted alpha."],
    ["recover", "recoverSilo", "Recovering", "Recovered alpha."],
    ["destroy", "destroySilo", "Destroying", "Silo alpha destroyed."],
  ];
  it.each(cases)("%s: busy label, command, notice, then refresh", async (action, method, label, notice) => {
    const h = harness();
    h.view.notice = "old notice";
    h.view.error = "old error";
    await h.actions.runSiloAction("alpha", action);
    expect(h.backend[method]).toHaveBeenCalledWith("alpha");
    expect(h.busyLog).toEqual([`silo:alpha=${label}`, "silo:alpha=null", "refresh"]);
    expect(h.view.notice).toBe(notice);
    expect(h.view.error).toBe("");
    // The command queued a job, whose outcome the job list brings, whatever the target.
    expect(h.ctx.followJobs).toHaveBeenCalledTimes(1);
  });

  it("a failed stop shows the message unchanged, removes the label and still refreshes", async () => {
    const h = harness({ stopSilo: rejecting("operator-token-mismatch: rejected") });
    h.view.notice = "old";
    await h.actions.runSiloAction("alpha", "stop");
    expect(h.view.error).toBe("operator-token-mismatch: rejected");
    expect(h.view.notice).toBe("");
    expect(h.busy.silo).toEqual({});
    expect(h.busyLog.at(-1)).toBe("refresh");
    expect(h.ctx.followJobs).not.toHaveBeenCalled();
  });

  it("a destroy closes the dialog and returns to the list only when it succeeds", async () => {
    const good = harness();
    good.view.destroySiloId = "alpha";
    good.view.selectedSiloId = "alpha";
    await good.actions.runSiloAction("alpha", "destroy");
    expect(good.view.destroySiloId).toBeNull();
    expect(good.view.selectedSiloId).toBeNull();

    const bad = harness({ destroySilo: rejecting("silo alpha not found") });
    bad.view.destroySiloId = "alpha";
    bad.view.selectedSiloId = "alpha";
    await bad.actions.runSiloAction("alpha", "destroy");
    expect(bad.view.destroySiloId).toBe("alpha");
    expect(bad.view.selectedSiloId).toBe("alpha");
    expect(bad.view.error).toBe("silo alpha not found");
  });
});

describe("request decisions", () => {
  const cases: [string, string, unknown[], string, string][] = [
    ["deny", "denyRequest", ["r1"], "Denying", "Request denied."],
    ["allow_permanent", "allowPermanentRequest", ["r1"], "Approving", "Allowed permanently."],
    ["allow_for", "approveRequest", ["r1", 600], "Approving", "Approved for 10 minutes."],
    ["allow_once", "approveRequest", ["r1", 0], "Approving", "Approved once."],
    ["something-else", "approveRequest", ["r1", 0], "Approving", "Approved once."],
  ];
  it.each(cases)("%s", async (decision, method, args, label, notice) => {
    const h = harness();
    await h.actions.decidePendingRequest("r1", decision);
    expect((h.backend as unknown as Record<string, ReturnType<typeof vi.fn>>)[method]).toHaveBeenCalledWith(...args);
    expect(h.busyLog).toEqual([`request:r1=${label}`, "request:r1=null", "refresh"]);
    expect(h.view.notice).toBe(notice);
  });
});

describe("clear requests and secrets", () => {
  it("clearing requests keeps the banners until it answers", async () => {
    const h = harness();
    h.view.notice = "kept";
    h.view.error = "kept too";
    const run = h.actions.clearRequests("alpha");
    expect(h.view.notice).toBe("kept");
    expect(h.view.error).toBe("kept too");
    await run;
    expect(h.view.notice).toBe("Pending requests cleared for alpha.");
    expect(h.busyLog).toEqual(["clear:alpha=true", "clear:alpha=false", "refresh"]);
  });

  it("replace and clear use the secret name as the busy key", async () => {
    const h = harness();
    await h.actions.replaceSecret("alpha", "API_KEY", "  v a l  ");
    expect(h.backend.replaceSiloSecret).toHaveBeenCalledWith("alpha", "API_KEY", "  v a l  ");
    expect(h.view.notice).toBe("Secret API_KEY updated for alpha.");
    await h.actions.clearSecret("alpha", "API_KEY");
    expect(h.view.notice).toBe("Secret API_KEY cleared for alpha.");
    expect(h.busyLog.filter((l) => l.startsWith("secret"))).toEqual([
      "secret:API_KEY=Replacing",
      "secret:API_KEY=null",
      "secret:API_KEY=Clearing",
      "secret:API_KEY=null",
    ]);
  });

  it("a refused secret change shows the message", async () => {
    const h = harness({ clearSiloSecret: rejecting("stop silo before changing secrets") });
    await h.actions.clearSecret("alpha", "API_KEY");
    expect(h.view.error).toBe("stop silo before changing secrets");
    expect(h.view.notice).toBe("");
  });
});

describe("create", () => {
  const request = (id: string) => ({
    id,
    egress_policy: "deny",
    image_id: "pi-agent",
    variables: {},
    secrets: {},
    allowed_destinations: [],
  });

  const succeeded = (job: CreateJob, siloId: string | null): CreateOutcome => ({
    job,
    ok: true,
    siloId,
    notice: siloId ? `Silo ${siloId} created.` : "Silo created.",
  });
  const failed = (job: CreateJob, error: string): CreateOutcome => ({ job, ok: false, error });

  // The mock answers the new silo, the desktop the id of the job that makes it.
  it.each<[string, unknown, string, ((job: CreateJob) => CreateOutcome) | null, string, string | undefined, string[]]>([
    ["silo record", { id: "gamma" }, "beta", null, "Silo gamma created.", "gamma", []],
    ["silo record without id", {}, " beta ", null, "Silo beta created.", "beta", []],
    ["job id, requested id", "job-7", " beta ", (j) => succeeded(j, "beta"), "Silo beta created.", "beta", ["job-7:beta"]],
    ["job id, id the runtime chose", "job-7", "", (j) => succeeded(j, "swift-otter-3"), "Silo swift-otter-3 created.", "swift-otter-3", ["job-7:"]],
    ["job id, job without id", "job-7", "", (j) => succeeded(j, null), "Silo created.", undefined, ["job-7:"]],
    ["no usable answer", null, "beta", null, "Silo creation started for beta.", undefined, []],
  ])("answer %s: notice, selection and followed job", async (_name, answer, id, outcome, notice, selected, followed) => {
    const h = harness({ createSilo: vi.fn(async () => answer as CreateSiloAnswer) }, { newSiloDialog: 1 });
    vi.mocked(h.ctx.followCreateJob).mockImplementation(async (job) => outcome!(job));
    await h.actions.createSilo(request(id), 1);
    expect(h.view.notice).toBe(notice);
    expect(h.view.selectedSiloId).toBe(selected);
    expect(vi.mocked(h.ctx.followCreateJob).mock.calls.map(([j]) => `${j.jobId}:${j.requestedId}`)).toEqual(followed);
    expect(h.ctx.followJobs).toHaveBeenCalledTimes(followed.length);
    expect(h.view.newSiloDialog).toBeNull();
    expect(h.view.error).toBe("");
    expect(h.ctx.refreshData).toHaveBeenCalled();
    expect(h.ctx.readImageStatus).toHaveBeenCalled();
  });

  it("a queued create keeps its dialog open until its job has ended", async () => {
    let end!: (outcome: CreateOutcome) => void;
    const h = harness({ createSilo: vi.fn(async () => "job-7" as CreateSiloAnswer) }, { newSiloDialog: 1 });
    vi.mocked(h.ctx.followCreateJob).mockImplementation(() => new Promise((settle) => (end = settle)));
    let settled = false;
    const create = h.actions.createSilo(request("beta"), 1).finally(() => (settled = true));
    await vi.waitFor(() => expect(h.ctx.followCreateJob).toHaveBeenCalled());
    await Promise.resolve();
    expect(settled).toBe(false);
    expect(h.view.newSiloDialog).toBeUndefined();
    expect(h.view.notice).toBe("");
    expect(h.ctx.refreshData).not.toHaveBeenCalled();
    end(succeeded({ jobId: "job-7", requestedId: "beta" }, "beta"));
    await create;
    expect(h.view.newSiloDialog).toBeNull();
    expect(h.view.selectedSiloId).toBe("beta");
  });

  // A failure reaches the open dialog as the error it shows, whether the command or its job failed.
  it.each<[string, Partial<ActionBackend>, string]>([
    ["the command", { createSilo: rejecting("image-missing:pi") }, "image-missing:pi"],
    ["its job", { createSilo: vi.fn(async () => "job-7" as CreateSiloAnswer) }, "service rejected request: workspace already exists"],
  ])("a failure of %s goes back to the dialog that is still open", async (_name, backend, message) => {
    const h = harness(backend, { newSiloDialog: 1 });
    vi.mocked(h.ctx.followCreateJob).mockImplementation(async (job) => failed(job, message));
    await expect(h.actions.createSilo(request("beta"), 1)).rejects.toThrow(message);
    expect(h.view.newSiloDialog).toBeUndefined();
    expect(h.view.error).toBe("");
    expect(h.view.notice).toBe("");
    expect(h.view.selectedSiloId).toBeUndefined();
  });

  it.each([
    ["closed", "the command", null],
    ["closed and opened again", "the command", 2],
    ["closed", "its job", null],
    ["closed and opened again", "its job", 2],
  ])("a failure after its dialog was %s (%s) shows in the error banner", async (_name, what, open) => {
    const createSilo = what === "the command" ? rejecting("silo beta already exists") : vi.fn(async () => "job-7" as CreateSiloAnswer);
    const h = harness({ createSilo }, { newSiloDialog: open });
    vi.mocked(h.ctx.followCreateJob).mockImplementation(async (job) => failed(job, "silo beta already exists"));
    await h.actions.createSilo(request("beta"), 1);
    expect(h.view.error).toBe("silo beta already exists");
    expect(h.view.newSiloDialog).toBeUndefined();
  });

  it.each<[string, unknown]>([
    ["a silo record", { id: "beta" }],
    ["a job", "job-7"],
  ])("a success (%s) after its dialog was closed and opened again leaves the new opening and the selection alone", async (_name, answer) => {
    const h = harness({ createSilo: vi.fn(async () => answer as CreateSiloAnswer) }, { newSiloDialog: 2 });
    h.view.selectedSiloId = "alpha";
    vi.mocked(h.ctx.followCreateJob).mockImplementation(async (job) => succeeded(job, "beta"));
    await h.actions.createSilo(request("beta"), 1);
    expect(h.view.notice).toBe("Silo beta created.");
    expect(h.view.newSiloDialog).toBeUndefined();
    expect(h.view.selectedSiloId).toBe("alpha");
  });
});

describe("image downloads", () => {
  it.each<[string, "downloadImages" | "downloadLatest", string[]]>([
    ["named images", "downloadImages", ["pi"]],
    ["the latest set", "downloadLatest", ["*"]],
  ])("a request for %s marks itself in flight, and a second press meanwhile sends nothing", async (_name, action, names) => {
    let finish!: () => void;
    const inFlight = () => new Promise<void>((resolve) => (finish = resolve));
    const h = harness({ siloImagesDownload: vi.fn(inFlight), siloImagesDownloadLatest: vi.fn(inFlight) });
    const first = action === "downloadImages" ? h.actions.downloadImages(names) : h.actions.downloadLatest();
    expect(h.view.downloadRequest).toEqual(names);
    await (action === "downloadImages" ? h.actions.downloadImages(["pi"]) : h.actions.downloadLatest());
    const calls = vi.mocked(h.backend.siloImagesDownload).mock.calls.length + vi.mocked(h.backend.siloImagesDownloadLatest).mock.calls.length;
    expect(calls).toBe(1);
    finish();
    await first;
    expect(h.view.downloadRequest).toBeNull();
  });

  it("a refused request shows its message and ends the in-flight mark", async () => {
    const h = harness({ siloImagesDownload: rejecting("a download is already running") });
    await h.actions.downloadImages(["pi"]);
    expect([h.view.error, h.view.downloadRequest]).toEqual(["a download is already running", null]);
  });
});

describe("viewer and terminal", () => {
  it("in mock mode opens a window on the loopback URL and invokes nothing", async () => {
    const h = harness({}, {}, true);
    await h.actions.openViewer(silo());
    await h.actions.openTerminal(silo());
    expect(h.ctx.openWindow).toHaveBeenNthCalledWith(1, "http://127.0.0.1:6081/vnc.html");
    expect(h.ctx.openWindow).toHaveBeenNthCalledWith(2, "http://127.0.0.1:6113/");
    expect(h.ctx.invokeHost).not.toHaveBeenCalled();
    expect(h.ctx.refreshData).not.toHaveBeenCalled();
  });

  it("in mock mode a silo without a viewer port does nothing", async () => {
    const h = harness({}, {}, true);
    await h.actions.openViewer(silo({ viewer_port: 0 }));
    expect(h.ctx.openWindow).not.toHaveBeenCalled();
    expect(h.ctx.invokeHost).not.toHaveBeenCalled();
  });

  it("on the desktop invokes the command with the silo id; a failure becomes the error", async () => {
    const h = harness();
    await h.actions.openTerminal(silo());
    expect(h.ctx.invokeHost).toHaveBeenCalledWith("open_terminal", { id: "alpha" });
    expect(h.ctx.refreshData).toHaveBeenCalledTimes(1);
    (h.ctx.invokeHost as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("no viewer port"));
    await h.actions.openViewer(silo());
    expect(h.view.error).toBe("no viewer port");
    expect(h.ctx.refreshData).toHaveBeenCalledTimes(1);
    // The host settles a failed command with its error text itself.
    (h.ctx.invokeHost as ReturnType<typeof vi.fn>).mockRejectedValueOnce("silo alpha is not running");
    await h.actions.openViewer(silo());
    expect(h.view.error).toBe("silo alpha is not running");
  });
});

describe("images and red team", () => {
  it("download failures become the error text; success shows nothing", async () => {
    const h = harness();
    await h.actions.downloadImages(["pi"]);
    expect(h.backend.siloImagesDownload).toHaveBeenCalledWith(["pi"]);
    expect(h.view.notice).toBe("");
    const bad = harness({ siloImagesDownloadLatest: rejecting("manifest signature invalid") });
    await bad.actions.downloadLatest();
    expect(bad.view.error).toBe("manifest signature invalid");
  });

  it("a red-team run re-reads the status once, but not after a failure", async () => {
    const h = harness();
    await h.actions.runRedTeam();
    expect(h.ctx.readRedTeamStatus).toHaveBeenCalledTimes(1);
    const bad = harness({ redTeamRun: rejecting("offline") });
    await bad.actions.runRedTeam();
    expect(bad.ctx.readRedTeamStatus).not.toHaveBeenCalled();
    expect(bad.view.error).toBe("offline");
  });
});

describe("runtime start and token actions", () => {
  it("start runtime: starting flag around the call, notice and refresh", async () => {
    const h = harness();
    const run = h.actions.startRuntime();
    expect(h.view.starting).toBe(true);
    await run;
    expect(h.view.starting).toBe(false);
    expect(h.view.notice).toBe("Runtime started.");
    expect(h.ctx.refreshData).toHaveBeenCalled();
  });

  it("save token trims, ignores blanks and a second press while saving", async () => {
    const blank = harness({}, { tokenInput: "   " });
    await blank.actions.saveToken();
    expect(blank.backend.saveOperatorToken).not.toHaveBeenCalled();
    expect(blank.view.saving).toBeUndefined();

    let release: () => void = () => undefined;
    const h = harness(
      { saveOperatorToken: vi.fn(() => new Promise<void>((r) => (release = r))) },
      { tokenInput: "  secret-token " },
    );
    const first = h.actions.saveToken();
    await h.actions.saveToken();
    expect(h.backend.saveOperatorToken).toHaveBeenCalledTimes(1);
    expect(h.backend.saveOperatorToken).toHaveBeenCalledWith("secret-token");
    release();
    await first;
    expect(h.view).toMatchObject({
      tokenInput: "",
      tokenMismatch: false,
      tokenFormShown: false,
      notice: "Operator token saved.",
      saving: false,
    });
    expect(h.ctx.rereadRuntimeFacts).toHaveBeenCalled();
  });

  it("re-fetch clears the mismatch, re-reads the facts and then refreshes", async () => {
    const order: string[] = [];
    const h = harness();
    (h.ctx.rereadRuntimeFacts as ReturnType<typeof vi.fn>).mockImplementation(async () => order.push("facts"));
    (h.ctx.refreshData as ReturnType<typeof vi.fn>).mockImplementation(async () => order.push("refresh"));
    h.view.tokenMismatch = true;
    await h.actions.refetchToken();
    expect(h.view.tokenMismatch).toBe(false);
    expect(h.view.notice).toBe("Operator token stored from the runtime.");
    expect(order).toEqual(["facts", "refresh"]);
  });

  it("a failed re-fetch keeps the mismatch flag and shows the message", async () => {
    const h = harness({ refetchOperatorToken: rejecting("operator-token-missing: no token file") });
    h.view.tokenMismatch = true;
    await h.actions.refetchToken();
    expect(h.view.tokenMismatch).toBe(true);
    expect(h.view.error).toBe("operator-token-missing: no token file");
    expect(h.view.refetching).toBe(false);
  });

  it("reveal empties only the error text; copy and hide", async () => {
    const h = harness({}, { revealedToken: "tok-123" });
    h.view.notice = "kept";
    h.view.error = "gone";
    await h.actions.revealToken();
    expect(h.view).toMatchObject({ revealedToken: "tok-123", notice: "kept", error: "" });
    await h.actions.copyToken();
    expect(h.ctx.writeClipboard).toHaveBeenCalledWith("tok-123");
    expect(h.view.notice).toBe("Operator token copied.");
    (h.ctx.writeClipboard as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("denied"));
    await h.actions.copyToken();
    expect(h.view.error).toBe("The token could not be copied.");
    h.actions.hideToken();
    expect(h.view.revealedToken).toBe("");
  });

  it("the mock offline box refreshes only when turned off", () => {
    const h = harness({}, {}, true);
    h.actions.setMockOffline(true);
    expect(h.ctx.setMockOffline).toHaveBeenLastCalledWith(true);
    expect(h.ctx.refreshData).not.toHaveBeenCalled();
    h.actions.setMockOffline(false);
    expect(h.ctx.setMockOffline).toHaveBeenLastCalledWith(false);
    expect(h.ctx.refreshData).toHaveBeenCalledTimes(1);
    expect(h.view.mockOfflineBox).toBe(false);
  });
});

describe("runtime selection", () => {
  it("selecting the current target sends nothing", async () => {
    const local = harness();
    await local.actions.selectRuntime("local");
    const remote = harness({}, { activeRemote: runtime("rt-1", "one", true) });
    await remote.actions.selectRuntime("remote:rt-1");
    expect(local.backend.setActiveRuntime).not.toHaveBeenCalled();
    expect(remote.backend.setActiveRuntime).not.toHaveBeenCalled();
    expect(local.view.notice).toBe("");
  });

  it.each([
    ["local", "Now targeting the local runtime.", runtime("rt-1", "one", true)],
    ["remote:rt-1", "Now targeting the remote runtime.", null],
  ])("switching to %s", async (target, notice, active) => {
    const h = harness({}, { activeRemote: active });
    h.busy.pairTests = { "rt-1": true };
    await h.actions.selectRuntime(target);
    expect(h.backend.setActiveRuntime).toHaveBeenCalledWith(target);
    expect(h.busy.pairTests).toEqual({});
    expect(h.ctx.readRuntimeList).toHaveBeenCalled();
    expect(h.ctx.refreshData).toHaveBeenCalled();
    expect(h.view.notice).toBe(notice);
    expect(h.view.switching).toBe(false);
  });

  it("a second switch while one runs is ignored; a failure shows its message", async () => {
    let fail: (e: Error) => void = () => undefined;
    const h = harness({ setActiveRuntime: vi.fn(() => new Promise<void>((_r, j) => (fail = j))) });
    const first = h.actions.selectRuntime("remote:rt-1");
    await h.actions.selectRuntime("remote:rt-2");
    expect(h.backend.setActiveRuntime).toHaveBeenCalledTimes(1);
    fail(new Error("runtime rt-1 not found"));
    await first;
    expect(h.view.error).toBe("runtime rt-1 not found");
    expect(h.view.switching).toBe(false);
  });

  it("the remote option selects the first paired runtime, or opens the pairing dialog", async () => {
    const listed = harness({}, { runtimes: [runtime("rt-1", "one"), runtime("rt-2", "two")] });
    await listed.actions.selectRemoteOption();
    expect(listed.backend.setActiveRuntime).toHaveBeenCalledWith("remote:rt-1");

    const empty = harness({}, { runtimes: [] });
    empty.view.pairingError = "old";
    await empty.actions.selectRemoteOption();
    expect(empty.view).toMatchObject({ pairingOpen: true, pairingError: "" });
    expect(empty.backend.setActiveRuntime).not.toHaveBeenCalled();
  });
});

describe("pairing, pair test and removal", () => {
  it("a pairing names the runtime the backend answered and re-reads the list", async () => {
    const h = harness();
    h.view.pairingOpen = true;
    h.view.error = "kept";
    await h.actions.pair({ address: "typed:1", fingerprint: "f".repeat(32), code: "H4TV8RN6C" });
    expect(h.view).toMatchObject({
      pairingOpen: false,
      pairingBusy: false,
      notice: "Paired answered-name (answered-name.lan:18090).",
      error: "kept",
    });
    expect(h.ctx.readRuntimeList).toHaveBeenCalled();
    expect(h.backend.setActiveRuntime).not.toHaveBeenCalled();
  });

  it("a failed pairing keeps the dialog open with the message", async () => {
    const h = harness({ addRemoteRuntime: rejecting("runtime 10.0.0.5:18090 is already paired") });
    h.view.pairingOpen = true;
    await h.actions.pair({ address: "10.0.0.5:18090", fingerprint: "f".repeat(32), code: "H4TV8RN6C" });
    expect(h.view).toMatchObject({
      pairingOpen: true,
      pairingBusy: false,
      pairingError: "runtime 10.0.0.5:18090 is already paired",
    });
  });

  it.each([
    ["ok", vi.fn(async () => ({ ok: true })), true, "Pairing to one verified.", ""],
    ["not ok", vi.fn(async () => ({ ok: false })), false, "Pairing test failed for one.", ""],
    ["failing", rejecting("gateway unreachable"), false, "", "gateway unreachable"],
  ])("pair test %s", async (_name, pairTest, result, notice, error) => {
    const h = harness({ pairTest } as Partial<ActionBackend>, { runtimes: [runtime("rt-1", "one")] });
    await h.actions.testPairing("rt-1");
    expect(h.busy.pairTests).toEqual({ "rt-1": result });
    expect(h.view).toMatchObject({ notice, error, pairTestingId: null });
  });

  it("a pair test of an unlisted runtime names its id", async () => {
    const h = harness({}, { runtimes: [] });
    await h.actions.testPairing("rt-x");
    expect(h.view.notice).toBe("Pairing to rt-x verified.");
  });

  it.each([
    ["the active runtime empties the pair-test results", "rt-1", {}],
    ["another runtime keeps them", "rt-2", { "rt-1": true }],
  ])("removing %s", async (_name, id, results) => {
    const active = runtime("rt-1", "one", true);
    const h = harness({}, { runtimes: [active, runtime("rt-2", "two")], activeRemote: active, removeDialogId: id });
    h.busy.pairTests = { "rt-1": true };
    await h.actions.removeRuntime();
    expect(h.backend.removeRemoteRuntime).toHaveBeenCalledWith(id);
    expect(h.busy.pairTests).toEqual(results);
    expect(h.view.removeDialogId).toBeNull();
    expect(h.view.notice).toBe(`Removed remote runtime ${id === "rt-1" ? "one" : "two"}.`);
    expect(h.ctx.readRuntimeList).toHaveBeenCalled();
    expect(h.ctx.refreshData).toHaveBeenCalled();
  });

  it("a failed removal keeps the dialog open; no dialog means nothing happens", async () => {
    const h = harness({ removeRemoteRuntime: rejecting("runtime rt-1 not found") }, { removeDialogId: "rt-1" });
    await h.actions.removeRuntime();
    expect(h.view.removeError).toBe("runtime rt-1 not found");
    expect(h.view.removeDialogId).toBeUndefined();
    expect(h.view.removing).toBe(false);

    const none = harness();
    await none.actions.removeRuntime();
    expect(none.backend.removeRemoteRuntime).not.toHaveBeenCalled();
  });
});
