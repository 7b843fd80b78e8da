// Desktop mode: a stand-in for the shell's injected host object answers the
// commands, so the real bridge, the split event module and the page policy
// are exercised together in Chromium.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, openConsole, screenshot, serveDist, type StaticServer } from "./harness";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

/** Runs in the page before its scripts, as the shell's injected script would. */
function installFakeHost() {
  const silo = {
    id: "alpha",
    status: "stopped",
    egress_policy: "deny",
    image_id: "pi-agent",
    variables: {},
    secret_names: [],
    profile_dir: "/p",
    config_dir: "/c",
    work_dir: "/w",
    viewer_port: 0,
    terminal_port: 0,
    container: "quarnvale-alpha",
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    agent_status: null,
    agent_status_at: null,
  };
  const answers: Record<string, unknown> = {
    diagnostics: {
      osName: "windows",
      osVersion: "Windows_NT",
      appVersion: "1.3.5",
      webview2Available: true,
      runtimeSupported: true,
      localRuntimeAvailable: true,
      installationStatus: "ok",
    },
    runtime_facts: {
      wslPresent: true,
      wslState: "running",
      bridgeReachable: true,
      policyReachable: true,
      runtimeConnected: true,
      tokenConfigured: true,
      setupState: "installed",
      jobs: [],
    },
    list_silos: [silo],
    list_images: [],
    list_network_requests: [],
    list_network_audit: [],
    silo_images_status: [{ name: "pi", image: "", size_bytes: 2147483648, state: "missing" }],
    red_team_status: { state: "passed", finished_at: null, detail: null },
    list_runtimes: [],
    start_silo: "job-1",
  };
  const log: Array<{ cmd: string; args: unknown }> = [];
  let receive: ((m: unknown) => void) | null = null;
  let nextListener = 41;
  const listeners: Record<number, string> = {};
  const w = window as unknown as Record<string, unknown>;
  w.__fakeHostLog = log;
  w.__fakeHostEmit = (event: string, payload: unknown) => {
    for (const [id, name] of Object.entries(listeners)) {
      if (name === event) receive?.({ kind: "event", event, listener: Number(id), payload });
    }
  };
  w.__QUARNVALE_HOST__ = Object.freeze({
    post(message: string) {
      const { id, cmd, args } = JSON.parse(message);
      log.push({ cmd, args });
      let reply: Record<string, unknown>;
      if (cmd === "event|listen") {
        const listener = nextListener++;
        listeners[listener] = args.event;
        reply = { ok: true, value: listener };
      } else if (cmd === "event|unlisten") {
        delete listeners[args.eventId];
        reply = { ok: true, value: null };
      } else if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
        reply = { ok: true, value: answers[cmd] };
      } else {
        reply = { ok: false, error: `Command ${cmd} not found` };
      }
      // The shell answers later, on its own turn of the event loop.
      setTimeout(() => receive?.({ kind: "settle", id, ...reply }), 5);
    },
    get receive() {
      return receive;
    },
    set receive(fn: ((m: unknown) => void) | null) {
      receive = fn;
    },
  });
}

describe("desktop mode", () => {
  it("talks through the host bridge and receives image progress through the split event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(browser, server.origin, { query: "" });
    try {
      page.on("request", (r) => {
        if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
      });
      await page.addInitScript(installFakeHost);
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).waitFor();

      const log = () => page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      await expect.poll(async () => (await log()).some((c) => c.cmd === "event|listen")).toBe(true);
      const listen = (await log()).find((c) => c.cmd === "event|listen")!;
      expect(listen.args).toMatchObject({ event: "silo-image-progress", handler: expect.any(Number) });
      expect(scripts.some((s) => /\/assets\/event-[\w-]{8}\.js$/.test(s))).toBe(true);

      await page.evaluate(() =>
        (window as unknown as { __fakeHostEmit(e: string, p: unknown): void }).__fakeHostEmit("silo-image-progress", {
          name: "pi",
          phase: "download",
          received: 1073741824,
          total: 2147483648,
          done: false,
          error: null,
        }),
      );
      await page.getByText("Downloading 1.0 GB / 2.0 GB").first().waitFor();
      await screenshot(page, "10-desktop-progress");

      await page.locator(".silo-card", { hasText: "alpha" }).click();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.locator(".banner.ok", { hasText: "Started alpha." }).waitFor();
      const start = (await log()).find((c) => c.cmd === "start_silo")!;
      expect(start.args).toEqual({ id: "alpha" });
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("mock mode never fetches the event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(browser, server.origin);
    try {
      page.on("request", (r) => scripts.push(new URL(r.url()).pathname));
      await page.reload();
      await page.locator(".silo-card").first().waitFor();
      await page.waitForTimeout(500);
      expect(scripts.filter((s) => s.includes("/assets/event-"))).toEqual([]);
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});
