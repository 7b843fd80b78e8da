// Pure helpers and input validators shared by the console's screens.
import type { ImageProgressEvent, ImageVariable, RedTeamStatus, Silo } from "./types";

export const knownImageNames: readonly string[] = ["pi"];

const IMAGE_IDS: Record<string, string> = { pi: "pi-agent" };
const IMAGE_NAMES: Record<string, string> = { pi: "Pi coding agent" };

export function imageIdForName(name: string): string | null {
  return Object.prototype.hasOwnProperty.call(IMAGE_IDS, name) ? IMAGE_IDS[name] : null;
}

export function imageDisplayName(name: string): string {
  return Object.prototype.hasOwnProperty.call(IMAGE_NAMES, name) ? IMAGE_NAMES[name] : name;
}

export function formatImageDetails(details: Record<string, string> | null | undefined): string {
  if (!details) return "";
  const entries = Object.entries(details).filter(([, v]) => typeof v === "string" && v !== "");
  if (entries.length === 0) return "";
  const label = (name: string) => (name === "pi" ? name : name.charAt(0).toUpperCase() + name.slice(1));
  const pi = entries.filter(([k]) => k === "pi");
  const rest = entries.filter(([k]) => k !== "pi");
  return [...pi, ...rest].map(([k, v]) => `${label(k)} ${v}`).join(" \u00b7 ");
}

const IMAGE_MISSING = "image-missing:";

export function missingImageFromError(text: string): string | null {
  const at = text.indexOf(IMAGE_MISSING);
  if (at < 0) return null;
  const rest = text.slice(at + IMAGE_MISSING.length);
  const end = rest.search(/[\s,;:"'\\]/);
  const candidate = end < 0 ? rest : rest.slice(0, end);
  return knownImageNames.includes(candidate) ? candidate : null;
}

export function isImageProgressActive(event: ImageProgressEvent | null | undefined): boolean {
  return !!event && event.done === false && (event.error === null || event.error === undefined);
}

export function isGatewayAddress(text: string): boolean {
  const m = /^([a-zA-Z0-9.-]+):([0-9]{1,5})$/.exec(text.trim());
  if (!m) return false;
  const port = Number(m[2]);
  return port >= 1 && port <= 65535;
}

export function normalizeFingerprint(text: string): string {
  return text.toLowerCase().replace(/[^0-9a-f]/g, "");
}

export function isFingerprint(text: string): boolean {
  return normalizeFingerprint(text).length === 32;
}

export function formatFingerprint(text: string): string {
  const hex = normalizeFingerprint(text);
  if (hex.length !== 32) return text.trim();
  return hex.toUpperCase().match(/.{4}/g)!.join(":");
}

/** Pairing codes use the digits and A-Z without I, L, O and U. */
export const PAIRING_CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

export function normalizePairingCode(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
}

export function isPairingCode(text: string): boolean {
  return /^[0-9A-HJKMNP-TV-Z]{9}$/.test(normalizePairingCode(text));
}

export function isRedTeamBlocking(status: RedTeamStatus | null | undefined): boolean {
  return !!status && (status.state === "running" || status.state === "failed");
}

export function configuredSecretNames(silo: Silo): string[] {
  const status = silo.secret_status;
  if (status && Object.keys(status).length > 0) {
    return Object.entries(status)
      .filter(([, s]) => s && s.configured === true)
      .map(([name]) => name);
  }
  return silo.secret_names ? [...silo.secret_names] : [];
}

export function isSecretVariable(variable: ImageVariable): boolean {
  return variable.kind === "secret";
}

export function isSiloId(text: string): boolean {
  return /^[a-z0-9][a-z0-9-]{0,63}$/.test(text);
}

function portIn(value: unknown, low: number, high: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;
}

export function viewerUrl(silo: Silo): string | null {
  return portIn(silo.viewer_port, 1, 65535) ? `http://127.0.0.1:${silo.viewer_port}/vnc.html` : null;
}

/** Local silo terminals live on ports 6113 to 6131. */
export function terminalUrl(silo: Silo): string | null {
  return portIn(silo.terminal_port, 6113, 6131) ? `http://127.0.0.1:${silo.terminal_port}/` : null;
}

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function formatBytes(n: number): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "0 MB";
  if (n < MIB) return `${Math.max(1, Math.round(n / KIB))} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(1)} GB`;
}

export function formatProgress(received: number, total?: number | null): string {
  if (typeof total === "number" && total > 0) return `${formatBytes(received)} / ${formatBytes(total)}`;
  return formatBytes(received);
}

export function progressPercent(received: number | null | undefined, total: number | null | undefined): number {
  if (typeof total !== "number" || !(total > 0)) return 0;
  const r = typeof received === "number" && Number.isFinite(received) ? received : 0;
  const pct = Math.floor((r / total) * 100 + 0.5);
  if (!Number.isFinite(pct)) return 0;
  return Math.min(100, Math.max(0, pct));
}

export function imageProgressPercent(event: ImageProgressEvent | null | undefined): number {
  if (!event) return 0;
  if (event.phase === "download") return progressPercent(event.received ?? 0, event.total ?? 0);
  return 100;
}

export function imagePhaseText(event: ImageProgressEvent | null | undefined): string {
  if (!event) return "";
  switch (event.phase) {
    case "download":
      return `Downloading ${formatProgress(event.received ?? 0, event.total)}`;
    case "verify":
      return "Verifying signature & checksums";
    case "load":
      return event.done ? "Image loaded \u2014 ready" : "Loading into the runtime";
    default:
      return String(event.phase);
  }
}
