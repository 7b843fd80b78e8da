import { describe, expect, it } from "vitest";
import type { JobSnapshot, RuntimeEntry } from "../backend";
import { derive, followsRemoteJobs, type DeriveInput, type Derived } from "./derived";
import { runtimeFacts as facts, windowsDiagnostics as windows } from "./fixtures";

const remote = (active: boolean): RuntimeEntry => ({
  id: "rt-1",
  address: "10.0.0.5:18090",
  name: "build-server",
  fingerprint: "a".repeat(32),
  active,
  paired_at: "2026-12-01T00:00:00Z",
});

const base: DeriveInput = { mock: false, diagnostics: windows, facts: facts(), runtimes: [], choice: "local", offline: false };

describe("derived flags", () => {
  const cases: [string, Partial<DeriveInput>, Partial<Derived>][] = [
    ["connected local runtime", {}, { windowsFlow: true, dataEnabled: true, skipPolicyLists: false, localConnected: true }],
    ["mock mode never reads facts", { mock: true }, { windowsFlow: false, factsUnread: false, noWsl: false }],
    ["diagnostics unread", { diagnostics: null }, { windowsFlow: false, factsUnread: false, dataEnabled: true }],
    ["browser diagnostics", { diagnostics: { ...windows, osName: "browser" } }, { windowsFlow: false }],
    ["facts unread skip the policy lists", { facts: null }, { factsUnread: true, skipPolicyLists: true, localConnected: false }],
    ["no WSL disables data", { facts: facts({ wslPresent: false }) }, { noWsl: true, runtimeOffline: false, dataEnabled: false }],
    ["runtime offline", { facts: facts({ runtimeConnected: false }) }, { runtimeOffline: true, tokenNeeded: false, dataEnabled: true }],
    ["token needed", { facts: facts({ tokenConfigured: false }) }, { tokenNeeded: true, skipPolicyLists: true }],
    ["not installed", { facts: facts({ setupState: "not_installed" }) }, { setupState: "not_installed", dataEnabled: false }],
    ["install failed", { facts: facts({ setupState: "failed" }) }, { setupState: "failed", dataEnabled: false }],
    ["no setup state from the mock-like facts", { facts: facts({ setupState: undefined }) }, { setupState: null, dataEnabled: true }],
    ["no choice stored", { choice: null }, { dataEnabled: false }],
    ["inactive remote entry", { runtimes: [remote(false)] }, { remoteActive: false, activeRemote: null }],
    [
      "active remote needs only a stored choice",
      { runtimes: [remote(true)], facts: facts({ wslPresent: false, setupState: "not_installed" }) },
      { remoteActive: true, dataEnabled: true, factsUnread: false },
    ],
    ["active remote with facts unread", { runtimes: [remote(true)], facts: null }, { factsUnread: false, skipPolicyLists: false }],
    [
      "a missing local token neither asks for a token nor hides a remote runtime's lists",
      { runtimes: [remote(true)], facts: facts({ tokenConfigured: false }) },
      { tokenNeeded: false, skipPolicyLists: false },
    ],
    [
      "a stopped local runtime is not reported while a remote one is the target",
      { runtimes: [remote(true)], facts: facts({ runtimeConnected: false }) },
      { runtimeOffline: false, dataEnabled: true },
    ],
    ["outside windows the offline flag decides local connected", { diagnostics: null, offline: true }, { localConnected: false }],
  ];
  it.each(cases)("%s", (_name, over, expected) => {
    expect(derive({ ...base, ...over })).toMatchObject(expected);
  });

  it("the first active entry of the list is the active remote", () => {
    const second = { ...remote(true), id: "rt-2" };
    expect(derive({ ...base, runtimes: [remote(false), second, { ...second, id: "rt-3" }] }).activeRemote?.id).toBe("rt-2");
  });
});

describe("following jobs while a remote runtime is the target", () => {
  const job = (state: JobSnapshot["state"]): JobSnapshot => ({ id: `job-${state}`, kind: "siloStart", state, startedAt: "" });
  const ended = [job("succeeded"), job("failed"), job("cancelled")];
  const cases: [string, Partial<DeriveInput>, boolean, JobSnapshot[] | null, boolean, boolean][] = [
    ["a queued job not read yet", { runtimes: [remote(true)] }, true, [], true, true],
    ["a queued job in the list", { runtimes: [remote(true)] }, true, [...ended, job("queued")], false, true],
    ["a running job in the list", { runtimes: [remote(true)] }, true, [job("running")], false, true],
    ["every job ended", { runtimes: [remote(true)] }, true, ended, false, false],
    ["no list read", { runtimes: [remote(true)] }, true, null, false, false],
    ["the local runtime has its own facts timer", {}, true, [job("running")], true, false],
    ["mock mode reads no facts", { runtimes: [remote(true)], mock: true }, true, [job("running")], true, false],
    ["no choice stored", { runtimes: [remote(true)], choice: null }, false, [job("running")], true, false],
  ];
  it.each(cases)("%s", (_name, over, stored, jobs, awaited, follows) => {
    expect(followsRemoteJobs(derive({ ...base, ...over }), stored, jobs, awaited)).toBe(follows);
  });
});
