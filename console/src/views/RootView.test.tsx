import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ImageProgressEvent, RuntimeFactsReply } from "../backend";
import { imageStatus, runtimeEntry as runtime, runtimeFacts as facts, windowsDiagnostics as windows } from "./fixtures";
import { host, advance, mount, calls, banners, pill, stat, button, deferred, silo, useRootViewTesting, type FakeHost } from "./rootViewTesting";
import { text } from "./testing";

const fake: FakeHost = vi.hoisted(() => ({ mock: false, progress: null, unsubscribe: null, subscription: null, backend: {} }));
vi.mock("../backend", async (importOriginal) => (await import("./rootViewTesting")).backendStandIn(await importOriginal<object>(), fake));
// The detail view pulls in the terminal widget, which these tests never open.
vi.mock("./SiloDetail", async () => (await import("./rootViewTesting")).siloDetailStandIn());
useRootViewTesting(fake, (await import("./RootView")).RootView);

describe("polling timers", () => {
  it("start with an immediate call and repeat at 5 and 10 seconds", async () => {
    await mount();
    expect([calls("runtimeFacts"), calls("listSilos"), calls("siloImagesStatus"), calls("redTeamStatus"), calls("listRuntimes")]).toEqual([
      1, 1, 1, 1, 1,
    ]);
    await advance(4_999);
    expect(calls("listSilos")).toBe(1);
    await advance(1);
    expect([calls("runtimeFacts"), calls("listSilos"), calls("siloImagesStatus"), calls("redTeamStatus"), calls("listRuntimes")]).toEqual([
      2, 2, 2, 1, 2,
    ]);
    await advance(5_000);
    expect([calls("listSilos"), calls("redTeamStatus")]).toEqual([3, 2]);
    expect(calls("diagnostics")).toBe(1);
  });

  it("nothing but the diagnostics and the subscription before a runtime choice", async () => {
    window.localStorage.clear();
    await mount();
    await advance(10_000);
    expect(calls("diagnostics")).toBe(1);
    expect(fake.progress).not.toBeNull();
    for (const name of ["runtimeFacts", "listSilos", "siloImagesStatus", "redTeamStatus", "listRuntimes"]) expect(calls(name)).toBe(0);
    expect(host.querySelector(".first-run-choice")).not.toBeNull();
    expect(pill()).toBeNull();

    act(() => button("LocalWSL2 runtime on this Windows host")!.click());
    await advance(0);
    expect(window.localStorage.getItem("quarnvale.runtimeChoice")).toBe("local");
    expect([calls("listRuntimes"), calls("runtimeFacts"), calls("listSilos")]).toEqual([1, 1, 1]);
  });

  it("data, image and red-team polling stop while the runtime is not installed and resume at once", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(facts({ setupState: "not_installed", runtimeConnected: false }));
    await mount();
    const before = [calls("listSilos"), calls("siloImagesStatus"), calls("redTeamStatus")];
    await advance(20_000);
    expect([calls("listSilos"), calls("siloImagesStatus"), calls("redTeamStatus")]).toEqual(before);
    expect(calls("runtimeFacts")).toBe(5);
    expect(pill()).toBe("Not installed");

    fake.backend.runtimeFacts.mockResolvedValue(facts());
    await advance(5_000);
    expect([calls("listSilos"), calls("siloImagesStatus"), calls("redTeamStatus")]).toEqual(before.map((n) => n + 1));
  });

  it("drops a facts answer that arrives after the facts timer stopped", async () => {
    const late = deferred<RuntimeFactsReply>();
    fake.backend.runtimeFacts.mockReturnValueOnce(late.promise);
    fake.backend.listRuntimes.mockResolvedValueOnce([]).mockResolvedValue([runtime("rt-1", true)]);
    await mount();
    expect(calls("runtimeFacts")).toBe(1);
    // The next list names an active remote runtime: the local timers stop.
    await advance(15_000);
    expect(calls("runtimeFacts")).toBe(2);
    late.resolve(facts({ tokenConfigured: false }));
    await advance(0);
    expect(banners().some((t) => t.startsWith("Operator token needed."))).toBe(false);
    // Data polling goes on against the remote runtime.
    expect(calls("listSilos")).toBeGreaterThanOrEqual(3);
  });

  it("mock mode never reads runtime facts", async () => {
    fake.mock = true;
    await mount();
    await advance(10_000);
    expect(calls("runtimeFacts")).toBe(0);
    expect(calls("listSilos")).toBe(3);
    expect(host.querySelector(".mock-toggle")).not.toBeNull();
  });
});

describe("refreshData", () => {
  it("drops ticks and Refresh presses while a refresh is in flight", async () => {
    fake.mock = true;
    const slow = deferred<unknown[]>();
    fake.backend.listSilos.mockReturnValueOnce(slow.promise);
    await mount();
    expect(calls("listSilos")).toBe(1);
    await advance(5_000);
    act(() => button("↻ Refresh")!.click());
    await advance(0);
    expect(calls("listSilos")).toBe(1);
    expect(host.querySelector("header .spin")).toBeNull();
    expect(host.textContent).toContain("Loading silos…");
    slow.resolve([silo("alpha")]);
    await advance(0);
    expect(host.textContent).not.toContain("Loading silos…");
    act(() => button("↻ Refresh")!.click());
    await advance(0);
    expect(calls("listSilos")).toBe(2);
  });

  it("a manual refresh spins the Refresh symbol until it ends", async () => {
    fake.mock = true;
    await mount();
    const slow = deferred<unknown[]>();
    fake.backend.listSilos.mockReturnValueOnce(slow.promise);
    act(() => button("↻ Refresh")!.click());
    await advance(0);
    expect(host.querySelector("header .spin")).not.toBeNull();
    expect(button("↻ Refresh")!.disabled).toBe(true);
    slow.resolve([]);
    await advance(0);
    expect(host.querySelector("header .spin")).toBeNull();
  });

  it.each([
    ["mismatch wins over missing", "operator-token-missing operator-token-mismatch", ["Token mismatch."], "Connected"],
    ["missing shows nothing", "policy: operator-token-missing", [], "Connected"],
    ["any other failure is offline", "workspace bridge is unavailable", ["Quarnvale backend unavailable."], "Offline"],
  ])("token markers: %s", async (_name, message, leads, pillText) => {
    fake.mock = true;
    await mount();
    expect(stat("Pending approvals")).toBe("2");
    fake.backend.listNetworkRequests.mockRejectedValue(new Error(message));
    await advance(5_000);
    expect(banners().map((t) => t.split(".")[0] + ".")).toEqual(leads);
    expect(pill()).toBe(pillText);
    // The silo list stays; the policy lists are emptied unless the backend is just unreachable.
    expect(stat("Total silos")).toBe("2");
    expect(stat("Pending approvals")).toBe(pillText === "Offline" ? "2" : "0");
    if (pillText === "Offline") expect(banners()[0]).toContain(message);
  });

  it.each([
    ["rejected", "policy service refused the request: operator-token-mismatch", ["Token mismatch."]],
    ["missing", "operator-token-missing: no operator token is stored", []],
  ])("a %s token at start-up keeps the silo and image lists that loaded", async (_name, message, leads) => {
    fake.backend.listImages.mockResolvedValue([{ id: "pi-agent", name: "Pi coding agent", description: "", agent: "pi", variables: [] }]);
    fake.backend.listNetworkRequests.mockRejectedValue(new Error(message));
    fake.backend.listNetworkAudit.mockRejectedValue(new Error(message));
    await mount();
    expect(calls("listNetworkRequests")).toBeGreaterThanOrEqual(1);
    expect(host.textContent).not.toContain("No silos on this host yet");
    expect([...host.querySelectorAll(".silo-card h3")].map((e) => e.textContent)).toEqual(["alpha", "beta"]);
    expect(host.querySelector(".silo-card dd")?.textContent).toBe("Pi coding agent");
    expect([stat("Total silos"), stat("Pending approvals")]).toEqual(["2", "0"]);
    expect(banners().map((t) => t.split(".")[0] + ".")).toEqual(leads);
  });

  // A mock page with one paired runtime whose pair test has just passed: its notice shows.
  async function afterAPairTest() {
    fake.mock = true;
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", false)]);
    await mount();
    act(() => button("Test pairing")!.click());
    await advance(0);
    expect(banners()).toEqual(["Pairing to name-a verified."]);
  }

  it("after an offline spell a good refresh clears the error but keeps the notice", async () => {
    await afterAPairTest();
    fake.backend.listSilos.mockRejectedValueOnce(new Error("bridge down"));
    await advance(5_000);
    expect(pill()).toBe("Offline");
    expect(banners()).toEqual([
      "Quarnvale backend unavailable. bridge down Retrying every 5 seconds — actions are disabled while offline.",
      "Pairing to name-a verified.",
    ]);
    // A refresh by hand, before the notice's time is up.
    act(() => (host.querySelector("button[aria-label=Refresh]") as HTMLButtonElement).click());
    await advance(0);
    expect(pill()).toBe("Connected");
    expect(banners()).toEqual(["Pairing to name-a verified."]);
  });

  it("a success notice stays through the polls until the operator closes it or an action replaces it", async () => {
    await afterAPairTest();
    await advance(60_000);
    expect(calls("listSilos")).toBeGreaterThanOrEqual(12);
    expect(banners()).toEqual(["Pairing to name-a verified."]);
    act(() => (host.querySelector(".banner.ok .banner-dismiss") as HTMLButtonElement).click());
    await advance(0);
    expect(banners()).toEqual([]);

    act(() => button("Test pairing")!.click());
    await advance(0);
    fake.backend.setActiveRuntime.mockRejectedValueOnce(new Error("the gateway a.lan:18090 is not reachable"));
    act(() => button("Select")!.click());
    await advance(0);
    expect(banners()).toEqual(["the gateway a.lan:18090 is not reachable"]);
  });

  it("a failed action stays shown through the next refreshes", async () => {
    fake.mock = true;
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", false)]);
    fake.backend.pairTest.mockRejectedValue(new Error("gateway a.lan:18090 refused the device certificate"));
    await mount();
    act(() => button("Test pairing")!.click());
    await advance(10_000);
    expect(calls("listSilos")).toBeGreaterThanOrEqual(3);
    expect(banners()).toEqual(["gateway a.lan:18090 refused the device certificate"]);
  });

  it("leaves out the policy lists while the token is needed", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(facts({ tokenConfigured: false }));
    await mount();
    const policyCalls = calls("listNetworkRequests");
    await advance(10_000);
    expect(calls("listSilos")).toBeGreaterThanOrEqual(3);
    expect(calls("listNetworkRequests")).toBe(policyCalls);
    expect(calls("listNetworkAudit")).toBe(policyCalls);
    expect(stat("Pending approvals")).toBe("0");
    expect(banners().some((t) => t.startsWith("Operator token needed."))).toBe(true);
  });
});

describe("remote runtimes", () => {
  it("keeps only the automatic pair test of the runtime that is still active", async () => {
    fake.mock = true;
    const first = deferred<{ ok: boolean }>();
    const second = deferred<{ ok: boolean }>();
    fake.backend.pairTest.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    fake.backend.listRuntimes.mockResolvedValueOnce([runtime("a", true), runtime("b", false)]);
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", false), runtime("b", true)]);
    await mount();
    expect(pill()).toBe("Connecting");
    await advance(5_000);
    expect(fake.backend.pairTest.mock.calls).toEqual([["a"], ["b"]]);
    first.resolve({ ok: false });
    await advance(0);
    expect(pill()).toBe("Connecting");
    second.resolve({ ok: true });
    await advance(0);
    expect(pill()).toBe("Connected");
    await advance(10_000);
    expect(calls("pairTest")).toBe(2);
    // Back to the first runtime: the answer dropped earlier must not show as its state.
    fake.backend.pairTest.mockReturnValueOnce(new Promise(() => undefined));
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", true), runtime("b", false)]);
    await advance(5_000);
    expect(calls("pairTest")).toBe(3);
    expect(pill()).toBe("Connecting");
  });

  it("with the choice remote and nothing paired, opens the pairing dialog once", async () => {
    fake.mock = true;
    window.localStorage.setItem("quarnvale.runtimeChoice", "remote");
    await mount();
    expect(host.querySelector(".dialog h2")?.textContent).toBe("Pair a remote runtime");
    act(() => button("Cancel")!.click());
    await advance(10_000);
    expect(host.querySelector(".dialog")).toBeNull();
  });

  it("with the choice remote selects the first paired runtime, and not again after switching back", async () => {
    fake.mock = true;
    window.localStorage.setItem("quarnvale.runtimeChoice", "remote");
    const list = [runtime("a", false), runtime("b", false)];
    fake.backend.listRuntimes.mockResolvedValue(list);
    fake.backend.setActiveRuntime.mockImplementation(async (target: string) => {
      fake.backend.listRuntimes.mockResolvedValue(list.map((r) => ({ ...r, active: target === `remote:${r.id}` })));
    });
    await mount();
    expect(fake.backend.setActiveRuntime.mock.calls).toEqual([["remote:a"]]);
    expect(banners()).toContain("Now targeting the remote runtime.");
    act(() => button("Select")!.click());
    await advance(0);
    expect(fake.backend.setActiveRuntime.mock.calls).toEqual([["remote:a"], ["local"]]);
    await advance(10_000);
    expect(calls("setActiveRuntime")).toBe(2);
  });
});

describe("selected silo", () => {
  it("a refresh that no longer lists it shows the list, and a later one that lists it again brings the detail back", async () => {
    fake.mock = true;
    await mount();
    act(() => (host.querySelector(".silo-card") as HTMLElement).click());
    await advance(0);
    expect(host.querySelector(".detail-stub")?.textContent).toBe("alpha");
    fake.backend.listSilos.mockResolvedValueOnce([silo("beta")]);
    await advance(5_000);
    expect(host.querySelector(".detail-stub")).toBeNull();
    expect([...host.querySelectorAll(".silo-card h3")].map((e) => e.textContent)).toEqual(["beta"]);
    await advance(5_000);
    expect(host.querySelector(".detail-stub")?.textContent).toBe("alpha");
  });
});

describe("image progress", () => {
  it("keeps the latest event per image and re-reads status once on done, also for a remote target", async () => {
    fake.mock = true;
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", true)]);
    await mount();
    const [status, redTeam] = [calls("siloImagesStatus"), calls("redTeamStatus")];
    const event = (over: Partial<ImageProgressEvent>): ImageProgressEvent => ({ name: "pi", phase: "download", done: false, ...over });
    act(() => fake.progress!(event({ received: 1, total: 8 })));
    await advance(0);
    expect([calls("siloImagesStatus"), calls("redTeamStatus")]).toEqual([status, redTeam]);
    act(() => fake.progress!(event({ phase: "load", done: true })));
    await advance(0);
    expect([calls("siloImagesStatus"), calls("redTeamStatus")]).toEqual([status + 1, redTeam + 1]);
  });

  it("unsubscribes when the page goes away, also before the subscription arrived", async () => {
    const arrived = deferred<() => void>();
    fake.subscription = arrived.promise;
    await mount();
    act(() => render(null, host));
    const unsubscribe = vi.fn();
    arrived.resolve(unsubscribe);
    await advance(0);
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });
});

describe("new silo", () => {
  async function openAndCreate(id: string) {
    act(() => button("+ New silo")!.click());
    await advance(0);
    const field = host.querySelector<HTMLInputElement>('.dialog input[placeholder="e.g. research-agent"]')!;
    act(() => {
      field.value = id;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => button("Create silo")!.click());
    await advance(0);
  }

  beforeEach(() => {
    fake.backend.siloImagesStatus.mockResolvedValue([imageStatus({ state: "present" })]);
  });

  it("a create that fails after its dialog was closed shows its failure in the error banner", async () => {
    const answer = deferred<unknown>();
    fake.backend.createSilo = vi.fn(() => answer.promise);
    await mount();
    await openAndCreate("beta");
    act(() => (host.querySelector('.dialog button[aria-label="Close"]') as HTMLButtonElement).click());
    await advance(0);
    expect(host.querySelector(".dialog")).toBeNull();
    answer.reject(new Error("silo beta already exists"));
    await advance(0);
    expect(banners()).toContain("silo beta already exists");
  });

  // The job table is the desktop's, whichever runtime the job ran against.
  it.each([
    ["local", "succeeds", { state: "succeeded", summary: "silo beta created" }],
    ["local", "fails", { state: "failed", error: "image pi-agent is not loaded" }],
    ["remote", "succeeds", { state: "succeeded", summary: "silo beta created" }],
    ["remote", "fails", { state: "failed", error: "service rejected request: workspace already exists" }],
  ])("on the %s runtime a queued create keeps its dialog busy until its job %s", async (target, outcome, end) => {
    fake.backend.createSilo = vi.fn(async () => "job-7");
    fake.backend.listSilos.mockResolvedValue([silo("alpha")]);
    if (target === "remote") fake.backend.listRuntimes.mockResolvedValue([runtime("rt-1", true)]);
    await mount();
    // Started from the detail view of another silo.
    act(() => (host.querySelector(".silo-card") as HTMLElement).click());
    await advance(0);
    expect(host.querySelector(".detail-stub")?.textContent).toBe("alpha");
    await openAndCreate("beta");
    const dialogError = () => host.querySelector(".dialog .dialog-error")?.textContent ?? null;
    expect(button("Creating…")).toBeTruthy();
    expect(banners()).toEqual([]);

    const job = { id: "job-7", kind: "siloCreate", subject: "beta", startedAt: "2026-01-01T00:00:00Z" };
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [{ ...job, state: "running" }] }));
    await advance(5_000);
    expect(button("Creating…")).toBeTruthy();
    expect(banners().join()).not.toContain("created");
    fake.backend.listSilos.mockResolvedValue([silo("alpha"), silo("beta")]);
    const statusReads = fake.backend.siloImagesStatus.mock.calls.length;
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [{ ...job, ...end }] }));
    await advance(5_000);
    if (outcome === "succeeds") {
      expect(host.querySelector(".dialog")).toBeNull();
      expect(banners()).toContain("Silo beta created.");
      expect(host.querySelector(".detail-stub")?.textContent).toBe("beta");
      expect(fake.backend.siloImagesStatus.mock.calls.length).toBeGreaterThan(statusReads);
    } else {
      expect(dialogError()).toContain((end as { error: string }).error);
      expect(host.querySelector<HTMLInputElement>('.dialog input[placeholder="e.g. research-agent"]')!.value).toBe("beta");
      expect(button("Create silo")).toBeTruthy();
      // Only the jobs banner tells of the failed job; no notice or error banner does.
      expect(banners().filter((b) => !b.startsWith("Creating silo beta"))).toEqual([]);
      expect(host.querySelector(".detail-stub")?.textContent).toBe("alpha");
    }
  });

  it("a queued create whose dialog was closed reports how its job ended in the banners", async () => {
    fake.backend.createSilo = vi.fn(async () => "job-7");
    await mount();
    await openAndCreate("beta");
    act(() => (host.querySelector('.dialog button[aria-label="Close"]') as HTMLButtonElement).click());
    await advance(0);
    expect(host.querySelector(".dialog")).toBeNull();
    const job = { id: "job-7", kind: "siloCreate", subject: "beta", startedAt: "2026-01-01T00:00:00Z" };
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [{ ...job, state: "failed", error: "silo beta already exists" }] }));
    await advance(5_000);
    expect(banners()).toContain("silo beta already exists");
    expect(host.querySelector(".dialog")).toBeNull();
  });
});

describe("jobs while a remote runtime is the target", () => {
  const job = (over: Record<string, unknown>) => ({
    id: "job-3",
    kind: "siloStart",
    subject: "alpha",
    state: "running",
    startedAt: "2026-01-01T00:00:00Z",
    ...over,
  });
  const jobRows = () => [...host.querySelectorAll(".banner.jobs .job")].map((r) => r.textContent);
  const stub = (action: string) => {
    act(() => [...host.querySelectorAll<HTMLButtonElement>(".stub-action")].find((b) => b.textContent === `stub ${action}`)!.click());
    return advance(0);
  };
  // What the follow reads say of the local runtime must change nothing the page shows of it.
  const localNews = { tokenConfigured: false, wslPresent: false, runtimeConnected: false, setupState: "not_installed" };

  beforeEach(async () => {
    // The local facts are read once before the runtime list names the remote runtime.
    fake.backend.listRuntimes.mockResolvedValueOnce([]).mockResolvedValue([runtime("rt-1", true)]);
    fake.backend.startSilo = vi.fn(async () => undefined);
    fake.backend.stopSilo = vi.fn(async () => undefined);
    await mount();
    await advance(5_000);
    act(() => (host.querySelector(".silo-card") as HTMLElement).click());
    await advance(0);
  });

  it.each([
    ["a failed start", "start", "siloStart", { state: "failed", error: "service rejected request: no image" }, "Started alpha.", ["Starting silo alpha service rejected request: no image"]],
    ["a failed stop", "stop", "siloStop", { state: "failed", error: "service unavailable: gateway down" }, "Stopped alpha.", ["Stopping silo alpha service unavailable: gateway down"]],
    ["a start that succeeded", "start", "siloStart", { state: "succeeded", summary: "silo alpha started" }, "Started alpha.", []],
  ])("%s reaches the jobs banner; the job list is read only until the job has ended", async (_name, action, kind, end, notice, rows) => {
    await advance(10_000);
    const idle = calls("runtimeFacts");
    await advance(10_000);
    expect(calls("runtimeFacts")).toBe(idle);

    fake.backend.runtimeFacts.mockResolvedValue(facts({ ...localNews, jobs: [job({ kind })] }));
    await stub(action);
    expect(calls("runtimeFacts")).toBe(idle + 1);
    expect(banners()).toContain(notice);
    expect(jobRows()).toEqual([`↻${kind === "siloStart" ? "Starting" : "Stopping"} silo alpha`]);

    fake.backend.runtimeFacts.mockResolvedValue(facts({ ...localNews, jobs: [job({ kind, ...end })] }));
    await advance(5_000);
    expect(jobRows()).toEqual(rows);
    expect(banners()).toContain(notice);
    const ended = calls("runtimeFacts");
    await advance(20_000);
    expect(calls("runtimeFacts")).toBe(ended);

    expect(button("Token: reveal")).toBeDefined();
    expect(pill()).toBe("Connected");
    expect(banners().some((t) => /^(Operator token needed|Quarnvale runtime offline)/.test(t))).toBe(false);
  });

  it("a job queued while an older read is under way is still followed", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [job({})] }));
    await stub("start");
    const slow = deferred<RuntimeFactsReply>();
    fake.backend.runtimeFacts.mockReturnValueOnce(slow.promise);
    await advance(5_000);
    // The stop is queued after that read began: its answer cannot list the stop job.
    await stub("stop");
    slow.resolve(facts({ jobs: [job({ state: "failed", error: "no image" })] }));
    await advance(0);
    expect(jobRows()).toEqual(["Starting silo alpha no image"]);
    const stopped = job({ id: "job-4", kind: "siloStop", state: "failed", error: "gateway down" });
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [stopped, job({ state: "failed", error: "no image" })] }));
    await advance(5_000);
    expect(jobRows()).toEqual(["Stopping silo alpha gateway down", "Starting silo alpha no image"]);
  });
});

describe("offline", () => {
  it.each([
    ["local runtime", [], true],
    ["remote runtime, whose banner promises nothing", [runtime("a", true)], false],
  ])("with the %s as target the offline banner's disabled actions are disabled", async (_name, runtimes, disabled) => {
    fake.mock = true;
    fake.backend.listRuntimes.mockResolvedValue(runtimes);
    fake.backend.siloImagesStatus.mockResolvedValue([imageStatus({ state: "missing" })]);
    await mount();
    fake.backend.listSilos.mockRejectedValue(new Error("bridge down"));
    await advance(5_000);
    expect(banners()[0]).toMatch(disabled ? /^Quarnvale backend unavailable/ : /^Remote runtime degraded/);
    expect([button("+ New silo")!.disabled, button("Download")?.disabled ?? disabled]).toEqual([disabled, disabled]);
    fake.backend.listSilos.mockResolvedValue([silo("alpha")]);
    await advance(5_000);
    expect(button("+ New silo")!.disabled).toBe(false);
  });
});

describe("a silo list that could not be read", () => {
  const bridgeDown = "workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)";
  const offlineFacts = facts({ bridgeReachable: false, policyReachable: false, runtimeConnected: false });
  const area = () => text(host.querySelector(".empty-card"));
  const cards = () => [...host.querySelectorAll(".silo-card h3")].map((e) => e.textContent);
  const counts = () => [stat("Total silos"), stat("Running now"), stat("Pending approvals")];

  it("shows the error, never an empty list, while no list was read", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(offlineFacts);
    fake.backend.listSilos.mockRejectedValue(new Error(bridgeDown));
    await mount();
    expect(area()).toBe(`The silo list could not be read. ${bridgeDown}`);
    expect(host.textContent).not.toContain("No silos on this host yet");
    expect(counts()).toEqual(["—", "—", "—"]);
    expect(pill()).toBe("Runtime offline");
  });

  it("a read that waits on a runtime the facts call offline says so instead of loading", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(offlineFacts);
    const slow = deferred<unknown[]>();
    fake.backend.listSilos.mockReturnValueOnce(slow.promise);
    await mount();
    expect(area()).toBe("Silos not read yet: the local runtime is offline.");
    slow.reject(new Error(bridgeDown));
    await advance(0);
    expect(area()).toBe(`The silo list could not be read. ${bridgeDown}`);
  });

  it("keeps the list last read beside the error, and drops the error with the next good read", async () => {
    await mount();
    expect(cards()).toEqual(["alpha", "beta"]);
    fake.backend.listSilos.mockRejectedValueOnce(new Error(bridgeDown));
    await advance(5_000);
    expect(cards()).toEqual(["alpha", "beta"]);
    expect(counts()).toEqual(["2", "2", "2"]);
    expect(text(host.querySelector(".list-stale"))).toBe(
      `Showing the silo list read at ${new Date(Date.now() - 5_000).toLocaleTimeString()} — reading it again failed: ${bridgeDown}`,
    );
    await advance(5_000);
    expect(host.querySelector(".list-stale")).toBeNull();
  });

  it("after a switch the former target's list is not shown as the new one's", async () => {
    fake.mock = true;
    const list = [runtime("rt-1", false)];
    fake.backend.listRuntimes.mockResolvedValue(list);
    fake.backend.setActiveRuntime.mockImplementation(async () => {
      fake.backend.listRuntimes.mockResolvedValue([runtime("rt-1", true)]);
      fake.backend.listSilos.mockRejectedValue(new Error("gateway rt-1.lan:18090 is unreachable"));
    });
    await mount();
    expect(cards()).toEqual(["alpha", "beta"]);
    act(() => button("Select")!.click());
    await advance(0);
    expect(cards()).toEqual([]);
    expect(area()).toBe("The silo list could not be read. gateway rt-1.lan:18090 is unreachable");
  });
});

describe("the local runtime while a remote one is the target", () => {
  // At a start on a remote target: the runtime list names it before the diagnostics arrive (the
  // facts timer never starts), or before the timer's first facts answer does (which is dropped).
  it.each([
    ["the diagnostics", "diagnostics"],
    ["the first facts answer", "facts"],
  ])("the local facts are held once also when the remote target is known before %s", async (_name, late) => {
    const diagnostics = deferred<typeof windows>();
    const firstFacts = deferred<RuntimeFactsReply>();
    const offline = facts({ runtimeConnected: false, bridgeReachable: false, wslState: "stopped" });
    if (late === "diagnostics") fake.backend.diagnostics.mockReturnValue(diagnostics.promise);
    else fake.backend.runtimeFacts.mockReturnValueOnce(firstFacts.promise);
    fake.backend.runtimeFacts.mockResolvedValue(offline);
    const list = deferred<unknown[]>();
    fake.backend.listRuntimes.mockReturnValueOnce(list.promise).mockResolvedValue([runtime("rt-1", true)]);
    await mount();
    list.resolve([runtime("rt-1", true)]);
    await advance(0);
    diagnostics.resolve(windows);
    firstFacts.resolve(offline);
    await advance(0);
    const local = host.querySelector('[aria-label="Local runtime"]');
    expect(text(local)).toBe("LocalWSL2 runtime on this host (stopped)OfflineSelectStart runtime");
    expect(button("Token: reveal")).toBeDefined();
    const read = calls("runtimeFacts");
    await advance(20_000);
    expect(calls("runtimeFacts")).toBe(read);
  });

  it("a local job's row says it is on the local runtime, and a failure retried with success is gone", async () => {
    fake.backend.listRuntimes.mockResolvedValueOnce([]).mockResolvedValue([runtime("rt-1", true)]);
    const job = (id: string, over: { state: string } & Record<string, unknown>) => ({
      id,
      kind: "siloCreate",
      subject: "alpha",
      key: "silo-create:alpha",
      startedAt: "2026-01-01T00:00:00Z",
      ...over,
    });
    fake.backend.runtimeFacts.mockResolvedValue(
      facts({
        jobs: [
          job("job-4", { runtime: "remote:rt-1", state: "failed", error: "gateway down" }),
          job("job-3", { runtime: "local", state: "succeeded" }),
          job("job-2", { runtime: "local", state: "failed", error: "image-missing:pi" }),
          job("job-1", { kind: "siloStop", key: "silo-stop:beta", subject: "beta", runtime: "local", state: "failed", error: "busy" }),
        ],
      }),
    );
    await mount();
    await advance(5_000);
    expect([...host.querySelectorAll(".banner.jobs .job")].map((r) => r.textContent)).toEqual([
      "Creating silo alpha gateway down",
      "Stopping silo beta(on the local runtime) busy",
    ]);
  });
});

describe("a closed job row", () => {
  const failedStart = (id: string) => ({
    id,
    kind: "runtimeStart",
    key: "runtime-start",
    runtime: "local",
    state: "failed",
    stage: "waiting for the in-distro bridge",
    error: "the workspace bridge did not come up after the WSL start (is the in-distro bridge service enabled?)",
    startedAt: "2026-01-01T00:00:00Z",
  });
  const jobRows = () => [...host.querySelectorAll(".banner.jobs .job")].map((r) => r.textContent);

  it("stays closed through later reads; the next start's failure shows again", async () => {
    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [failedStart("job-1")] }));
    await mount();
    await advance(0);
    expect(jobRows()).toEqual([`Starting the WSL2 runtime ${failedStart("job-1").error}`]);
    act(() => (host.querySelector(".banner.jobs .banner-dismiss") as HTMLButtonElement).click());
    await advance(10_000);
    expect(jobRows()).toEqual([]);

    fake.backend.runtimeFacts.mockResolvedValue(facts({ jobs: [failedStart("job-2"), failedStart("job-1")] }));
    await advance(5_000);
    expect(jobRows()).toEqual([`Starting the WSL2 runtime ${failedStart("job-2").error}`]);
  });
});
