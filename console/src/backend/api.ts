// The desktop backend: one method per native command, through the host bridge.
import { invoke } from "./bridge";
import { errorText } from "./errors";
import type {
  AddRuntimeResult,
  AuditEvent,
  ConsoleBackend,
  CreateSiloAnswer,
  Diagnostics,
  Image,
  ImageStatus,
  NewSiloInput,
  PairTestResult,
  PairingInput,
  PendingRequest,
  RedTeamStatus,
  RuntimeEntry,
  RuntimeFactsReply,
  SetupStatus,
  Silo,
} from "./types";

export type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export class ConsoleApi implements ConsoleBackend {
  constructor(private readonly invokeFn: InvokeFn = invoke) {}

  private async call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await this.invokeFn(cmd, args)) as T;
    } catch (err) {
      throw new Error(errorText(err));
    }
  }

  private async run(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
    await this.call<unknown>(cmd, args);
  }

  diagnostics(): Promise<Diagnostics> {
    return this.call("diagnostics");
  }
  listSilos(): Promise<Silo[]> {
    return this.call("list_silos");
  }
  listImages(): Promise<Image[]> {
    return this.call("list_images");
  }
  createSilo(input: NewSiloInput): Promise<CreateSiloAnswer> {
    return this.call("create_silo", {
      id: input.id,
      egressPolicy: input.egress_policy,
      imageId: input.image_id,
      variables: input.variables,
      secrets: input.secrets,
      allowedDestinations: input.allowed_destinations ?? [],
    });
  }
  startSilo(id: string): Promise<void> {
    return this.run("start_silo", { id });
  }
  stopSilo(id: string): Promise<void> {
    return this.run("stop_silo", { id });
  }
  restartSilo(id: string): Promise<void> {
    return this.run("restart_silo", { id });
  }
  recoverSilo(id: string): Promise<void> {
    return this.run("recover_silo", { id });
  }
  destroySilo(id: string): Promise<void> {
    return this.run("destroy_silo", { id });
  }
  listNetworkRequests(): Promise<PendingRequest[]> {
    return this.call("list_network_requests");
  }
  listNetworkAudit(): Promise<AuditEvent[]> {
    return this.call("list_network_audit");
  }
  approveRequest(requestId: string, durationSeconds: number): Promise<void> {
    return this.run("approve_request", { requestId, durationSeconds });
  }
  allowPermanentRequest(requestId: string): Promise<void> {
    return this.run("approve_request_permanent", { requestId });
  }
  denyRequest(requestId: string): Promise<void> {
    return this.run("deny_request", { requestId });
  }
  clearSiloRequests(id: string): Promise<void> {
    return this.run("clear_silo_requests", { id });
  }
  replaceSiloSecret(id: string, name: string, value: string): Promise<void> {
    return this.run("replace_silo_secret", { id, name, value });
  }
  clearSiloSecret(id: string, name: string): Promise<void> {
    return this.run("clear_silo_secret", { id, name });
  }
  terminalWsUrl(id: string): Promise<string> {
    return this.call("terminal_ws_url", { id });
  }
  runtimeFacts(): Promise<RuntimeFactsReply> {
    return this.call("runtime_facts");
  }
  saveOperatorToken(token: string): Promise<void> {
    return this.run("save_operator_token", { token });
  }
  ensureRuntime(): Promise<void> {
    return this.run("ensure_runtime");
  }
  async setupStatus(): Promise<SetupStatus> {
    const answer = await this.call<SetupStatus | null | undefined>("setup_status");
    return answer ?? { state: { notInstalled: null }, enginePresent: true };
  }
  setupUninstall(): Promise<string> {
    return this.call("setup_uninstall");
  }
  setupFetchToken(): Promise<string> {
    return this.call("setup_fetch_token");
  }
  refetchOperatorToken(): Promise<void> {
    return this.run("refetch_operator_token");
  }
  revealOperatorToken(): Promise<string> {
    return this.call("reveal_operator_token");
  }
  siloImagesStatus(): Promise<ImageStatus[]> {
    return this.call("silo_images_status");
  }
  siloImagesDownload(names: string[]): Promise<void> {
    return this.run("silo_images_download", { names });
  }
  siloImagesDownloadLatest(): Promise<void> {
    return this.run("silo_images_download_latest");
  }
  redTeamStatus(): Promise<RedTeamStatus> {
    return this.call("red_team_status");
  }
  redTeamRun(): Promise<void> {
    return this.run("red_team_run");
  }
  listRuntimes(): Promise<RuntimeEntry[]> {
    return this.call("list_runtimes");
  }
  async addRemoteRuntime(input: PairingInput): Promise<RuntimeEntry> {
    const answer = await this.call<AddRuntimeResult>("add_remote_runtime", {
      address: input.address,
      fingerprint: input.fingerprint,
      code: input.code,
    });
    return answer.runtime;
  }
  removeRemoteRuntime(id: string): Promise<void> {
    return this.run("remove_remote_runtime", { id });
  }
  setActiveRuntime(target: string): Promise<void> {
    return this.run("set_active_runtime", { target });
  }
  pairTest(id: string): Promise<PairTestResult> {
    return this.call("pair_test", { id });
  }
}
