// Small records for the view tests.
import type {
  AuditEvent,
  Diagnostics,
  Image,
  ImageStatus,
  PendingRequest,
  RuntimeEntry,
  RuntimeFactsReply,
  Silo,
} from "../backend";

export function silo(overrides: Partial<Silo> = {}): Silo {
  return {
    id: "research-pi",
    status: "running",
    egress_policy: "deny",
    image_id: "pi-agent",
    variables: { QUARNVALE_START_URL: "https://example.com/" },
    viewer_port: 6081,
    terminal_port: 6113,
    container: "quarnvale-research-pi",
    work_dir: "/var/lib/quarnvale/research-pi/workdir",
    profile_dir: "/var/lib/quarnvale/research-pi/browser-profile",
    created_at: "2026-01-02T03:04:05.000Z",
    updated_at: "2026-01-03T03:04:05.000Z",
    ...overrides,
  };
}

export const piImage: Image = {
  id: "pi-agent",
  name: "Pi coding agent",
  description: "Pi terminal coding agent with Chromium desktop",
  agent: "pi",
  variables: [
    { name: "QUARNVALE_START_URL", label: "Start URL", kind: "text", placeholder: "https://example.com" },
    { name: "ALPHA_API_KEY", label: "Alpha API key", kind: "secret" },
    { name: "BETA_API_KEY", label: "", kind: "secret" },
  ],
};

export function pendingRequest(id: string, overrides: Partial<PendingRequest["request"]> = {}, createdAt?: string): PendingRequest {
  return {
    request_id: id,
    status: "pending",
    created_at: createdAt ?? "2026-01-03T03:00:00.000Z",
    request: { workspace_id: "research-pi", destination: "code.example.com", port: 443, protocol: "https", ...overrides },
  };
}

export function decision(
  id: string,
  time: string,
  decisionValue: string,
  expiresAt?: string | null,
  action = "decision",
): AuditEvent {
  return {
    time,
    action,
    request_id: id,
    decision: decisionValue,
    expires_at: expiresAt,
    request: { workspace_id: "research-pi", destination: `${id}.example.com`, port: 443, protocol: "https" },
  };
}

export function imageStatus(overrides: Partial<ImageStatus> = {}): ImageStatus {
  return {
    name: "pi",
    image: "localhost/quarnvale-pi:phase20",
    size_bytes: 2040109465.6,
    state: "missing",
    image_version: "images-1",
    details: { pi: "0.85.1", browser: "131.0" },
    variables: piImage.variables,
    ...overrides,
  };
}

/** Diagnostics of a Windows host with a consistent installation. */
export const windowsDiagnostics: Diagnostics = {
  osName: "windows",
  osVersion: "10",
  appVersion: "1",
  webview2Available: true,
  runtimeSupported: true,
  localRuntimeAvailable: true,
  installationStatus: "ok",
};

/** Facts of an installed, connected local runtime with a stored token. */
export function runtimeFacts(overrides: Partial<RuntimeFactsReply> = {}): RuntimeFactsReply {
  return {
    wslPresent: true,
    wslState: "running",
    bridgeReachable: true,
    policyReachable: true,
    runtimeConnected: true,
    tokenConfigured: true,
    setupState: "installed",
    jobs: [],
    ...overrides,
  };
}

export function runtimeEntry(id: string, active = false): RuntimeEntry {
  return {
    id,
    name: `name-${id}`,
    address: `${id}.lan:18090`,
    fingerprint: "a".repeat(32),
    active,
    paired_at: "2026-12-01T00:00:00Z",
  };
}
