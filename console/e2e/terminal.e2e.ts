// The agent terminal in Chromium against a loopback "tty" server, under the page policy.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { browserSuite, openConsole, screenshot } from "./harness";
import { installFakeHost } from "./fakeHost";
import { startTtyServer, type TtyServer } from "./ttyServer";

const suite = browserSuite();
let tty: TtyServer;

beforeAll(async () => {
  tty = await startTtyServer();
});

afterAll(async () => {
  await tty?.close();
});

const SIZE = /^\{"columns":\d+,"rows":\d+\}$/;

describe("agent terminal", () => {
  it("sends the size first, shows output, carries keystrokes and resizes, and reconnects after a close", async () => {
    const running = {
      id: "alpha",
      status: "running",
      egress_policy: "deny",
      image_id: "pi-agent",
      variables: {},
      secret_names: [],
      viewer_port: 6081,
      terminal_port: 6113,
      container: "quarnvale-alpha",
      created_at: "2026-01-01T00:00:00Z",
      updated_at: "2026-01-01T00:00:00Z",
      agent_status: null,
      agent_status_at: null,
    };
    const { page, problems, close } = await openConsole(suite.browser, suite.server.origin, { query: "" });
    try {
      await page.addInitScript(installFakeHost, {
        list_silos: [running],
        terminal_ws_url: `ws://127.0.0.1:${tty.port}/`,
      });
      const widget: string[] = [];
      page.on("request", (r) => {
        if (r.url().includes("/assets/AgentTerminal-")) widget.push(r.url());
      });
      await page.reload();
      await page.locator(".silo-card", { hasText: "alpha" }).click();
      expect(widget).toEqual([]);
      await page.getByRole("tab", { name: "⌨ Terminal" }).click();
      const state = page.locator(".terminal-state");
      await expect.poll(() => state.innerText()).toBe("connected");
      // Fetched under the page's policy when the first terminal opened.
      expect(widget).toHaveLength(1);

      const conn = tty.connections[0];
      expect(conn.protocol).toBe("tty");
      await expect.poll(() => conn.received.length).toBeGreaterThan(0);
      expect(conn.received[0][0]).toBe("{");
      expect(conn.received[0].slice(1)).toMatch(SIZE);

      conn.send("0hello from the agent \u2192 ok\r\n");
      // one character split across two messages still renders
      conn.send(Buffer.from([0x30, 0xe2, 0x86]));
      conn.send(Buffer.from([0x30, 0x92, 0x0d, 0x0a]));
      conn.send("1a window title");
      await page.locator(".terminal-host").getByText("hello from the agent → ok").waitFor();
      await page.locator(".terminal-host").getByText(/^→\s*$/).first().waitFor();

      await page.locator(".terminal-host").click();
      await page.keyboard.type("ls");
      await expect.poll(() => conn.received.slice(1)).toEqual(expect.arrayContaining(["0l", "0s"]));

      const before = conn.received.length;
      await page.setViewportSize({ width: 900, height: 700 });
      await expect.poll(() => conn.received.slice(before).some((m) => m[0] === "1" && SIZE.test(m.slice(1)))).toBe(true);
      await screenshot(page, "11-terminal");

      conn.close();
      await expect.poll(() => state.innerText()).toBe("disconnected");
      await page.getByText("Connection closed (agent exited or silo stopped).").waitFor();
      await page.getByRole("button", { name: "Reconnect" }).click();
      await expect.poll(() => tty.connections.length).toBe(2);
      await expect.poll(() => state.innerText()).toBe("connected");
      await expect.poll(() => tty.connections[1].received[0]?.[0]).toBe("{");
      expect(await page.locator(".terminal-host").getByText("hello from the agent").count()).toBe(0);

      await page.locator(".terminal-head button.back").click();
      await page.locator(".detail-head h2", { hasText: "alpha" }).waitFor();
      expect(problems).toEqual([]);
    } finally {
      await close();
    }
  });
});
