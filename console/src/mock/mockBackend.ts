// In-memory stand-in for the desktop, used in a plain browser or with ?mock.
// Every answer is a copy, every operation waits a short delay, and most fail
// while the offline switch is on.
import { knownImageNames } from "../backend/format";
import type {
  AuditEvent,
  ConsoleBackend,
  Diagnostics,
  Image,
  ImageProgressEvent,
  ImageStatus,
  NewSiloInput,
  NetworkRequest,
  PairTestResult,
  PairingInput,
  PendingRequest,
  RedTeamStatus,
  RuntimeEntry,
  RuntimeFactsReply,
  SetupStatus,
  Silo,
} from "../backend/types";

export const MOCK_OFFLINE_MESSAGE = "Workspace service unavailable (mock offline mode)";
export const MOCK_OPERATOR_TOKEN = "fake-console-secret-a7c2e9f4b8d3a1e6";
const RED_TEAM_RUN_MS = 2_500;

const SECOND = 1_000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const GIB = 1_073_741_824;

// Sample destinations; none of them is a real service.
const DEST_A = "git.codeforge.example";
const DEST_B = "pypi.packages.example";
const DEST_C = "api.corvid-ai.example";
const DEST_D = "registry.modules.example";
const START_URL = "https://docs.quarnvale.example/start";

export type ProgressListener = (event: ImageProgressEvent) => void;

export interface MockOptions {
  /** Clock in milliseconds since the epoch; Date.now by default. */
  now?: () => number;
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function catalogue(): Image[] {
  const secret = (prefix: string, service: string) => ({
    name: `${prefix}_API_KEY`,
    label: `${service} API key`,
    kind: "secret",
    placeholder: `${prefix.toLowerCase()}-…`,
  });
  return [
    {
      id: "pi-agent",
      name: "Pi coding agent",
      description: "Pi terminal coding agent with Chromium desktop",
      agent: "pi",
      variables: [
        { name: "QUARNVALE_START_URL", label: "Start URL", kind: "text", placeholder: "https://example.com" },
        secret("CORVID", "Corvid"),
        secret("LUMEN", "Lumen"),
        secret("TESSEL", "Tessel"),
        secret("HALYARD", "Halyard"),
      ],
    },
  ];
}

export class MockBackend implements ConsoleBackend {
  offline = false;
  private nextPort = 6085;
  private nextId = 1;
  private runtimes: RuntimeEntry[];
  private activeTarget = "local";
  private silos: Silo[];
  private pending: PendingRequest[];
  private audit: AuditEvent[];
  private images: Image[];
  private imageStatus: ImageStatus[];
  private redTeam: RedTeamStatus = { state: "not_run", finished_at: null, detail: null };
  private redTeamTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<ProgressListener>();
  private readonly now: () => number;

  constructor(options: MockOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    const load = this.now();
    const at = (offset: number) => new Date(load + offset).toISOString();
    this.images = catalogue();
    const firstSecret = this.images[0].variables.find((v) => v.kind === "secret")!.name;

    this.runtimes = [
      {
        id: "mock-rt-1",
        address: "10.0.0.5:18090",
        name: "build-server",
        fingerprint: "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6",
        active: false,
        paired_at: at(-3 * DAY),
      },
    ];

    const silo = (
      id: string,
      status: string,
      viewer: number,
      terminal: number,
      created: number,
      updated: number,
      extra: Partial<Silo>,
    ): Silo => ({
      id,
      status,
      egress_policy: "deny",
      image_id: "pi-agent",
      variables: { QUARNVALE_START_URL: START_URL },
      profile_dir: `/var/lib/quarnvale/${id}/browser-profile`,
      work_dir: `/var/lib/quarnvale/${id}/workdir`,
      viewer_port: viewer,
      terminal_port: terminal,
      container: `quarnvale-${id}`,
      created_at: at(created),
      updated_at: at(updated),
      agent_status: null,
      agent_status_at: null,
      ...extra,
    });
    this.silos = [
      silo("research-pi", "running", 6081, 6113, -2 * DAY, -HOUR, {}),
      silo("pi-work", "stopped", 6082, 6114, -5 * DAY, -DAY, {
        secret_status: { [firstSecret]: { configured: true } },
      }),
      silo("pi-live", "running", 6084, 6116, -DAY, -MINUTE, {
        secret_status: { [firstSecret]: { configured: true } },
        agent_status: "working",
        agent_status_at: Math.floor(load / 1000),
      }),
    ];

    const req = (workspace_id: string, destination: string): NetworkRequest => ({
      workspace_id,
      destination,
      port: 443,
      protocol: "https",
    });
    const pend = (request_id: string, request: NetworkRequest, created: number): PendingRequest => ({
      request_id,
      request,
      status: "pending",
      created_at: at(created),
      decision: null,
      expires_at: null,
    });
    this.pending = [
      pend("mock-req-1", req("research-pi", DEST_A), -5 * MINUTE),
      pend("mock-req-2", req("research-pi", DEST_A), -2 * MINUTE),
      pend("mock-req-3", req("research-pi", DEST_B), -MINUTE),
      pend("mock-req-4", req("pi-work", DEST_C), -45 * SECOND),
    ];
    const decided = (
      time: number,
      request_id: string,
      request: NetworkRequest,
      decision: string,
      expires: number | null,
    ): AuditEvent => ({
      time: at(time),
      action: "decision",
      request_id,
      request,
      decision,
      expires_at: expires === null ? null : at(expires),
    });
    this.audit = [
      decided(-2 * DAY, "mock-req-0", req("research-pi", "example.com"), "allow", null),
      decided(-DAY, "mock-req-a", req("pi-work", DEST_C), "allow", DAY),
      decided(-3 * DAY, "mock-req-b", req("pi-work", DEST_D), "deny", null),
    ];

    this.imageStatus = knownImageNames.map((name) => ({
      name,
      image: `localhost/quarnvale-${name}:phase20`,
      size_bytes: 1.9 * GIB,
      state: "missing",
      image_version: "images-1",
      details: { pi: "0.85.1", browser: "131.0.6778", node: "22.11.0" },
      variables: copy(this.images[0].variables),
    }));
  }

  // ---- plumbing -------------------------------------------------------

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  /** Waits the delay, then refuses while offline when the operation checks it. */
  private async step(ms: number, offlineCheck: boolean): Promise<void> {
    await this.wait(ms);
    if (offlineCheck && this.offline) throw new Error(MOCK_OFFLINE_MESSAGE);
  }

  private silo(id: string): Silo {
    const found = this.silos.find((s) => s.id === id);
    if (!found) throw new Error(`silo ${id} not found`);
    return found;
  }

  private runtime(id: string): RuntimeEntry {
    const found = this.runtimes.find((r) => r.id === id);
    if (!found) throw new Error(`runtime ${id} not found`);
    return found;
  }

  private takePending(requestId: string): PendingRequest {
    const index = this.pending.findIndex((p) => p.request_id === requestId && p.status === "pending");
    if (index < 0) throw new Error(`Approval request ${requestId} is no longer pending`);
    return this.pending.splice(index, 1)[0];
  }

  private decide(request: PendingRequest, decision: "allow" | "deny", durationSeconds = 0): void {
    const time = this.now();
    this.audit.push({
      time: new Date(time).toISOString(),
      action: "decision",
      request_id: request.request_id,
      request: copy(request.request),
      decision,
      expires_at: durationSeconds > 0 ? new Date(time + durationSeconds * 1000).toISOString() : null,
    });
  }

  private setStatus(id: string, status: string): void {
    const s = this.silo(id);
    s.status = status;
    s.updated_at = this.iso();
  }

  addProgressListener(listener: ProgressListener): () => void {
    // Wrap so that one handler registered twice still counts twice.
    const entry: ProgressListener = (e) => listener(e);
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  private emit(event: ImageProgressEvent): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(copy(event));
      } catch (err) {
        console.warn("image progress listener failed", err);
      }
    }
  }

  private startRedTeamRun(): void {
    if (this.redTeamTimer !== null) clearTimeout(this.redTeamTimer);
    this.redTeam.state = "running";
    this.redTeamTimer = setTimeout(() => {
      this.redTeamTimer = null;
      this.redTeam.state = "passed";
      this.redTeam.finished_at = this.iso();
    }, RED_TEAM_RUN_MS);
  }

  // ---- operations -----------------------------------------------------

  async diagnostics(): Promise<Diagnostics> {
    await this.step(120, false);
    return {
      osName: "browser",
      osVersion: "mock",
      appVersion: "0.1.0 (mock)",
      webview2Available: false,
      runtimeSupported: true,
      localRuntimeAvailable: !this.offline,
      installationStatus: "ok",
    };
  }

  async listSilos(): Promise<Silo[]> {
    await this.step(250, true);
    return copy(this.silos);
  }

  async listImages(): Promise<Image[]> {
    await this.step(120, true);
    return copy(this.images);
  }

  async createSilo(input: NewSiloInput): Promise<Silo> {
    await this.step(600, true);
    const image = this.images.find((i) => i.id === input.image_id);
    if (!image) throw new Error(`Unknown image ${input.image_id}`);
    let id = input.id;
    if (id === "") id = `mock-silo-${this.nextId++}`;
    if (this.silos.some((s) => s.id === id)) throw new Error(`Silo ${id} already exists`);
    const viewer = this.nextPort++;
    const now = this.iso();
    const silo: Silo = {
      id,
      status: "stopped",
      egress_policy: input.egress_policy,
      image_id: image.id,
      secret_status: Object.fromEntries(Object.keys(input.secrets ?? {}).map((n) => [n, { configured: true }])),
      profile_dir: `/var/lib/quarnvale/${id}/browser-profile`,
      work_dir: `/var/lib/quarnvale/${id}/workdir`,
      viewer_port: viewer,
      terminal_port: image.agent ? this.nextPort + 31 : 0,
      container: `quarnvale-${id}`,
      created_at: now,
      updated_at: now,
      agent_status: null,
      agent_status_at: null,
    };
    if (input.variables && Object.keys(input.variables).length > 0) silo.variables = { ...input.variables };
    this.silos.push(silo);
    return copy(silo);
  }

  async startSilo(id: string): Promise<void> {
    await this.step(800, true);
    this.setStatus(id, "running");
  }

  async stopSilo(id: string): Promise<void> {
    await this.step(800, true);
    this.setStatus(id, "stopped");
  }

  async restartSilo(id: string): Promise<void> {
    await this.step(1600, true);
    this.setStatus(id, "running");
  }

  async recoverSilo(id: string): Promise<void> {
    await this.step(1000, true);
    this.setStatus(id, "stopped");
  }

  async destroySilo(id: string): Promise<void> {
    await this.step(700, true);
    this.silo(id);
    this.silos = this.silos.filter((s) => s.id !== id);
    this.pending = this.pending.filter((p) => p.request.workspace_id !== id);
    this.audit = this.audit.filter((a) => a.request.workspace_id !== id);
  }

  async listNetworkRequests(): Promise<PendingRequest[]> {
    await this.step(200, true);
    return copy(this.pending);
  }

  async listNetworkAudit(): Promise<AuditEvent[]> {
    await this.step(200, true);
    return copy(this.audit);
  }

  async approveRequest(requestId: string, durationSeconds: number): Promise<void> {
    await this.step(350, true);
    this.decide(this.takePending(requestId), "allow", durationSeconds);
  }

  async allowPermanentRequest(requestId: string): Promise<void> {
    await this.step(350, true);
    this.decide(this.takePending(requestId), "allow");
  }

  async denyRequest(requestId: string): Promise<void> {
    await this.step(350, true);
    this.decide(this.takePending(requestId), "deny");
  }

  async clearSiloRequests(id: string): Promise<void> {
    await this.step(400, true);
    const mine = this.pending.filter((p) => p.request.workspace_id === id);
    this.pending = this.pending.filter((p) => p.request.workspace_id !== id);
    for (const p of mine) this.decide(p, "deny");
  }

  async replaceSiloSecret(id: string, name: string, _value: string): Promise<void> {
    await this.step(400, true);
    const s = this.silo(id);
    if (s.status === "running") throw new Error("stop silo before changing secrets");
    s.secret_status = { ...(s.secret_status ?? {}), [name]: { configured: true } };
    s.updated_at = this.iso();
  }

  async clearSiloSecret(id: string, name: string): Promise<void> {
    await this.step(400, true);
    const s = this.silo(id);
    if (s.status === "running") throw new Error("stop silo before changing secrets");
    if (s.secret_status) {
      const next = { ...s.secret_status };
      delete next[name];
      s.secret_status = next;
    }
    s.updated_at = this.iso();
  }

  async terminalWsUrl(_id: string): Promise<string> {
    await this.step(120, true);
    throw new Error("Terminal is not available in mock mode");
  }

  async runtimeFacts(): Promise<RuntimeFactsReply> {
    await this.step(120, false);
    const up = !this.offline;
    return {
      wslPresent: true,
      wslState: up ? "running" : "stopped",
      bridgeReachable: up,
      policyReachable: up,
      runtimeConnected: up,
      tokenConfigured: true,
    };
  }

  async saveOperatorToken(_token: string): Promise<void> {
    await this.step(120, false);
  }

  async ensureRuntime(): Promise<void> {
    await this.step(120, false);
    this.offline = false;
  }

  async setupStatus(): Promise<SetupStatus> {
    await this.step(120, false);
    return { state: { installed: { bundleVersion: "1.0.1", distro: "quarnvale-ubuntu" } }, enginePresent: true };
  }

  async setupUninstall(): Promise<string> {
    throw new Error("The mock backend (browser mode) does not uninstall the Windows WSL2 runtime.");
  }

  async setupFetchToken(): Promise<string> {
    throw new Error("The mock backend (browser mode) has no Windows WSL2 runtime token.");
  }

  async refetchOperatorToken(): Promise<void> {
    await this.step(120, false);
  }

  async revealOperatorToken(): Promise<string> {
    await this.step(120, false);
    return MOCK_OPERATOR_TOKEN;
  }

  async siloImagesStatus(): Promise<ImageStatus[]> {
    await this.step(120, true);
    return copy(this.imageStatus);
  }

  async siloImagesDownload(names: string[]): Promise<void> {
    await this.step(80, true);
    const wanted = names.includes("*") ? [...knownImageNames] : names.filter((n) => knownImageNames.includes(n));
    let loaded = 0;
    for (const name of wanted) {
      const status = this.imageStatus.find((s) => s.name === name)!;
      if (status.state === "present") {
        this.emit({ name, phase: "load", done: true, error: null });
        continue;
      }
      status.state = "downloading";
      const total = status.size_bytes;
      for (let n = 1; n <= 8; n++) {
        await this.wait(120);
        this.emit({ name, phase: "download", received: Math.round((total * n) / 8), total, done: false, error: null });
      }
      await this.wait(150);
      this.emit({ name, phase: "verify", done: false, error: null });
      await this.wait(150);
      this.emit({ name, phase: "load", done: false, error: null });
      await this.wait(150);
      status.state = "present";
      loaded++;
      this.emit({ name, phase: "load", done: true, error: null });
    }
    if (loaded > 0 && this.redTeam.state === "not_run") this.startRedTeamRun();
  }

  siloImagesDownloadLatest(): Promise<void> {
    return this.siloImagesDownload(["*"]);
  }

  async redTeamStatus(): Promise<RedTeamStatus> {
    await this.step(80, true);
    return copy(this.redTeam);
  }

  async redTeamRun(): Promise<void> {
    await this.step(80, true);
    this.startRedTeamRun();
  }

  async listRuntimes(): Promise<RuntimeEntry[]> {
    await this.step(120, true);
    return this.runtimes.map((r) => ({ ...copy(r), active: this.activeTarget === `remote:${r.id}` }));
  }

  async addRemoteRuntime(input: PairingInput): Promise<RuntimeEntry> {
    await this.step(600, true);
    if (this.runtimes.some((r) => r.address === input.address)) {
      throw new Error(`runtime ${input.address} is already paired`);
    }
    // The counter is shared with silo ids; skip ids the sample runtime holds.
    let id = `mock-rt-${this.nextId++}`;
    while (this.runtimes.some((r) => r.id === id)) id = `mock-rt-${this.nextId++}`;
    const colon = input.address.indexOf(":");
    const entry: RuntimeEntry = {
      id,
      address: input.address,
      name: `remote-${colon < 0 ? input.address : input.address.slice(0, colon)}`,
      fingerprint: input.fingerprint,
      active: false,
      paired_at: this.iso(),
    };
    this.runtimes.push(entry);
    return copy(entry);
  }

  async removeRemoteRuntime(id: string): Promise<void> {
    await this.step(300, true);
    this.runtime(id);
    this.runtimes = this.runtimes.filter((r) => r.id !== id);
    if (this.activeTarget === `remote:${id}`) this.activeTarget = "local";
  }

  async setActiveRuntime(target: string): Promise<void> {
    await this.step(200, true);
    if (target !== "local") this.runtime(target.slice(7));
    this.activeTarget = target;
  }

  async pairTest(id: string): Promise<PairTestResult> {
    await this.step(400, true);
    this.runtime(id);
    return { ok: true };
  }
}

let instance: MockBackend | null = null;

/** The page's one mock, made on first use. */
export function mockBackend(): MockBackend {
  if (!instance) instance = new MockBackend();
  return instance;
}

/** The footer's offline toggle reads and writes this. */
export const mockOfflineSwitch = {
  get offline(): boolean {
    return mockBackend().offline;
  },
  set offline(value: boolean) {
    mockBackend().offline = value;
  },
};
