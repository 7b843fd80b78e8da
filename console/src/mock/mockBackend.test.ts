import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MOCK_OFFLINE_MESSAGE, MockBackend } from "./mockBackend";
import { terminalUrl } from "../backend/format";
import type { ConsoleBackend, ImageProgressEvent } from "../backend/types";

const LOAD = Date.UTC(2026, 0, 10, 12, 0, 0);
let clock = LOAD;
let mock: MockBackend;

beforeEach(() => {
  vi.useFakeTimers();
  clock = LOAD;
  mock = new MockBackend({ now: () => clock });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Runs an operation to completion on fake timers, reporting how long it waited. */
async function settle<T>(p: Promise<T>): Promise<T> {
  let done = false;
  const tracked = p.finally(() => {
    done = true;
  });
  tracked.catch(() => undefined);
  for (let i = 0; i < 200 && !done; i++) await vi.advanceTimersByTimeAsync(10);
  return tracked;
}

const newSilo = (extra: Record<string, unknown> = {}) => ({
  id: "",
  egress_policy: "allow",
  image_id: "pi-agent",
  variables: {},
  secrets: {},
  ...extra,
});

describe("sample world", () => {
  it("holds the three silos, four requests, three audit entries and one runtime", async () => {
    const silos = await settle(mock.listSilos());
    expect(silos.map((s) => [s.id, s.status, s.viewer_port, s.terminal_port])).toEqual([
      ["research-pi", "running", 6081, 6113],
      ["pi-work", "stopped", 6082, 6114],
      ["pi-live", "running", 6084, 6116],
    ]);
    expect(silos[0].secret_status).toBeUndefined();
    expect(silos[2].agent_status_at).toBe(LOAD / 1000);
    expect(silos[1].created_at).toBe(new Date(LOAD - 5 * 86_400_000).toISOString());
    const pending = await settle(mock.listNetworkRequests());
    expect(pending.map((p) => [p.request_id, p.request.workspace_id])).toEqual([
      ["mock-req-1", "research-pi"],
      ["mock-req-2", "research-pi"],
      ["mock-req-3", "research-pi"],
      ["mock-req-4", "pi-work"],
    ]);
    const audit = await settle(mock.listNetworkAudit());
    expect(audit.map((a) => [a.request_id, a.decision, a.expires_at !== null])).toEqual([
      ["mock-req-0", "allow", false],
      ["mock-req-a", "allow", true],
      ["mock-req-b", "deny", false],
    ]);
    const runtimes = await settle(mock.listRuntimes());
    expect(runtimes).toEqual([expect.objectContaining({ id: "mock-rt-1", address: "10.0.0.5:18090", active: false })]);
    const [status] = await settle(mock.siloImagesStatus());
    expect(status).toMatchObject({ name: "pi", image: "localhost/quarnvale-pi:phase20", size_bytes: 2_040_109_465.6, state: "missing" });
    expect(await settle(mock.revealOperatorToken())).toHaveLength(36);
  });

  it("answers copies", async () => {
    const [first] = await settle(mock.listSilos());
    first.status = "tampered";
    first.variables!.QUARNVALE_START_URL = "x";
    const [again] = await settle(mock.listSilos());
    expect(again.status).toBe("running");
    expect(again.variables!.QUARNVALE_START_URL).not.toBe("x");
  });

  it("waits its delay before answering", async () => {
    let done = false;
    void mock.listSilos().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(249);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});

describe("createSilo", () => {
  it("generates ids and ports, keeps variables only when given", async () => {
    const first = await settle(mock.createSilo(newSilo()));
    expect(first).toMatchObject({ id: "mock-silo-1", status: "stopped", viewer_port: 6085, terminal_port: 6117 });
    expect(first.variables).toBeUndefined();
    expect(first.secret_status).toEqual({});
    const second = await settle(mock.createSilo(newSilo({ variables: { A: "1" }, secrets: { K: "v" } })));
    expect(second).toMatchObject({ id: "mock-silo-2", viewer_port: 6086, terminal_port: 6118, variables: { A: "1" } });
    expect(second.secret_status).toEqual({ K: { configured: true } });
  });

  it("runs past the local terminal range from the sixteenth creation on", async () => {
    const made = [];
    for (let i = 0; i < 16; i++) made.push(await settle(mock.createSilo(newSilo())));
    expect(terminalUrl(made[14])).toBe("http://127.0.0.1:6131/");
    expect(made[15].terminal_port).toBe(6132);
    expect(terminalUrl(made[15])).toBeNull();
  });

  it.each<[Record<string, unknown>, string]>([
    [{ image_id: "nope" }, "Unknown image nope"],
    [{ id: "research-pi" }, "Silo research-pi already exists"],
  ])("refuses %j", async (extra, message) => {
    await expect(settle(mock.createSilo(newSilo(extra)))).rejects.toThrow(message);
  });
});

describe("silo life cycle", () => {
  it.each<[keyof ConsoleBackend, string, string]>([
    ["startSilo", "pi-work", "running"],
    ["stopSilo", "research-pi", "stopped"],
    ["restartSilo", "pi-work", "running"],
    ["recoverSilo", "research-pi", "stopped"],
  ])("%s %s -> %s", async (op, id, status) => {
    clock += 5_000;
    await settle((mock[op] as (id: string) => Promise<void>).call(mock, id));
    const silo = (await settle(mock.listSilos())).find((s) => s.id === id)!;
    expect(silo.status).toBe(status);
    expect(silo.updated_at).toBe(new Date(clock).toISOString());
  });

  it.each<keyof ConsoleBackend>(["startSilo", "stopSilo", "restartSilo", "recoverSilo", "destroySilo"])(
    "%s of an unknown silo fails",
    async (op) => {
      await expect(settle((mock[op] as (id: string) => Promise<void>).call(mock, "ghost"))).rejects.toThrow("silo ghost not found");
    },
  );

  it("destroy removes the silo with its requests and history", async () => {
    await settle(mock.destroySilo("research-pi"));
    expect((await settle(mock.listSilos())).map((s) => s.id)).toEqual(["pi-work", "pi-live"]);
    expect((await settle(mock.listNetworkRequests())).map((p) => p.request_id)).toEqual(["mock-req-4"]);
    expect((await settle(mock.listNetworkAudit())).map((a) => a.request_id)).toEqual(["mock-req-a", "mock-req-b"]);
  });
});

describe("decisions", () => {
  it.each<[string, (m: MockBackend) => Promise<void>, string, boolean]>([
    ["allow for a time", (m) => m.approveRequest("mock-req-1", 600), "allow", true],
    ["allow once", (m) => m.approveRequest("mock-req-1", 0), "allow", false],
    ["allow permanently", (m) => m.allowPermanentRequest("mock-req-1"), "allow", false],
    ["deny", (m) => m.denyRequest("mock-req-1"), "deny", false],
  ])("%s", async (_name, decide, decision, expires) => {
    await settle(decide(mock));
    expect((await settle(mock.listNetworkRequests())).map((p) => p.request_id)).not.toContain("mock-req-1");
    const last = (await settle(mock.listNetworkAudit())).at(-1)!;
    expect(last).toMatchObject({ request_id: "mock-req-1", action: "decision", decision, time: new Date(clock).toISOString() });
    expect(last.expires_at).toBe(expires ? new Date(clock + 600_000).toISOString() : null);
  });

  it("refuses a request that is no longer pending", async () => {
    await settle(mock.denyRequest("mock-req-1"));
    await expect(settle(mock.approveRequest("mock-req-1", 0))).rejects.toThrow("Approval request mock-req-1 is no longer pending");
  });

  it("clearing a silo's requests denies each, and succeeds for a silo without any", async () => {
    await settle(mock.clearSiloRequests("research-pi"));
    await settle(mock.clearSiloRequests("pi-live"));
    expect((await settle(mock.listNetworkRequests())).map((p) => p.request_id)).toEqual(["mock-req-4"]);
    const audit = await settle(mock.listNetworkAudit());
    expect(audit.slice(3).map((a) => [a.request_id, a.decision])).toEqual([
      ["mock-req-1", "deny"],
      ["mock-req-2", "deny"],
      ["mock-req-3", "deny"],
    ]);
  });
});

describe("secrets", () => {
  it("are changed only on a stopped silo and never keep the value", async () => {
    await expect(settle(mock.replaceSiloSecret("research-pi", "K", "v"))).rejects.toThrow("stop silo before changing secrets");
    await expect(settle(mock.clearSiloSecret("research-pi", "K"))).rejects.toThrow("stop silo before changing secrets");
    await settle(mock.replaceSiloSecret("pi-work", "LUMEN_API_KEY", "secret-value"));
    let silo = (await settle(mock.listSilos())).find((s) => s.id === "pi-work")!;
    expect(Object.keys(silo.secret_status!)).toEqual(["CORVID_API_KEY", "LUMEN_API_KEY"]);
    expect(JSON.stringify(silo)).not.toContain("secret-value");
    await settle(mock.clearSiloSecret("pi-work", "CORVID_API_KEY"));
    silo = (await settle(mock.listSilos())).find((s) => s.id === "pi-work")!;
    expect(Object.keys(silo.secret_status!)).toEqual(["LUMEN_API_KEY"]);
  });
});

describe("offline switch", () => {
  it("refuses checked operations and reports the runtime down until ensureRuntime", async () => {
    mock.offline = true;
    const ops: Array<() => Promise<unknown>> = [() => mock.listSilos(), () => mock.listRuntimes(), () => mock.siloImagesStatus(), () => mock.terminalWsUrl("x")];
    for (const op of ops) {
      await expect(settle(op())).rejects.toThrow(MOCK_OFFLINE_MESSAGE);
    }
    expect(await settle(mock.runtimeFacts())).toMatchObject({ wslState: "stopped", runtimeConnected: false, bridgeReachable: false });
    expect((await settle(mock.diagnostics())).localRuntimeAvailable).toBe(false);
    await settle(mock.ensureRuntime());
    expect(mock.offline).toBe(false);
    expect(await settle(mock.runtimeFacts())).toMatchObject({ wslState: "running", runtimeConnected: true, tokenConfigured: true });
  });

  // Every operation waits its own delay, then refuses while offline when it checks the switch.
  const SETUP_UNINSTALL = "The mock backend (browser mode) does not uninstall the Windows WSL2 runtime.";
  const SETUP_TOKEN = "The mock backend (browser mode) has no Windows WSL2 runtime token.";
  it.each<[string, (m: MockBackend) => Promise<unknown>, number, string | null]>([
    ["listSilos", (m) => m.listSilos(), 250, MOCK_OFFLINE_MESSAGE],
    ["listImages", (m) => m.listImages(), 120, MOCK_OFFLINE_MESSAGE],
    ["createSilo", (m) => m.createSilo(newSilo()), 600, MOCK_OFFLINE_MESSAGE],
    ["startSilo", (m) => m.startSilo("pi-work"), 800, MOCK_OFFLINE_MESSAGE],
    ["stopSilo", (m) => m.stopSilo("research-pi"), 800, MOCK_OFFLINE_MESSAGE],
    ["restartSilo", (m) => m.restartSilo("research-pi"), 1600, MOCK_OFFLINE_MESSAGE],
    ["recoverSilo", (m) => m.recoverSilo("research-pi"), 1000, MOCK_OFFLINE_MESSAGE],
    ["destroySilo", (m) => m.destroySilo("research-pi"), 700, MOCK_OFFLINE_MESSAGE],
    ["listNetworkRequests", (m) => m.listNetworkRequests(), 200, MOCK_OFFLINE_MESSAGE],
    ["listNetworkAudit", (m) => m.listNetworkAudit(), 200, MOCK_OFFLINE_MESSAGE],
    ["approveRequest", (m) => m.approveRequest("mock-req-1", 0), 350, MOCK_OFFLINE_MESSAGE],
    ["allowPermanentRequest", (m) => m.allowPermanentRequest("mock-req-1"), 350, MOCK_OFFLINE_MESSAGE],
    ["denyRequest", (m) => m.denyRequest("mock-req-1"), 350, MOCK_OFFLINE_MESSAGE],
    ["clearSiloRequests", (m) => m.clearSiloRequests("research-pi"), 400, MOCK_OFFLINE_MESSAGE],
    ["replaceSiloSecret", (m) => m.replaceSiloSecret("pi-work", "K", "v"), 400, MOCK_OFFLINE_MESSAGE],
    ["clearSiloSecret", (m) => m.clearSiloSecret("pi-work", "K"), 400, MOCK_OFFLINE_MESSAGE],
    ["diagnostics", (m) => m.diagnostics(), 120, null],
    ["terminalWsUrl", (m) => m.terminalWsUrl("research-pi"), 120, MOCK_OFFLINE_MESSAGE],
    ["runtimeFacts", (m) => m.runtimeFacts(), 120, null],
    ["saveOperatorToken", (m) => m.saveOperatorToken("t"), 120, null],
    ["ensureRuntime", (m) => m.ensureRuntime(), 120, null],
    ["setupStatus", (m) => m.setupStatus(), 120, null],
    ["setupUninstall", (m) => m.setupUninstall(), 0, SETUP_UNINSTALL],
    ["setupFetchToken", (m) => m.setupFetchToken(), 0, SETUP_TOKEN],
    ["refetchOperatorToken", (m) => m.refetchOperatorToken(), 120, null],
    ["revealOperatorToken", (m) => m.revealOperatorToken(), 120, null],
    ["siloImagesStatus", (m) => m.siloImagesStatus(), 120, MOCK_OFFLINE_MESSAGE],
    ["siloImagesDownload", (m) => m.siloImagesDownload(["pi"]), 80, MOCK_OFFLINE_MESSAGE],
    ["siloImagesDownloadLatest", (m) => m.siloImagesDownloadLatest(), 80, MOCK_OFFLINE_MESSAGE],
    ["redTeamStatus", (m) => m.redTeamStatus(), 80, MOCK_OFFLINE_MESSAGE],
    ["redTeamRun", (m) => m.redTeamRun(), 80, MOCK_OFFLINE_MESSAGE],
    ["listRuntimes", (m) => m.listRuntimes(), 120, MOCK_OFFLINE_MESSAGE],
    ["addRemoteRuntime", (m) => m.addRemoteRuntime({ address: "gw:1", fingerprint: "f", code: "c" }), 600, MOCK_OFFLINE_MESSAGE],
    ["removeRemoteRuntime", (m) => m.removeRemoteRuntime("mock-rt-1"), 300, MOCK_OFFLINE_MESSAGE],
    ["setActiveRuntime", (m) => m.setActiveRuntime("local"), 200, MOCK_OFFLINE_MESSAGE],
    ["pairTest", (m) => m.pairTest("mock-rt-1"), 400, MOCK_OFFLINE_MESSAGE],
  ])("offline %s settles after %i ms", async (_name, op, delay, failure) => {
    mock.offline = true;
    let outcome: string | null = null;
    void op(mock).then(
      () => (outcome = "fulfilled"),
      (err: Error) => (outcome = err.message),
    );
    if (delay > 0) {
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(outcome).toBeNull();
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe(failure ?? "fulfilled");
  });

  it("changes nothing while offline", async () => {
    mock.offline = true;
    await expect(settle(mock.destroySilo("research-pi"))).rejects.toThrow(MOCK_OFFLINE_MESSAGE);
    mock.offline = false;
    expect(await settle(mock.listSilos())).toHaveLength(3);
  });
});

describe("image download simulation", () => {
  function collect(): ImageProgressEvent[] {
    const events: ImageProgressEvent[] = [];
    mock.addProgressListener((e) => events.push(e));
    return events;
  }

  it("emits eight download steps, verify and two load events, then starts the red-team run", async () => {
    const events = collect();
    const started = Date.now();
    await settle(mock.siloImagesDownload(["*"]));
    expect(Date.now() - started).toBeGreaterThanOrEqual(80 + 8 * 120 + 3 * 150);
    const size = 2_040_109_465.6;
    expect(events.map((e) => [e.phase, e.received ?? null, e.done])).toEqual([
      ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => ["download", Math.round((size * n) / 8), false]),
      ["verify", null, false],
      ["load", null, false],
      ["load", null, true],
    ]);
    expect(events[7].received).toBeGreaterThan(events[7].total!);
    expect(events.every((e) => e.error === null && e.name === "pi")).toBe(true);
    expect((await settle(mock.siloImagesStatus()))[0].state).toBe("present");
    expect((await settle(mock.redTeamStatus())).state).toBe("running");
    await vi.advanceTimersByTimeAsync(2_500);
    clock += 1;
    const passed = await settle(mock.redTeamStatus());
    expect(passed.state).toBe("passed");
    expect(passed.finished_at).not.toBeNull();
  });

  it("a present image gives one done load event and no red-team run", async () => {
    await settle(mock.siloImagesDownloadLatest());
    await vi.advanceTimersByTimeAsync(3_000);
    const events = collect();
    await settle(mock.siloImagesDownload(["pi"]));
    expect(events).toEqual([{ name: "pi", phase: "load", done: true, error: null }]);
    expect((await settle(mock.redTeamStatus())).state).toBe("passed");
  });

  it("unknown names are ignored without an error", async () => {
    const events = collect();
    await settle(mock.siloImagesDownload(["other", "PI"]));
    expect(events).toEqual([]);
    expect((await settle(mock.redTeamStatus())).state).toBe("not_run");
  });

  it("listeners are called in order and can be removed", async () => {
    const order: string[] = [];
    const removeA = mock.addProgressListener(() => order.push("a"));
    mock.addProgressListener(() => order.push("b"));
    removeA();
    await settle(mock.siloImagesDownload(["pi"]));
    expect(order.every((x) => x === "b")).toBe(true);
    expect(order).toHaveLength(11);
  });
});

describe("red-team run", () => {
  it("a new run cancels the pending finish and keeps the earlier finish time visible", async () => {
    await settle(mock.redTeamRun());
    await vi.advanceTimersByTimeAsync(2_500);
    const first = await settle(mock.redTeamStatus());
    expect(first.state).toBe("passed");
    await settle(mock.redTeamRun());
    await vi.advanceTimersByTimeAsync(2_000);
    await settle(mock.redTeamRun());
    await vi.advanceTimersByTimeAsync(2_000);
    const running = await settle(mock.redTeamStatus());
    expect(running).toMatchObject({ state: "running", finished_at: first.finished_at });
  });
});

describe("runtimes", () => {
  it("pairing gets ids clear of the sample's and a name from the address", async () => {
    const added = await settle(mock.addRemoteRuntime({ address: "gw.example:443", fingerprint: "ff", code: "x" }));
    expect(added).toMatchObject({ name: "remote-gw.example", fingerprint: "ff", active: false });
    expect(added.id).not.toBe("mock-rt-1");
    await expect(settle(mock.addRemoteRuntime({ address: "gw.example:443", fingerprint: "ff", code: "x" }))).rejects.toThrow(
      "runtime gw.example:443 is already paired",
    );
  });

  it("activation marks the listed runtime; removing it returns to local", async () => {
    await settle(mock.setActiveRuntime("remote:mock-rt-1"));
    expect((await settle(mock.listRuntimes()))[0].active).toBe(true);
    await expect(settle(mock.setActiveRuntime("remote:ghost"))).rejects.toThrow("runtime ghost not found");
    expect((await settle(mock.listRuntimes()))[0].active).toBe(true);
    await settle(mock.removeRemoteRuntime("mock-rt-1"));
    await settle(mock.addRemoteRuntime({ address: "10.0.0.5:18090", fingerprint: "ff", code: "x" }));
    expect((await settle(mock.listRuntimes())).every((r) => !r.active)).toBe(true);
  });

  it.each<[string, (m: MockBackend) => Promise<unknown>]>([
    ["removeRemoteRuntime", (m) => m.removeRemoteRuntime("ghost")],
    ["pairTest", (m) => m.pairTest("ghost")],
  ])("%s of an unknown runtime fails", async (_name, op) => {
    await expect(settle(op(mock))).rejects.toThrow("runtime ghost not found");
  });
});
