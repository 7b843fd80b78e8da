import { describe, expect, it } from "vitest";
import { ConsoleApi } from "./api";
import { errorText } from "./errors";
import type { ConsoleBackend } from "./types";

type Call = { cmd: string; args: Record<string, unknown> };

function recorder(answer: unknown = null) {
  const calls: Call[] = [];
  const api = new ConsoleApi(async (cmd, args) => {
    calls.push({ cmd, args });
    return answer;
  });
  return { api, calls };
}

describe("ConsoleApi command mapping", () => {
  const newSilo = { id: "", egress_policy: "allow", image_id: "pi-agent", variables: { A: "1" }, secrets: {} };
  const cases: Array<[string, (b: ConsoleBackend) => Promise<unknown>, string, Record<string, unknown>]> = [
    ["diagnostics", (b) => b.diagnostics(), "diagnostics", {}],
    ["listSilos", (b) => b.listSilos(), "list_silos", {}],
    ["listImages", (b) => b.listImages(), "list_images", {}],
    [
      "createSilo without destinations",
      (b) => b.createSilo(newSilo),
      "create_silo",
      { id: "", egressPolicy: "allow", imageId: "pi-agent", variables: { A: "1" }, secrets: {}, allowedDestinations: [] },
    ],
    [
      "createSilo with destinations",
      (b) => b.createSilo({ ...newSilo, id: "x", allowed_destinations: ["a.example:443"] }),
      "create_silo",
      { id: "x", egressPolicy: "allow", imageId: "pi-agent", variables: { A: "1" }, secrets: {}, allowedDestinations: ["a.example:443"] },
    ],
    ["startSilo", (b) => b.startSilo("s1"), "start_silo", { id: "s1" }],
    ["stopSilo", (b) => b.stopSilo("s1"), "stop_silo", { id: "s1" }],
    ["restartSilo", (b) => b.restartSilo("s1"), "restart_silo", { id: "s1" }],
    ["recoverSilo", (b) => b.recoverSilo("s1"), "recover_silo", { id: "s1" }],
    ["destroySilo", (b) => b.destroySilo("s1"), "destroy_silo", { id: "s1" }],
    ["listNetworkRequests", (b) => b.listNetworkRequests(), "list_network_requests", {}],
    ["listNetworkAudit", (b) => b.listNetworkAudit(), "list_network_audit", {}],
    ["approveRequest", (b) => b.approveRequest("r1", 600), "approve_request", { requestId: "r1", durationSeconds: 600 }],
    ["approveRequest once", (b) => b.approveRequest("r1", 0), "approve_request", { requestId: "r1", durationSeconds: 0 }],
    ["allowPermanentRequest", (b) => b.allowPermanentRequest("r1"), "approve_request_permanent", { requestId: "r1" }],
    ["denyRequest", (b) => b.denyRequest("r1"), "deny_request", { requestId: "r1" }],
    ["clearSiloRequests", (b) => b.clearSiloRequests("s1"), "clear_silo_requests", { id: "s1" }],
    ["replaceSiloSecret", (b) => b.replaceSiloSecret("s1", "K", "v"), "replace_silo_secret", { id: "s1", name: "K", value: "v" }],
    ["clearSiloSecret", (b) => b.clearSiloSecret("s1", "K"), "clear_silo_secret", { id: "s1", name: "K" }],
    ["terminalWsUrl", (b) => b.terminalWsUrl("s1"), "terminal_ws_url", { id: "s1" }],
    ["runtimeFacts", (b) => b.runtimeFacts(), "runtime_facts", {}],
    ["saveOperatorToken", (b) => b.saveOperatorToken("tok"), "save_operator_token", { token: "tok" }],
    ["ensureRuntime", (b) => b.ensureRuntime(), "ensure_runtime", {}],
    ["setupStatus", (b) => b.setupStatus(), "setup_status", {}],
    ["setupUninstall", (b) => b.setupUninstall(), "setup_uninstall", {}],
    ["setupFetchToken", (b) => b.setupFetchToken(), "setup_fetch_token", {}],
    ["refetchOperatorToken", (b) => b.refetchOperatorToken(), "refetch_operator_token", {}],
    ["revealOperatorToken", (b) => b.revealOperatorToken(), "reveal_operator_token", {}],
    ["siloImagesStatus", (b) => b.siloImagesStatus(), "silo_images_status", {}],
    ["siloImagesDownload", (b) => b.siloImagesDownload(["*"]), "silo_images_download", { names: ["*"] }],
    ["siloImagesDownloadLatest", (b) => b.siloImagesDownloadLatest(), "silo_images_download_latest", {}],
    ["redTeamStatus", (b) => b.redTeamStatus(), "red_team_status", {}],
    ["redTeamRun", (b) => b.redTeamRun(), "red_team_run", {}],
    ["listRuntimes", (b) => b.listRuntimes(), "list_runtimes", {}],
    [
      "addRemoteRuntime",
      (b) => b.addRemoteRuntime({ address: "gw:1", fingerprint: "ab", code: "X" }),
      "add_remote_runtime",
      { address: "gw:1", fingerprint: "ab", code: "X" },
    ],
    ["removeRemoteRuntime", (b) => b.removeRemoteRuntime("rt"), "remove_remote_runtime", { id: "rt" }],
    ["setActiveRuntime", (b) => b.setActiveRuntime("remote:rt"), "set_active_runtime", { target: "remote:rt" }],
    ["pairTest", (b) => b.pairTest("rt"), "pair_test", { id: "rt" }],
  ];

  it.each(cases)("%s", async (_name, run, cmd, args) => {
    const { api, calls } = recorder({ runtime: {} });
    await run(api);
    expect(calls).toEqual([{ cmd, args }]);
  });
});

describe("ConsoleApi answers", () => {
  it("silo verbs drop the job id the command answers", async () => {
    const { api } = recorder("job-4");
    await expect(api.startSilo("s")).resolves.toBeUndefined();
    await expect(api.destroySilo("s")).resolves.toBeUndefined();
  });

  it("createSilo passes the job id through unchanged", async () => {
    const { api } = recorder("job-9");
    await expect(api.createSilo({ id: "", egress_policy: "deny", image_id: "pi-agent", variables: {}, secrets: {} })).resolves.toBe("job-9");
  });

  it("addRemoteRuntime answers the runtime member", async () => {
    const runtime = { id: "rt", address: "gw:1", name: "gw", fingerprint: "f", active: false, paired_at: "t" };
    const { api } = recorder({ runtime });
    await expect(api.addRemoteRuntime({ address: "gw:1", fingerprint: "f", code: "c" })).resolves.toEqual(runtime);
  });

  it.each([null, undefined])("setupStatus substitutes the not-installed status for %s", async (answer) => {
    const { api } = recorder(answer);
    await expect(api.setupStatus()).resolves.toEqual({ state: { notInstalled: null }, enginePresent: true });
  });

  it.each<[unknown, string]>([
    ["service unavailable: bridge down", "service unavailable: bridge down"],
    [new Error("boom"), "boom"],
    [{ code: 3 }, '{"code":3}'],
  ])("rethrows %j as an error with the text", async (rejection, text) => {
    const api = new ConsoleApi(() => Promise.reject(rejection));
    const err = await api.listSilos().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
  });
});

describe("errorText", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each<[unknown, string]>([
    [new Error("message"), "message"],
    ["plain text", "plain text"],
    [{ a: 1 }, '{"a":1}'],
    [42, "42"],
    [null, "null"],
    [cyclic, "Request failed"],
    [undefined, "Request failed"],
  ])("%s", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
