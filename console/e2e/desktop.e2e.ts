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

  // The desktop answers create_silo with the create job's id: the silo exists only once the job has succeeded.
  it.each<[string, string, string, string]>([
    ["beta", "Silo creation started for beta.", "silo beta created", "beta"],
    ["", "Silo creation started — the runtime will choose the silo id.", "silo swift-otter-3 created", "swift-otter-3"],
  ])("a create answered with a job id (requested id %j) is reported when its job has run", async (requested, started, summary, made) => {
    const image = {
      id: "pi-agent",
      name: "Pi coding agent",
      description: "",
      agent: "pi",
      variables: [{ name: "QUARNVALE_START_URL", label: "Start URL", kind: "text", placeholder: null }],
    };
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_images: [image],
        silo_images_status: [{ name: "pi", image: "", size_bytes: 2147483648, state: "present", variables: image.variables }],
        create_silo: "job-7",
      });
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).waitFor();
      await page.getByRole("button", { name: "＋ New silo", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "New silo" });
      await dialog.getByPlaceholder("e.g. research-agent").fill(requested);
      const create = dialog.getByRole("button", { name: "Create silo" });
      await expect.poll(() => create.isEnabled()).toBe(true);
      await create.click();
      const notice = page.locator(".banner.ok");
      await notice.filter({ hasText: started }).waitFor();
      expect(await page.locator(".detail-head").count()).toBe(0);

      // The job ends; the next facts poll carries its snapshot.
      await page.evaluate(
        ([summary, made, requested]) => {
          const w = window as unknown as {
            __fakeHostAnswer(cmd: string, value: unknown): void;
            __fakeHostJobs(jobs: unknown[]): void;
          };
          w.__fakeHostJobs([
            { id: "job-7", kind: "siloCreate", subject: requested, state: "succeeded", summary, startedAt: "2026-01-01T00:00:00Z" },
          ]);
          w.__fakeHostAnswer("list_silos", [
            { id: "alpha", status: "stopped", egress_policy: "deny", image_id: "pi-agent", viewer_port: 0, terminal_port: 0, created_at: "", updated_at: "" },
            { id: made, status: "stopped", egress_policy: "deny", image_id: "pi-agent", viewer_port: 0, terminal_port: 0, created_at: "", updated_at: "" },
          ]);
        },
        [summary, made, requested],
      );
      await notice.filter({ hasText: `Silo ${made} created.` }).waitFor({ timeout: 15_000 });
      await page.locator(".detail-head h2", { hasText: made }).waitFor();

      const log = await page.evaluate(() => (window as unknown as { __fakeHostLog: Array<{ cmd: string; args: unknown }> }).__fakeHostLog);
      const sent = log.find((c) => c.cmd === "create_silo")!;
      expect(sent.args).toMatchObject({ id: requested, imageId: "pi-agent", allowedDestinations: [] });
      expect(Object.keys(sent.args as object)).toEqual(["id", "egressPolicy", "imageId", "variables", "secrets", "allowedDestinations"]);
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
