// Serves the built console on loopback under the desktop's content security
// policy and drives Debian's Chromium against it. Any console error, page
// error or policy violation fails the test that caused it.
import { createServer, type Server } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { delimiter, extname, join, normalize, resolve, sep } from "node:path";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws://127.0.0.1:*;";

const here = fileURLToPath(new URL(".", import.meta.url));
export const distDir = resolve(process.env.QV_DIST_DIR || join(here, "..", "..", "dist"));
export const screenshotDir = resolve(
  process.env.QV_CONSOLE_SCREENSHOTS || join(here, "..", "..", "build", "console-screenshots"),
);

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".ico": "image/x-icon",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

/** A tiny static server with the same fallback to the start page as the shell. */
export async function serveDist(root = distDir): Promise<StaticServer> {
  if (!existsSync(join(root, "index.html"))) {
    throw new Error(`no console build at ${root}; run "npm run build" first`);
  }
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) && file !== root) {
      res.writeHead(403).end();
      return;
    }
    if (path === "/" || !existsSync(file) || !extname(file)) file = join(root, "index.html");
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
      if (type.startsWith("text/html")) headers["content-security-policy"] = CONTENT_SECURITY_POLICY;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export function findChromium(): string {
  const fromEnv = process.env.QV_CHROMIUM;
  if (fromEnv) return fromEnv;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error("chromium was not found on PATH");
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export interface Suite {
  server: StaticServer;
  browser: Browser;
}

/** One static server and one Chromium for a file's tests: started before them, closed after. */
export function browserSuite(): Suite {
  const suite = {} as Suite;
  beforeAll(async () => {
    suite.server = await serveDist();
    suite.browser = await launchBrowser();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export interface ConsolePage {
  page: Page;
  /** Console errors, page errors and policy violations seen so far. */
  problems: string[];
  close(): Promise<void>;
}

/** Opens the console in mock mode (or with the query given) in a fresh context. */
export async function openConsole(
  browser: Browser,
  origin: string,
  options: { query?: string; runtimeChoice?: "local" | "remote" | null; viewport?: { width: number; height: number } } = {},
): Promise<ConsolePage> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 860 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  await page.exposeFunction("__qvReportViolation", (text: string) => problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window as unknown as { __qvReportViolation(t: string): void }).__qvReportViolation(
        `${e.violatedDirective} blocked ${e.blockedURI || "inline"}`,
      );
    });
  });
  if (options.runtimeChoice !== null) {
    const choice = options.runtimeChoice ?? "local";
    await page.addInitScript((c) => {
      if (!window.localStorage.getItem("quarnvale.runtimeChoice")) window.localStorage.setItem("quarnvale.runtimeChoice", c);
    }, choice);
  }
  await page.goto(`${origin}/${options.query ?? "?mock"}`);
  return { page, problems, close: () => context.close() };
}

/** Saves a screenshot; dialogs sit in a fixed overlay, so take those of the viewport only. */
export async function screenshot(page: Page, name: string, options: { fullPage?: boolean } = {}): Promise<string> {
  await mkdir(screenshotDir, { recursive: true });
  const file = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: options.fullPage ?? true });
  return file;
}
