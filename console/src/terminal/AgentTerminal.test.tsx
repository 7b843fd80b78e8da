import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";

// The widget needs a real layout engine; a recording stand-in serves here.
const { widgets, FakeTerminal } = vi.hoisted(() => {
  const widgets: Array<InstanceType<typeof FakeTerminal>> = [];
  class FakeTerminal {
    cols = 80;
    rows = 24;
    written: Uint8Array[] = [];
    disposed = false;
    dataHandler: ((text: string) => void) | null = null;
    keyHandler: ((event: KeyboardEvent) => boolean) | null = null;
    textarea: HTMLTextAreaElement | undefined;
    constructor(public options: Record<string, unknown>) {
      widgets.push(this);
    }
    loadAddon() {}
    attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean) {
      this.keyHandler = handler;
    }
    open(host: HTMLElement) {
      this.textarea = host.appendChild(document.createElement("textarea"));
    }
    focus() {}
    write(data: Uint8Array) {
      this.written.push(data);
    }
    onData(handler: (text: string) => void) {
      this.dataHandler = handler;
      return { dispose: () => (this.dataHandler = null) };
    }
    dispose() {
      this.disposed = true;
    }
  }
  return { widgets, FakeTerminal };
});
vi.mock("@xterm/xterm", () => ({ Terminal: FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

const sockets: FakeSocket[] = [];
class FakeSocket {
  static readonly OPEN = 1;
  readyState = 0;
  binaryType = "blob";
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(public url: string, public protocols: string[]) {
    sockets.push(this);
  }
  send(data: Uint8Array) {
    this.sent.push(new TextDecoder().decode(data));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

const observers: Array<() => void> = [];
class FakeResizeObserver {
  constructor(private cb: () => void) {}
  observe() {
    observers.push(this.cb);
  }
  disconnect() {
    const i = observers.indexOf(this.cb);
    if (i >= 0) observers.splice(i, 1);
  }
}

import { AgentTerminal } from "./AgentTerminal";

let container: HTMLElement;
const onBack = vi.fn();

beforeEach(() => {
  widgets.length = 0;
  sockets.length = 0;
  observers.length = 0;
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  container = document.createElement("div");
  document.body.appendChild(container);
  onBack.mockReset();
});

afterEach(() => {
  render(null, container);
  container.remove();
  vi.unstubAllGlobals();
});

function show(props: Partial<Parameters<typeof AgentTerminal>[0]> = {}) {
  act(() => {
    render(<AgentTerminal wsUrl="ws://127.0.0.1:6113/" siloId="research-pi" onBack={onBack} {...props} />, container);
  });
}
const stateText = () => container.querySelector(".terminal-state")!.textContent;
const frame = (s: string) => new TextEncoder().encode(s).buffer;

describe("AgentTerminal", () => {
  it("sets up the widget and a tty socket, sends the size first", () => {
    show();
    expect(widgets[0].options).toMatchObject({
      cursorBlink: true,
      convertEol: false,
      fontSize: 13,
      fontFamily: 'ui-monospace, "SF Mono", Menlo, Consolas, monospace',
      theme: { background: "#101318" },
    });
    const socket = sockets[0];
    expect(socket.url).toBe("ws://127.0.0.1:6113/");
    expect(socket.protocols).toEqual(["tty"]);
    expect(socket.binaryType).toBe("arraybuffer");
    expect(stateText()).toBe("connecting…");
    expect(container.querySelector("h3")!.textContent).toBe("research-pi — agent terminal");
    expect(container.querySelector("h3")!.getAttribute("title")).toBe("research-pi");

    // Typing and resizing before the socket opens send nothing.
    act(() => {
      widgets[0].dataHandler!("early");
      observers.forEach((o) => o());
    });
    expect(socket.sent).toEqual([]);

    act(() => socket.open());
    expect(stateText()).toBe("connected");
    widgets[0].cols = 100;
    widgets[0].rows = 30;
    act(() => {
      widgets[0].dataHandler!("ls\r");
      observers.forEach((o) => o());
    });
    expect(socket.sent).toEqual(['{{"columns":80,"rows":24}', "0ls\r", '1{"columns":100,"rows":30}']);
  });

  it("writes output frames only", () => {
    show();
    act(() => sockets[0].open());
    const socket = sockets[0];
    act(() => {
      socket.onmessage!({ data: "text frame" });
      socket.onmessage!({ data: new ArrayBuffer(0) });
      socket.onmessage!({ data: frame("0") });
      socket.onmessage!({ data: frame("1new title") });
      socket.onmessage!({ data: frame('2{"a":1}') });
      socket.onmessage!({ data: frame("0hello") });
    });
    expect(widgets[0].written.map((b) => new TextDecoder().decode(b))).toEqual(["hello"]);
  });

  it("shows the closed overlay and reconnects with a fresh widget and socket", () => {
    show({ siloName: "Research" });
    expect(container.querySelector("h3")!.textContent).toBe("Research — agent terminal");
    act(() => sockets[0].drop());
    expect(stateText()).toBe("disconnected");
    const overlay = container.querySelector(".terminal-overlay")!;
    expect(overlay.querySelector("p")!.textContent).toBe("Connection closed (agent exited or silo stopped).");
    const [reconnect, back] = overlay.querySelectorAll("button");
    expect(reconnect.className).toBe("primary");

    // input while closed is dropped
    act(() => widgets[0].dataHandler?.("lost"));
    expect(sockets[0].sent).toEqual([]);

    act(() => reconnect.click());
    expect(widgets[0].disposed).toBe(true);
    expect(sockets).toHaveLength(2);
    expect(widgets).toHaveLength(2);
    expect(sockets[1].url).toBe("ws://127.0.0.1:6113/");
    expect(stateText()).toBe("connecting…");
    expect(container.querySelector(".terminal-overlay")).toBeNull();
    expect(back.textContent).toBe("Back");
  });

  it("both Back buttons call the Back action", () => {
    show();
    act(() => (container.querySelector("button.back") as HTMLButtonElement).click());
    act(() => sockets[0].drop());
    act(() => (container.querySelectorAll(".terminal-overlay button")[1] as HTMLButtonElement).click());
    expect(onBack).toHaveBeenCalledTimes(2);
  });

  it("tears down on leaving: socket closed, widget disposed, size no longer watched", () => {
    show();
    act(() => sockets[0].open());
    act(() => render(null, container));
    expect(sockets[0].closed).toBe(true);
    expect(widgets[0].disposed).toBe(true);
    expect(observers).toHaveLength(0);
  });

  describe("the way out of the terminal", () => {
    const press = (key: string, mods: KeyboardEventInit = {}) => {
      const event = new KeyboardEvent("keydown", { key, code: key, cancelable: true, ...mods });
      let handed = true;
      act(() => {
        handed = widgets[0].keyHandler!(event);
      });
      return { handed, prevented: event.defaultPrevented };
    };

    // Named, or known by its place alone, as WebKitGTK gives a key that it has no name for.
    it.each<[string, KeyboardEventInit]>([
      ["named", {}],
      ["by its place alone", { key: "Unidentified" }],
    ])("F6 %s moves the focus to the terminal's heading and reaches no program", (_how, spelt) => {
      show();
      act(() => widgets[0].textarea!.focus());
      expect(press("F6", spelt)).toEqual({ handed: false, prevented: true });
      expect(document.activeElement).toBe(container.querySelector(".terminal-head h3"));
    });

    it.each<[string, string, KeyboardEventInit]>([
      ["Tab", "Tab", {}],
      ["Shift+Tab", "Tab", { shiftKey: true }],
      ["Escape", "Escape", {}],
      ["Shift+F6", "F6", { shiftKey: true }],
      ["Ctrl+F6", "F6", { ctrlKey: true }],
      ["Shift+Tab as WebKitGTK spells it", "Tab", { key: "Unidentified", shiftKey: true }],
      ["F5 by its place alone", "F5", { key: "Unidentified" }],
    ])("%s goes to the program and leaves the focus where it is", (_name, key, mods) => {
      show();
      act(() => widgets[0].textarea!.focus());
      expect(press(key, mods)).toEqual({ handed: true, prevented: false });
      expect(document.activeElement).toBe(widgets[0].textarea);
    });

    it("is named beside the terminal, and the terminal's input is described by it", () => {
      show();
      const hint = container.querySelector(".terminal-head .terminal-hint")!;
      expect(hint.textContent).toBe("Press F6 to leave the terminal");
      expect(widgets[0].textarea!.getAttribute("aria-describedby")).toBe(hint.id);
    });
  });

  it("a new URL replaces the connection", () => {
    show();
    show({ wsUrl: "ws://127.0.0.1:7001/" });
    expect(sockets.map((s) => [s.url, s.closed])).toEqual([
      ["ws://127.0.0.1:6113/", true],
      ["ws://127.0.0.1:7001/", false],
    ]);
  });
});
