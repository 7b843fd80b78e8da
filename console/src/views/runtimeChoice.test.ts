import { afterEach, describe, expect, it, vi } from "vitest";
import type { RuntimeEntry } from "../backend";
import { runtimeOfflineText } from "./Banners";
import { derive, type DeriveInput } from "./derived";
import {
  RUNTIME_CHOICE_KEY,
  localRuntimeOption,
  readRuntimeChoice,
  remoteConnectionState,
  remoteRuntimeOption,
  writeRuntimeChoice,
} from "./runtimeChoice";
import { runtimeFacts as facts, windowsDiagnostics as windows } from "./fixtures";

const entry = (id: string, active = false): RuntimeEntry => ({
  id,
  address: `${id}.lan:18090`,
  name: `name-${id}`,
  fingerprint: "a".repeat(32),
  active,
  paired_at: "2026-12-01T00:00:00Z",
});

afterEach(() => window.localStorage.clear());

describe("stored runtime choice", () => {
  it.each([
    ["local", "local"],
    ["remote", "remote"],
    ["Remote", null],
    ["LOCAL", null],
    [" local", null],
    ["", null],
  ])("stored %j reads as %j", (stored, expected) => {
    window.localStorage.setItem(RUNTIME_CHOICE_KEY, stored);
    expect(readRuntimeChoice()).toBe(expected);
  });

  it("no key, or storage that throws, means no choice", () => {
    expect(readRuntimeChoice()).toBeNull();
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readRuntimeChoice()).toBeNull();
  });

  it("a refused write is ignored", () => {
    writeRuntimeChoice("remote");
    expect(window.localStorage.getItem(RUNTIME_CHOICE_KEY)).toBe("remote");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => writeRuntimeChoice("local")).not.toThrow();
  });
});

describe("remote connection state", () => {
  it.each([
    [{}, false, "connecting"],
    [{ x: false }, false, "error"],
    [{ x: false }, true, "error"],
    [{ x: true }, false, "connected"],
    [{ x: true }, true, "degraded"],
    [{ y: true }, false, "connecting"],
  ])("results %j, offline %s", (results, offline, expected) => {
    expect(remoteConnectionState({ id: "x" }, results, offline)).toBe(expected);
  });
});


describe("local runtime option", () => {
  const base: DeriveInput = { mock: false, diagnostics: windows, facts: facts(), runtimes: [], choice: "local", offline: false };
  const cases: [string, Partial<DeriveInput>, [string, string, string, boolean]][] = [
    ["no WSL", { facts: facts({ wslPresent: false }) }, ["WSL2 not found on this host", "Not available", "policy", false]],
    [
      "not installed",
      { facts: facts({ setupState: "not_installed", runtimeConnected: false }) },
      ["Quarnvale runtime not installed on this host", "Not available", "policy", false],
    ],
    ["install failed", { facts: facts({ setupState: "failed" }) }, ["Last install attempt failed", "Not available", "policy", false]],
    ["facts unread", { facts: null }, ["WSL2 runtime on this host", "Checking…", "policy", false]],
    ["connected", {}, ["WSL2 runtime on this host", "Ready", "ready", false]],
    [
      "stopped and installed",
      { facts: facts({ runtimeConnected: false, wslState: "stopped" }) },
      ["WSL2 runtime on this host (stopped)", "Offline", "offline", true],
    ],
    [
      "stopped, setup state unknown",
      { facts: facts({ runtimeConnected: false, wslState: "stopped", setupState: undefined }) },
      ["WSL2 runtime on this host (stopped)", "Offline", "offline", false],
    ],
    ["browser, online", { diagnostics: null }, ["Local runtime on this host", "Ready", "ready", false]],
    ["browser, offline", { diagnostics: null, offline: true }, ["Local runtime on this host (stopped)", "Offline", "offline", false]],
  ];
  it.each(cases)("%s", (_name, over, [detail, stateLabel, stateClass, startable]) => {
    const input = { ...base, ...over };
    const option = localRuntimeOption(derive(input), input.facts !== null, input.offline, false);
    expect(option).toMatchObject({ title: "Local", detail, stateLabel, stateClass, startable, active: true });
  });

  // The box and the runtime-offline banner read one state of the distro.
  it.each([
    ["running", "distro running, services not reachable", "WSL reports the distro as running but the runtime services are not reachable."],
    ["stopping", "stopping", "The WSL2 distro is stopped or stopping — the runtime is recovering."],
    ["stopped", "stopped", "The WSL2 distro is stopped."],
    [undefined, "stopped", "The WSL2 distro is stopped."],
  ])("an unreachable runtime whose distro WSL reports %j", (wslState, state, banner) => {
    const d = derive({ ...base, facts: facts({ runtimeConnected: false, wslState }) });
    expect(d.runtimeOffline).toBe(true);
    expect(localRuntimeOption(d, true, false, false).detail).toBe(`WSL2 runtime on this host (${state})`);
    expect(runtimeOfflineText(d.distro)).toBe(banner);
  });

  it("is not active while a remote runtime is", () => {
    const input = { ...base, runtimes: [entry("a", true)] };
    expect(localRuntimeOption(derive(input), true, false, true)).toMatchObject({ active: false, starting: true });
  });
});

describe("remote runtime option", () => {
  it.each([
    [null, "Pair a gateway on a Linux machine", "Not paired"],
    [[], "Pair a gateway on a Linux machine", "Not paired"],
    [[entry("a")], "1 paired gateway", "Not selected"],
    [[entry("a"), entry("b")], "2 paired gateways", "Not selected"],
  ])("without an active runtime: %j", (runtimes, detail, stateLabel) => {
    expect(remoteRuntimeOption(null, "connecting", false, runtimes)).toEqual({
      title: "Remote",
      detail,
      stateLabel,
      stateClass: "policy",
      active: false,
    });
  });

  it.each([
    ["connecting", false, "Connecting", "warning busy"],
    ["connected", false, "Connected", "ready"],
    ["degraded", false, "Degraded", "warning"],
    ["error", false, "Pairing error", "offline"],
    ["connected", true, "Switching…", "busy"],
  ] as const)("with the active runtime %s, switching %s", (state, switching, stateLabel, stateClass) => {
    const active = entry("a", true);
    expect(remoteRuntimeOption(active, state, switching, [active])).toEqual({
      title: "Remote",
      detail: "name-a · a.lan:18090",
      stateLabel,
      stateClass,
      active: true,
    });
  });
});
