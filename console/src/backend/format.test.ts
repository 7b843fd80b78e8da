import { describe, expect, it } from "vitest";
import {
  configuredSecretNames,
  formatBytes,
  formatFingerprint,
  formatImageDetails,
  formatProgress,
  imageDisplayName,
  imageIdForName,
  imagePhaseText,
  imageProgressPercent,
  isFingerprint,
  isGatewayAddress,
  isImageProgressActive,
  isPairingCode,
  isRedTeamBlocking,
  isSiloId,
  missingImageFromError,
  progressPercent,
  terminalUrl,
  viewerUrl,
} from "./format";
import type { ImageProgressEvent, Silo } from "./types";

const silo = (extra: Partial<Silo>): Silo => ({
  id: "s",
  status: "running",
  egress_policy: "deny",
  image_id: "pi-agent",
  viewer_port: 0,
  terminal_port: 0,
  created_at: "",
  updated_at: "",
  ...extra,
});

describe("image names", () => {
  it.each([
    ["pi", "pi-agent", "Pi coding agent"],
    ["pi-agent", null, "pi-agent"],
    ["PI", null, "PI"],
    ["toString", null, "toString"],
  ])("%s", (name, id, display) => {
    expect(imageIdForName(name)).toBe(id);
    expect(imageDisplayName(name)).toBe(display);
  });
});

describe("formatImageDetails", () => {
  it.each<[Record<string, string> | undefined, string]>([
    [undefined, ""],
    [{}, ""],
    [{ browser: "" }, ""],
    [{ pi: "1.0", browser: "2.0" }, "pi 1.0 \u00b7 Browser 2.0"],
    [{ browser: "2.0", node: "22", pi: "1.0" }, "pi 1.0 \u00b7 Browser 2.0 \u00b7 Node 22"],
    [{ browser: "2.0", pi: "" }, "Browser 2.0"],
  ])("%j", (details, text) => {
    expect(formatImageDetails(details)).toBe(text);
  });
});

describe("missingImageFromError", () => {
  it.each<[string, string | null]>([
    ["image-missing:pi", "pi"],
    ["create failed: image-missing:pi, load it first", "pi"],
    ['{"e":"image-missing:pi"}', "pi"],
    ["image-missing:pi:latest", "pi"],
    ["image-missing:pi;x", "pi"],
    ["image-missing:pi'", "pi"],
    ["image-missing:pi\\n", "pi"],
    ["image-missing:pi-agent", null],
    ["image-missing: pi", null],
    ["image-missing:PI", null],
    ["no marker here", null],
    // only the first marker counts
    ["image-missing:xx image-missing:pi", null],
  ])("%s", (text, name) => {
    expect(missingImageFromError(text)).toBe(name);
  });
});

describe("isGatewayAddress", () => {
  it.each<[string, boolean]>([
    ["10.0.0.5:18090", true],
    ["  gw.example.net:443 \n", true],
    ["host:65535", true],
    ["host:1", true],
    ["host:0", false],
    ["host:65536", false],
    ["host:123456", false],
    ["[::1]:443", false],
    ["host", false],
    ["host:", false],
    ["ho st:80", false],
    ["", false],
  ])("%j -> %s", (text, ok) => {
    expect(isGatewayAddress(text)).toBe(ok);
  });
});

describe("fingerprints", () => {
  const hex = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  const formatted = "A1B2:C3D4:E5F6:A7B8:C9D0:E1F2:A3B4:C5D6";
  it.each<[string, boolean, string]>([
    [hex, true, formatted],
    [formatted, true, formatted],
    ["A1 B2 C3 D4 E5 F6 A7 B8 C9 D0 E1 F2 A3 B4 C5 D6", true, formatted],
    // letters beyond f vanish before counting
    [`${hex}xyz`, true, formatted],
    [` ${hex.slice(1)} `, false, hex.slice(1)],
    [`${hex}0`, false, `${hex}0`],
    ["", false, ""],
  ])("%j", (text, valid, shown) => {
    expect(isFingerprint(text)).toBe(valid);
    expect(formatFingerprint(text)).toBe(shown);
  });
});

describe("isPairingCode", () => {
  it.each<[string, boolean]>([
    ["7K3MX9Q2P", true],
    ["7k3mx9q2p", true],
    ["7K3-MX9-Q2P", true],
    ["7K3 MX9 Q2P", true],
    ["7K3MX9Q2", false],
    ["7K3MX9Q2PA", false],
    ["7K3MX9Q2I", false],
    ["7K3MX9Q2L", false],
    ["7K3MX9Q2O", false],
    ["7K3MX9Q2U", false],
    ["", false],
  ])("%j -> %s", (text, ok) => {
    expect(isPairingCode(text)).toBe(ok);
  });
});

describe("isSiloId", () => {
  it.each<[string, boolean]>([
    ["a", true],
    ["7", true],
    ["research-pi", true],
    ["a".repeat(64), true],
    ["a".repeat(65), false],
    ["-abc", false],
    ["Abc", false],
    ["a_b", false],
    ["", false],
  ])("%j -> %s", (text, ok) => {
    expect(isSiloId(text)).toBe(ok);
  });
});

describe("loopback URLs of a silo", () => {
  it.each<[unknown, string | null]>([
    [6081, "http://127.0.0.1:6081/vnc.html"],
    [1, "http://127.0.0.1:1/vnc.html"],
    [65535, "http://127.0.0.1:65535/vnc.html"],
    [0, null],
    [65536, null],
    [6081.5, null],
    ["6081", null],
    [null, null],
  ])("viewer port %j", (port, url) => {
    expect(viewerUrl(silo({ viewer_port: port as number }))).toBe(url);
  });
  it.each<[unknown, string | null]>([
    [6113, "http://127.0.0.1:6113/"],
    [6131, "http://127.0.0.1:6131/"],
    [6112, null],
    [6132, null],
    ["6113", null],
  ])("terminal port %j", (port, url) => {
    expect(terminalUrl(silo({ terminal_port: port as number }))).toBe(url);
  });
});

describe("configuredSecretNames", () => {
  it.each<[Partial<Silo>, string[]]>([
    [{}, []],
    [{ secret_names: ["A", "B"] }, ["A", "B"]],
    [{ secret_names: ["A"], secret_status: {} }, ["A"]],
    [{ secret_names: ["A"], secret_status: { B: { configured: true }, C: { configured: false } } }, ["B"]],
  ])("%j", (extra, names) => {
    expect(configuredSecretNames(silo(extra))).toEqual(names);
  });
});

describe("formatBytes", () => {
  it.each<[number, string]>([
    [0, "1 KB"],
    [100, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_572_864, "1.5 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.0 GB"],
    [2_040_109_465.6, "1.9 GB"],
    [-1, "0 MB"],
    [Number.NaN, "0 MB"],
    [Number.POSITIVE_INFINITY, "0 MB"],
  ])("%d -> %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each<[number, number | undefined, string]>([
    [1_048_576, 2_097_152, "1.0 MB / 2.0 MB"],
    [1_048_576, 0, "1.0 MB"],
    [1_048_576, undefined, "1.0 MB"],
  ])("formatProgress(%d, %s)", (received, total, text) => {
    expect(formatProgress(received, total)).toBe(text);
  });
});

describe("progress percentages", () => {
  it.each<[number, number | undefined, number]>([
    [50, 0, 0],
    [50, undefined, 0],
    [1, 200, 1], // 0.5 rounds up
    [1, 3, 33],
    [2, 3, 67],
    [150, 100, 100],
    [-5, 100, 0],
  ])("progressPercent(%d, %s) = %d", (received, total, pct) => {
    expect(progressPercent(received, total)).toBe(pct);
  });

  const ev = (e: Partial<ImageProgressEvent>): ImageProgressEvent => ({ name: "pi", phase: "download", done: false, ...e });
  it.each<[ImageProgressEvent | null, number]>([
    [null, 0],
    [ev({ received: 512, total: 1024 }), 50],
    [ev({ received: 512 }), 0],
    [ev({ phase: "verify" }), 100],
    [ev({ phase: "load", done: true }), 100],
  ])("imageProgressPercent(%j) = %d", (event, pct) => {
    expect(imageProgressPercent(event)).toBe(pct);
  });

  it.each<[ImageProgressEvent | null, string]>([
    [null, ""],
    [ev({ received: 1_048_576, total: 2_097_152 }), "Downloading 1.0 MB / 2.0 MB"],
    [ev({ received: 1_048_576 }), "Downloading 1.0 MB"],
    [ev({}), "Downloading 1 KB"],
    [ev({ phase: "verify" }), "Verifying signature & checksums"],
    [ev({ phase: "load" }), "Loading into the runtime"],
    [ev({ phase: "load", done: true }), "Image loaded \u2014 ready"],
    [ev({ phase: "unpack" }), "unpack"],
  ])("imagePhaseText(%j)", (event, text) => {
    expect(imagePhaseText(event)).toBe(text);
  });

  it.each<[ImageProgressEvent | null, boolean]>([
    [null, false],
    [ev({}), true],
    [ev({ error: null }), true],
    [ev({ done: true }), false],
    [ev({ error: "checksum mismatch" }), false],
  ])("isImageProgressActive(%j) = %s", (event, active) => {
    expect(isImageProgressActive(event)).toBe(active);
  });
});

describe("isRedTeamBlocking", () => {
  it.each<[string | null, boolean]>([
    [null, false],
    ["not_run", false],
    ["running", true],
    ["failed", true],
    ["passed", false],
  ])("%s -> %s", (state, blocking) => {
    expect(isRedTeamBlocking(state === null ? null : { state })).toBe(blocking);
  });
});
