// Records as the commands answer them. Runtime-service records keep their
// snake_case keys; the desktop's own records (facts, jobs, diagnostics) are camelCase.

export interface NetworkRequest {
  workspace_id: string;
  destination: string;
  port: number;
  protocol: string;
}

export interface SecretState {
  configured: boolean;
}

export interface Silo {
  id: string;
  status: string;
  egress_policy: string;
  image_id: string;
  variables?: Record<string, string>;
  secret_names?: string[];
  /** Filled only by the mock backend; see configuredSecretNames. */
  secret_status?: Record<string, SecretState>;
  profile_dir?: string;
  config_dir?: string;
  work_dir?: string;
  viewer_port: number;
  terminal_port: number;
  container?: string;
  created_at: string;
  updated_at: string;
  agent_status?: string | null;
  agent_status_at?: number | null;
}

export type VariableKind = "text" | "secret";

export interface ImageVariable {
  name: string;
  label: string;
  kind: VariableKind | string;
  placeholder?: string | null;
}

export interface Image {
  id: string;
  name: string;
  description: string;
  agent: string | null;
  variables: ImageVariable[];
}

export interface PendingRequest {
  request_id: string;
  request: NetworkRequest;
  status: string;
  created_at: string;
  decision?: string | null;
  expires_at?: string | null;
}

export interface AuditEvent {
  time: string;
  action: string;
  request_id: string;
  request: NetworkRequest;
  decision: string;
  expires_at?: string | null;
}

export interface RedTeamStatus {
  state: "not_run" | "running" | "passed" | "failed" | string;
  finished_at?: string | null;
  detail?: string | null;
}

export interface RuntimeEntry {
  id: string;
  address: string;
  name: string;
  fingerprint: string;
  active: boolean;
  paired_at: string;
}

export interface AddRuntimeResult {
  runtime: RuntimeEntry;
}

export interface PairTestResult {
  ok: boolean;
}

export type ImageState = "present" | "downloading" | "error" | "missing";

export interface ImageStatus {
  name: string;
  image: string;
  size_bytes: number;
  state: ImageState | string;
  progress?: { received: number; total: number };
  image_version?: string;
  details?: Record<string, string>;
  variables?: ImageVariable[];
}

export type ImagePhase = "download" | "verify" | "load";

export interface ImageProgressEvent {
  name: string;
  phase: ImagePhase | string;
  received?: number;
  total?: number;
  done: boolean;
  error?: string | null;
}

export interface Diagnostics {
  osName: string;
  osVersion: string;
  appVersion: string;
  webview2Available: boolean;
  runtimeSupported: boolean;
  localRuntimeAvailable: boolean;
  installationStatus: "ok" | "mismatch" | "missing" | string;
}

export type JobKind =
  | "runtimeStart"
  | "siloCreate"
  | "siloStart"
  | "siloStop"
  | "siloRestart"
  | "siloRecover"
  | "siloDestroy"
  | "imageDownload"
  | "setupUninstall";

export type JobState = "queued" | "running" | "succeeded" | "failed" | "cancelled";

export interface JobSnapshot {
  id: string;
  kind: JobKind | string;
  subject?: string;
  state: JobState | string;
  stage?: string;
  progress?: number;
  error?: string;
  summary?: string;
  startedAt: string;
  /** The job's key ("silo-start:alpha"); a later job with the same key and runtime is a retry of it. */
  key?: string;
  /** The runtime target it runs against ("local", "remote:<id>"); absent for a job of no runtime. */
  runtime?: string;
}

export type WslState = "running" | "stopped" | "stopping" | "unknown";

export interface RuntimeFacts {
  wslPresent: boolean;
  wslState: WslState | string;
  bridgeReachable: boolean;
  policyReachable: boolean;
  runtimeConnected: boolean;
  tokenConfigured: boolean;
  /** "installed", "failed" or "not_installed"; the mock leaves it out. */
  setupState?: string;
}

export interface RuntimeFactsReply extends RuntimeFacts {
  /** Newest first; the mock leaves it out. */
  jobs?: JobSnapshot[];
}

export type InstallState =
  | "notInstalled"
  | { notInstalled: null }
  | { installed: { bundleVersion: string; distro: string } }
  | { failed: string };

export interface SetupStatus {
  state: InstallState;
  enginePresent: boolean;
}

/** What the new-silo dialog hands to createSilo. */
export interface NewSiloInput {
  /** Empty asks the runtime to choose the id. */
  id: string;
  egress_policy: "allow" | "deny" | string;
  image_id: string;
  variables: Record<string, string>;
  secrets: Record<string, string>;
  allowed_destinations?: string[];
}

/**
 * The desktop answers the id of the create job (a text); the mock answers the
 * new silo. Callers must handle both.
 */
export type CreateSiloAnswer = Silo | string;

/** What the pairing dialog hands to addRemoteRuntime. */
export interface PairingInput {
  address: string;
  fingerprint: string;
  code: string;
}

/** The 36 operations that both the desktop backend and the mock offer. */
export interface ConsoleBackend {
  diagnostics(): Promise<Diagnostics>;
  listSilos(): Promise<Silo[]>;
  listImages(): Promise<Image[]>;
  createSilo(input: NewSiloInput): Promise<CreateSiloAnswer>;
  startSilo(id: string): Promise<void>;
  stopSilo(id: string): Promise<void>;
  restartSilo(id: string): Promise<void>;
  recoverSilo(id: string): Promise<void>;
  destroySilo(id: string): Promise<void>;
  listNetworkRequests(): Promise<PendingRequest[]>;
  listNetworkAudit(): Promise<AuditEvent[]>;
  approveRequest(requestId: string, durationSeconds: number): Promise<void>;
  allowPermanentRequest(requestId: string): Promise<void>;
  denyRequest(requestId: string): Promise<void>;
  clearSiloRequests(id: string): Promise<void>;
  replaceSiloSecret(id: string, name: string, value: string): Promise<void>;
  clearSiloSecret(id: string, name: string): Promise<void>;
  terminalWsUrl(id: string): Promise<string>;
  runtimeFacts(): Promise<RuntimeFactsReply>;
  saveOperatorToken(token: string): Promise<void>;
  ensureRuntime(): Promise<void>;
  setupStatus(): Promise<SetupStatus>;
  setupUninstall(): Promise<string>;
  setupFetchToken(): Promise<string>;
  refetchOperatorToken(): Promise<void>;
  revealOperatorToken(): Promise<string>;
  siloImagesStatus(): Promise<ImageStatus[]>;
  siloImagesDownload(names: string[]): Promise<void>;
  siloImagesDownloadLatest(): Promise<void>;
  redTeamStatus(): Promise<RedTeamStatus>;
  redTeamRun(): Promise<void>;
  listRuntimes(): Promise<RuntimeEntry[]>;
  addRemoteRuntime(input: PairingInput): Promise<RuntimeEntry>;
  removeRemoteRuntime(id: string): Promise<void>;
  setActiveRuntime(target: string): Promise<void>;
  pairTest(id: string): Promise<PairTestResult>;
}
