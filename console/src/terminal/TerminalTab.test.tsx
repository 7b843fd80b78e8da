import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { Silo } from "../backend";

const backend = vi.hoisted(() => ({ mock: false, terminalWsUrl: vi.fn<(id: string) => Promise<string>>() }));
vi.mock("../backend", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../backend")>()),
  useMockBackend: () => backend.mock,
  consoleBackend: { terminalWsUrl: backend.terminalWsUrl },
}));
vi.mock("./AgentTerminal", () => ({
  AgentTerminal: (p: { wsUrl: string; siloId: string }) => <div class="agent-terminal">{`${p.siloId} ${p.wsUrl}`}</div>,
}));

import { TerminalTab } from "./TerminalTab";

const silo = (id: string) => ({ id, status: "running", terminal_port: 6113 }) as Silo;
let container: HTMLElement;

beforeEach(() => {
  backend.mock = false;
  backend.terminalWsUrl.mockReset();
  container = document.createElement("div");
});

afterEach(() => {
  render(null, container);
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function flush() {
  // A few turns: the terminal widget's module arrives through a dynamic import.
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

describe("TerminalTab", () => {
  it("in mock mode asks for nothing", async () => {
    backend.mock = true;
    act(() => render(<TerminalTab silo={silo("a")} onBack={() => undefined} />, container));
    await flush();
    expect(container.textContent).toBe("Terminal is not available in mock mode.");
    expect(backend.terminalWsUrl).not.toHaveBeenCalled();
  });

  it("shows the opening card, then the terminal for the URL", async () => {
    const answer = deferred<string>();
    backend.terminalWsUrl.mockReturnValue(answer.promise);
    act(() => render(<TerminalTab silo={silo("a")} onBack={() => undefined} />, container));
    expect(container.querySelector(".card.compact.empty-card")!.textContent).toBe("Opening terminal…");
    answer.resolve("ws://127.0.0.1:6113/");
    await flush();
    expect(container.querySelector(".agent-terminal")!.textContent).toBe("a ws://127.0.0.1:6113/");
  });

  it.each([
    ["silo a is not running", "Could not open the terminal: silo a is not running"],
    ["", "Could not open the terminal: "],
  ])("shows the failure text %j instead of the opening card", async (message, shown) => {
    backend.terminalWsUrl.mockRejectedValue(new Error(message));
    act(() => render(<TerminalTab silo={silo("a")} onBack={() => undefined} />, container));
    await flush();
    expect(container.textContent).toBe(shown);
  });

  it("drops an answer for a silo no longer shown", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    backend.terminalWsUrl.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    act(() => render(<TerminalTab silo={silo("a")} onBack={() => undefined} />, container));
    act(() => render(<TerminalTab silo={silo("b")} onBack={() => undefined} />, container));
    first.resolve("ws://127.0.0.1:6113/");
    await flush();
    expect(container.textContent).toBe("Opening terminal…");
    second.resolve("ws://127.0.0.1:6114/");
    await flush();
    expect(container.textContent).toBe("b ws://127.0.0.1:6114/");
    expect(backend.terminalWsUrl.mock.calls).toEqual([["a"], ["b"]]);
  });
});

describe("the terminal widget's own script", () => {
  it("is fetched when a terminal opens; a failed fetch shows and the next opening fetches again", async () => {
    vi.resetModules();
    let failures = 1;
    vi.doMock("./AgentTerminal", () => {
      if (failures-- > 0) throw new Error("Importing a module script failed.");
      return { AgentTerminal: (p: { siloId: string }) => <div class="agent-terminal">{p.siloId}</div> };
    });
    const { TerminalTab: FreshTab } = await import("./TerminalTab");
    backend.terminalWsUrl.mockResolvedValue("ws://127.0.0.1:6113/");
    act(() => render(<FreshTab silo={silo("a")} onBack={() => undefined} />, container));
    await flush();
    // (the test runner wraps the failure's text in its own)
    expect(container.textContent).toMatch(/^Could not open the terminal: ./);
    act(() => render(null, container));
    act(() => render(<FreshTab silo={silo("a")} onBack={() => undefined} />, container));
    await flush();
    expect(container.textContent).toBe("a");
    vi.doUnmock("./AgentTerminal");
  });
});
