// The root view's test harness, shared by its test files: a backend that each test scripts call by
// call, a stand-in for the detail view (which would pull in the terminal widget), the page host,
// and a clock moved in small steps. vi.mock is hoisted per file, so each file declares the
// stand-ins itself and hands them over:
//
//   const fake: FakeHost = vi.hoisted(() => ({ mock: false, progress: null, unsubscribe: null, subscription: null, backend: {} }));
//   vi.mock("../backend", async (real) => (await import("./rootViewTesting")).backendStandIn(await real(), fake));
//   vi.mock("./SiloDetail", async () => (await import("./rootViewTesting")).siloDetailStandIn());
//   useRootViewTesting(fake, (await import("./RootView")).RootView);
import { render, type ComponentType } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, vi } from "vitest";
import { runtimeFacts as facts, windowsDiagnostics as windows } from "./fixtures";

export interface FakeHost {
  mock: boolean;
  progress: null | ((event: unknown) => void);
  unsubscribe: null | (() => void);
  subscription: null | Promise<() => void>;
  backend: Record<string, ReturnType<typeof vi.fn>>;
}

/** The backend module with the page's backend, mock switch and progress events answered by `fake`. */
export function backendStandIn<T extends object>(real: T, fake: FakeHost) {
  return {
    ...real,
    consoleBackend: new Proxy({}, { get: (_t, name: string) => fake.backend[name] }),
    useMockBackend: () => fake.mock,
    onImageProgress: (handler: (event: unknown) => void) => {
      fake.progress = handler;
      return fake.subscription ?? Promise.resolve(fake.unsubscribe ?? (() => undefined));
    },
    invoke: vi.fn(async () => null),
    mockOfflineSwitch: { offline: false },
  };
}

/** A detail view that names the silo it is shown for and offers its life-cycle actions and Destroy. */
export async function siloDetailStandIn() {
  const { h, Fragment } = await import("preact");
  type Props = { silo: { id: string }; onAction: (action: string) => void; onAskDestroy: () => void };
  return {
    SiloDetail: ({ silo, onAction, onAskDestroy }: Props) =>
      h(
        Fragment,
        null,
        h("div", { class: "detail-stub" }, silo.id),
        ...["start", "stop"].map((action) => h("button", { class: "stub-action", onClick: () => onAction(action) }, `stub ${action}`)),
        h("button", { class: "stub-action", onClick: onAskDestroy }, "stub destroy"),
      ),
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const silo = (id: string) => ({
  id,
  status: "running",
  egress_policy: "deny",
  image_id: "pi-agent",
  viewer_port: 0,
  terminal_port: 0,
  created_at: "",
  updated_at: "",
});
export const pendingFor = (id: string, n: number) => ({
  request_id: `req-${n}`,
  request: { workspace_id: id, destination: "example.org", port: 443, protocol: "https" },
  status: "pending",
  created_at: "",
});

let fake: FakeHost;
let Root: ComponentType;
export let host: HTMLElement;

function resetBackend() {
  const answer = <T,>(value: T) => vi.fn(async () => value);
  fake.backend = {
    diagnostics: answer(windows),
    runtimeFacts: answer(facts()),
    listSilos: answer([silo("alpha"), silo("beta")]),
    listImages: answer([]),
    listNetworkRequests: answer([pendingFor("alpha", 1), pendingFor("beta", 2)]),
    listNetworkAudit: answer([]),
    siloImagesStatus: answer([]),
    redTeamStatus: answer({ state: "not_run" }),
    listRuntimes: answer([]),
    pairTest: answer({ ok: true }),
    setActiveRuntime: answer(undefined),
  };
}

/** Sets the harness up before, and clears it after, every test of the calling file. */
export function useRootViewTesting(standIn: FakeHost, root: ComponentType): void {
  fake = standIn;
  Root = root;
  beforeEach(() => {
    vi.useFakeTimers();
    resetBackend();
    fake.mock = false;
    fake.progress = null;
    fake.unsubscribe = null;
    fake.subscription = null;
    window.localStorage.clear();
    window.localStorage.setItem("quarnvale.runtimeChoice", "local");
    host = document.createElement("div");
    document.body.append(host);
  });

  afterEach(() => {
    act(() => render(null, host));
    host.remove();
    vi.useRealTimers();
  });
}

/**
 * Moves the clock by `ms` in small steps. Each step is its own act() so that
 * renders and effects run between timer ticks, as they would in a browser.
 */
export async function advance(ms = 0) {
  const step = 50;
  let left = ms;
  do {
    const now = Math.min(step, left);
    left -= now;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(now);
    });
  } while (left > 0);
  // Answers that start further work (a rule that switches, a switch that
  // re-reads) need a few more turns of the microtask queue and of effects.
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

export async function mount() {
  act(() => render(<Root />, host));
  await advance(0);
}

export const calls = (name: string) => fake.backend[name].mock.calls.length;
export const banners = () => [...host.querySelectorAll(".banner")].map((b) => b.textContent ?? "");
export const pill = () => host.querySelector("header .state")?.textContent ?? null;
export const stat = (caption: string) =>
  [...host.querySelectorAll(".stat")].find((s) => s.textContent?.includes(caption))?.querySelector("strong")?.textContent;
export const button = (text: string) =>
  [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
