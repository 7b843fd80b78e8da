// Desktop mode: a stand-in for the shell's injected host object answers the
// commands, so the real bridge, the split event module and the page policy
// are exercised together in Chromium.
import { describe, expect, it } from "vitest";
import { browserSuite, openConsole, screenshot } from "./harness";
import { installFakeHost } from "./fakeHost";

const suite = browserSuite();

describe("desktop mode", () => {
  it("talks through the host bridge and receives image progress through the split event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      page.on("request", (r) => {
        if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
      });
      await page.addInitScript(installFakeHost, {});
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).waitFor();

      const log = () => page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      await expect.poll(async () => (await log()).some((c) => c.cmd === "event|listen")).toBe(true);
      const listen = (await log()).find((c) => c.cmd === "event|listen")!;
      expect(listen.args).toMatchObject({ event: "silo-image-progress", handler: expect.any(Number) });
      expect(scripts.some((s) => /\/assets\/event-[\w-]{8}\.js$/.test(s))).toBe(true);
      // The terminal widget is not fetched before a terminal opens.
      expect(scripts.filter((s) => s.includes("/assets/AgentTerminal-"))).toEqual([]);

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

  // The desktop answers create_silo with the create job's id: the create is over only once that
  // job has ended, on either runtime. It is started from another silo's detail view.
  it.each<[string, string, string, string | null]>([
    ["local", "", "succeeded", "swift-otter-3"],
    ["local", "beta", "failed", null],
    ["remote", "beta", "succeeded", "beta"],
    ["remote", "beta", "failed", null],
  ])("on the %s runtime a create (requested id %j) whose job %s is reported in its dialog until the job ends", async (target, requested, end, made) => {
    const image = {
      id: "pi-agent",
      name: "Pi coding agent",
      description: "",
      agent: "pi",
      variables: [
        { name: "QUARNVALE_START_URL", label: "Start URL", kind: "text", placeholder: null },
        { name: "PI_API_KEY", label: "API key", kind: "secret", placeholder: null },
      ],
    };
    const error = "service rejected request: workspace already exists";
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_images: [image],
        silo_images_status: [{ name: "pi", image: "", size_bytes: 2147483648, state: "present", variables: image.variables }],
        create_silo: "job-7",
        ...(target === "remote"
          ? {
              list_runtimes: [
                { id: "rt-1", name: "build-server", address: "10.0.0.5:18090", fingerprint: "a".repeat(32), active: true, paired_at: "2026-12-01T00:00:00Z" },
              ],
              pair_test: { ok: true },
            }
          : {}),
      });
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).click();
      await page.locator(".detail-head h2", { hasText: "alpha" }).waitFor();
      await page.getByRole("button", { name: "+ New silo", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "New silo" });
      const typed: Array<[string, string]> = [
        ["e.g. research-agent", requested],
        ["Optional", "https://start.example/"],
        ["Optional — Podman runtime secret", "sk-typed-secret"],
      ];
      for (const [placeholder, value] of typed) await dialog.getByPlaceholder(placeholder, { exact: true }).fill(value);
      await dialog.locator("textarea").fill("api.example.com\nfiles.example.com:443");
      const create = dialog.getByRole("button", { name: "Create silo" });
      await expect.poll(() => create.isEnabled()).toBe(true);
      await create.click();
      await dialog.getByRole("button", { name: "Creating…" }).waitFor();

      // The job is under way: the dialog waits and nothing claims the silo exists yet.
      await page.evaluate(
        (requested) =>
          (window as unknown as { __fakeHostJobs(jobs: unknown[]): void }).__fakeHostJobs([
            { id: "job-7", kind: "siloCreate", subject: requested, state: "running", startedAt: "2026-01-01T00:00:00Z" },
          ]),
        requested,
      );
      await page.locator(".banner.jobs .job.running").waitFor({ timeout: 15_000 });
      expect(await dialog.getByRole("button", { name: "Creating…" }).count()).toBe(1);
      expect(await page.locator(".banner.ok").count()).toBe(0);

      // The job ends; a later facts read carries its snapshot.
      await page.evaluate(
        ([requested, end, made, error]) => {
          const w = window as unknown as {
            __fakeHostAnswer(cmd: string, value: unknown): void;
            __fakeHostJobs(jobs: unknown[]): void;
          };
          const job = { id: "job-7", kind: "siloCreate", subject: requested, state: end, startedAt: "2026-01-01T00:00:00Z" };
          w.__fakeHostJobs([end === "succeeded" ? { ...job, summary: `silo ${made} created` } : { ...job, error }]);
          if (made === null) return;
          const row = (id: string) => ({ id, status: "stopped", egress_policy: "deny", image_id: "pi-agent", viewer_port: 0, terminal_port: 0, created_at: "", updated_at: "" });
          w.__fakeHostAnswer("list_silos", [row("alpha"), row(made)]);
        },
        [requested, end, made, error] as const,
      );
      if (made !== null) {
        await page.locator(".banner.ok", { hasText: `Silo ${made} created.` }).waitFor({ timeout: 15_000 });
        await page.locator(".detail-head h2", { hasText: made }).waitFor();
        expect(await dialog.count()).toBe(0);
      } else {
        await dialog.locator(".dialog-error", { hasText: error }).waitFor({ timeout: 15_000 });
        for (const [placeholder, value] of typed) expect(await dialog.getByPlaceholder(placeholder, { exact: true }).inputValue()).toBe(value);
        expect(await dialog.locator("textarea").inputValue()).toBe("api.example.com\nfiles.example.com:443");
        expect(await create.isEnabled()).toBe(true);
        expect(await page.locator(".banner.ok, .banner.error").count()).toBe(0);
        await screenshot(page, `11-desktop-${target}-create-failed`, { fullPage: false });
      }

      const log = await page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      const sent = log.filter((c) => c.cmd === "create_silo");
      expect(sent.length).toBe(1);
      expect(sent[0].args).toMatchObject({
        id: requested,
        imageId: "pi-agent",
        variables: { QUARNVALE_START_URL: "https://start.example/" },
        secrets: { PI_API_KEY: "sk-typed-secret" },
        allowedDestinations: ["api.example.com", "files.example.com:443"],
      });
      expect(Object.keys(sent[0].args as object)).toEqual(["id", "egressPolicy", "imageId", "variables", "secrets", "allowedDestinations"]);
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  // The job table is the desktop's own: jobs run against a remote runtime are reported in it too.
  it("with a remote runtime as the target, a start whose job fails reaches the jobs banner", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_runtimes: [
          { id: "rt-1", name: "build-server", address: "10.0.0.5:18090", fingerprint: "a".repeat(32), active: true, paired_at: "2026-12-01T00:00:00Z" },
        ],
        pair_test: { ok: true },
      });
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).click();
      const log = () => page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string }> }).__fakeHostLog.map((c) => c.cmd));
      const factsReads = async () => (await log()).filter((c) => c === "runtime_facts").length;
      const before = await factsReads();

      await page.evaluate(() =>
        (window as unknown as { __fakeHostJobs(jobs: unknown[]): void }).__fakeHostJobs([
          { id: "job-1", kind: "siloStart", subject: "alpha", state: "running", startedAt: "2026-01-01T00:00:00Z" },
        ]),
      );
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.locator(".banner.ok", { hasText: "Started alpha." }).waitFor();
      await page.locator(".banner.jobs .job.running", { hasText: "Starting silo alpha" }).waitFor();
      expect(await factsReads()).toBeGreaterThan(before);

      await page.evaluate(() =>
        (window as unknown as { __fakeHostJobs(jobs: unknown[]): void }).__fakeHostJobs([
          {
            id: "job-1",
            kind: "siloStart",
            subject: "alpha",
            state: "failed",
            error: "service rejected request: image demo-agent is not loaded",
            startedAt: "2026-01-01T00:00:00Z",
          },
        ]),
      );
      await page
        .locator(".banner.jobs .job.failed", { hasText: "Starting silo alpha service rejected request: image demo-agent is not loaded" })
        .waitFor({ timeout: 15_000 });
      await screenshot(page, "12-desktop-remote-job-failed");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  // With the local runtime away, what the silo area shows of a list it could not read.
  it("a silo list that could not be read shows its error, then the list last read beside the next error", async () => {
    const bridgeDown = "workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)";
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        runtime_facts: {
          wslPresent: true,
          wslState: "running",
          bridgeReachable: false,
          policyReachable: false,
          runtimeConnected: false,
          tokenConfigured: true,
          setupState: "installed",
          jobs: [],
        },
        failures: { list_silos: bridgeDown },
      });
      await page.reload();
      await page.locator(".list-unread", { hasText: `The silo list could not be read. ${bridgeDown}` }).waitFor();
      expect(await page.locator(".stat strong").allTextContents()).toEqual(["—", "—", "—"]);
      expect(await page.getByText("No silos on this host yet").count()).toBe(0);
      expect(await page.getByText("Loading silos…").count()).toBe(0);
      await screenshot(page, "13-desktop-silos-not-read");

      const fail = (text: string | null) =>
        page.evaluate((t) => (window as unknown as { __fakeHostFail(c: string, t: string | null): void }).__fakeHostFail("list_silos", t), text);
      await fail(null);
      await page.locator(".silo-card", { hasText: "alpha" }).waitFor({ timeout: 15_000 });
      await fail(bridgeDown);
      await page.locator(".list-stale", { hasText: `reading it again failed: ${bridgeDown}` }).waitFor({ timeout: 15_000 });
      expect(await page.locator(".silo-card", { hasText: "alpha" }).count()).toBe(1);
      expect(await page.locator(".stat strong").first().textContent()).toBe("1");
      await screenshot(page, "14-desktop-silos-stale");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  // A reopen with a remote target: the runtime list answers before the diagnostics, or before the
  // first runtime facts (whose answer the stopped facts timer drops).
  it.each(["diagnostics", "runtime_facts"])("the Local box shows the local facts while a remote runtime is the target (%s late)", async (late) => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_runtimes: [
          { id: "rt-1", name: "build-server", address: "10.0.0.5:18090", fingerprint: "a".repeat(32), active: true, paired_at: "2026-12-01T00:00:00Z" },
        ],
        pair_test: { ok: true },
        delays: { [late]: 600 },
      });
      await page.reload();
      const local = page.getByRole("group", { name: "Local runtime" });
      await local.getByText("Ready", { exact: true }).waitFor({ timeout: 15_000 });
      expect(await local.getByText("Checking…").count()).toBe(0);
      await page.getByRole("button", { name: "Token: reveal" }).waitFor();
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("the jobs banner drops a failure retried with success and says which runtime another runtime's job is on", async () => {
    const job = (id: string, over: Record<string, unknown>) => ({ id, startedAt: "2026-01-01T00:00:00Z", ...over });
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_runtimes: [
          { id: "rt-1", name: "build-server", address: "10.0.0.5:18090", fingerprint: "a".repeat(32), active: false, paired_at: "2026-12-01T00:00:00Z" },
        ],
        jobs: [
          job("job-3", { kind: "siloStart", subject: "orion", key: "silo-start:orion", runtime: "remote:rt-1", state: "failed", error: "gateway down" }),
          job("job-2", { kind: "siloCreate", subject: "alpha", key: "silo-create:alpha", runtime: "local", state: "succeeded" }),
          job("job-1", { kind: "siloCreate", subject: "alpha", key: "silo-create:alpha", runtime: "local", state: "failed", error: "image-missing:pi" }),
        ],
      });
      await page.reload();
      await page.locator(".banner.jobs .job").first().waitFor();
      expect(await page.locator(".banner.jobs .job").allTextContents()).toEqual(["Starting silo orion(on remote runtime build-server) gateway down"]);
      await screenshot(page, "15-desktop-jobs-of-another-runtime");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("mock mode never fetches the event module", async () => {
    const scripts: string[] = [];
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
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
