import { describe, expect, it } from "vitest";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { CONTENT_SECURITY_POLICY, browserSuite, distDir, openConsole, screenshot } from "./harness";

const suite = browserSuite();

describe("build output", () => {
  it("has the start page, the icon, one stylesheet, the bundle, the split event module and the terminal widget", async () => {
    // Sorted by their kind, not by name: the content hash decides how names sort.
    const kind = (name: string) => name.replace(/-[\w-]{8}(\.\w+)$/, "$1");
    const assets = (await readdir(join(distDir, "assets"))).sort((a, b) => kind(a).localeCompare(kind(b)));
    expect(assets).toEqual([
      expect.stringMatching(/^AgentTerminal-[\w-]{8}\.js$/),
      expect.stringMatching(/^event-[\w-]{8}\.js$/),
      expect.stringMatching(/^index-[\w-]{8}\.css$/),
      expect.stringMatching(/^index-[\w-]{8}\.js$/),
    ]);
    const [terminal, eventModule, , bundle] = assets;
    const read = (name: string) => readFile(join(distDir, "assets", name), "utf8");
    expect(await read(eventModule)).toContain(`from"./${bundle}"`);
    // The terminal emulator lives in its own script, which the bundle imports only on demand.
    const main = await read(bundle);
    expect(main).toContain(`import("./${terminal}")`);
    expect(main).not.toContain("xterm-helper-textarea");
    expect(await read(terminal)).toContain("xterm-helper-textarea");
    const html = await readFile(join(distDir, "index.html"), "utf8");
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/); // no inline script
    expect(html).not.toMatch(/<style|\sstyle=/);
    expect(html).not.toContain(terminal);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect((await readdir(distDir)).sort()).toEqual(["assets", "favicon.ico", "index.html"]);
  });
});

describe("page load", () => {
  it("renders the console in mock mode under the policy without errors", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
    try {
      const response = await page.request.get(suite.server.origin + "/");
      expect(response.headers()["content-security-policy"]).toBe(CONTENT_SECURITY_POLICY);
      await page.locator(".silo-card, .card").first().waitFor();
      await page.waitForTimeout(1_000);
      await screenshot(page, "01-main");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("shows the first-run choice without a stored runtime choice", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { runtimeChoice: null });
    try {
      await page.waitForTimeout(800);
      await screenshot(page, "00-first-run");
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });

  it("the policy is live: an inline script is refused and reported", async () => {
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin);
    try {
      await page.evaluate(() => {
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.body.appendChild(s);
      });
      await page.waitForTimeout(200);
      expect(await page.evaluate(() => (window as unknown as { __inlineRan?: boolean }).__inlineRan)).toBeUndefined();
      expect(problems.some((p) => p.startsWith("policy:"))).toBe(true);
    } finally {
      await close();
    }
  });
});
