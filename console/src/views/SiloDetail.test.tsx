import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Silo } from "../backend";
import { SiloDetail, type SiloDetailProps } from "./SiloDetail";
import { piImage, silo } from "./fixtures";
import { button, buttonTexts, cleanup, click, mount, queryButton, text } from "./testing";

vi.mock("../terminal/TerminalTab", () => ({
  TerminalTab: (props: { silo: Silo; onBack: () => void }) => (
    <div class="fake-terminal">
      {`terminal of ${props.silo.id}`}
      <button onClick={props.onBack}>fake back</button>
    </div>
  ),
}));

afterEach(cleanup);

function props(overrides: Partial<SiloDetailProps> = {}): SiloDetailProps {
  return {
    silo: silo(),
    image: piImage,
    busy: "",
    pending: [],
    audit: [],
    requestBusy: {},
    secretBusy: {},
    clearBusy: false,
    onBack: vi.fn(),
    onAction: vi.fn(),
    onViewer: vi.fn(),
    onTerminal: vi.fn(),
    onAskDestroy: vi.fn(),
    onDecide: vi.fn(),
    onClearRequests: vi.fn(),
    onReplaceSecret: vi.fn(),
    onClearSecret: vi.fn(),
    ...overrides,
  };
}

const controls = (host: HTMLElement) => buttonTexts(host.querySelector(".controls")!);
const metaLabels = (host: HTMLElement) => [...host.querySelectorAll(".detail-meta dt")].map((dt) => dt.textContent);
const terminalTab = (host: HTMLElement) => button(host.querySelector(".tabs")!, "⌨ Terminal");

describe("SiloDetail controls and metadata by silo", () => {
  it.each([
    [
      "running with viewer and local terminal port",
      {},
      ["▣ Open browser", "⌨ Attach to agent", "Stop", "Restart", "Destroy"],
      ["Viewer", "Terminal", "Container", "Work", "Profile", "Created", "Updated"],
    ],
    [
      "running with viewer_port 0",
      { viewer_port: 0 },
      ["⌨ Attach to agent", "Stop", "Restart", "Destroy"],
      ["Terminal", "Container", "Work", "Profile", "Created", "Updated"],
    ],
    [
      "running with a terminal port above 6131",
      { terminal_port: 6140 },
      ["▣ Open browser", "Stop", "Restart", "Destroy"],
      ["Viewer", "Terminal", "Container", "Work", "Profile", "Created", "Updated"],
    ],
    [
      "stopped with a valid viewer port",
      { status: "stopped" },
      ["Start", "Restart", "Recover", "Destroy"],
      ["Viewer", "Terminal", "Container", "Work", "Profile", "Created", "Updated"],
    ],
    [
      "failed without ports, paths or times",
      { status: "failed", viewer_port: 0, terminal_port: 0, container: "", work_dir: "", profile_dir: "", created_at: "", updated_at: "" },
      ["Start", "Restart", "Recover", "Destroy"],
      [],
    ],
  ])("%s", (_name, overrides: Partial<Silo>, expectedControls, expectedMeta) => {
    const { host } = mount(<SiloDetail {...props({ silo: silo(overrides) })} />);
    expect(controls(host)).toEqual(expectedControls);
    expect(metaLabels(host)).toEqual(expectedMeta);
  });

  it("shows ports on loopback and full paths as tooltips", () => {
    const { host } = mount(<SiloDetail {...props()} />);
    const codes = [...host.querySelectorAll(".detail-meta code")] as HTMLElement[];
    expect(codes.map((c) => c.textContent)).toEqual([
      "127.0.0.1:6081",
      "127.0.0.1:6113",
      "quarnvale-research-pi",
      "/var/lib/quarnvale/research-pi/workdir",
      "/var/lib/quarnvale/research-pi/browser-profile",
    ]);
    expect(codes[3].title).toBe("/var/lib/quarnvale/research-pi/workdir");
  });

  it("heads with the catalogue image, or the image id when none matched", () => {
    const withImage = mount(<SiloDetail {...props()} />);
    expect(text(withImage.host.querySelector(".detail-head p"))).toBe(
      "Pi coding agent — Pi terminal coding agent with Chromium desktop",
    );
    const without = mount(<SiloDetail {...props({ image: null })} />);
    expect(text(without.host.querySelector(".detail-head p"))).toBe("Image pi-agent");
  });

  it("lists variables in record order, or says there are none", () => {
    const s = silo({ variables: { B_VAR: "2", A_VAR: "1" } });
    const { host } = mount(<SiloDetail {...props({ silo: s })} />);
    expect([...host.querySelectorAll(".kv-name")].map((n) => n.textContent)).toEqual(["B_VAR", "A_VAR"]);
    const empty = mount(<SiloDetail {...props({ silo: silo({ variables: undefined }) })} />);
    expect(text(empty.host)).toContain("No regular variables are set for this silo.");
  });
});

describe("SiloDetail busy labels", () => {
  it.each([
    ["running", "Restarting", ["▣ Open browser", "⌨ Attach to agent", "Restarting", "Restarting", "Destroy"]],
    ["stopped", "Starting", ["Starting", "Starting", "Starting", "Destroy"]],
    ["stopped", "Destroying", ["Destroying", "Destroying", "Destroying", "Destroying…"]],
  ])("%s silo busy %s", (status, busy, expected) => {
    const { host } = mount(<SiloDetail {...props({ silo: silo({ status }), busy })} />);
    expect(controls(host)).toEqual(expected);
    for (const b of host.querySelector(".controls")!.querySelectorAll("button")) {
      const opener = b.textContent === "▣ Open browser" || b.textContent === "⌨ Attach to agent";
      expect(b.disabled).toBe(!opener);
    }
  });
});

describe("SiloDetail handlers", () => {
  it.each([
    ["running", "Stop", "stop"],
    ["running", "Restart", "restart"],
    ["stopped", "Start", "start"],
    ["stopped", "Recover", "recover"],
  ])("%s: %s reports %s", (status, caption, action) => {
    const p = props({ silo: silo({ status }) });
    const { host } = mount(<SiloDetail {...p} />);
    click(button(host, caption));
    expect(p.onAction).toHaveBeenCalledWith(action);
  });

  it("routes the open, destroy and back buttons", () => {
    const p = props();
    const { host } = mount(<SiloDetail {...p} />);
    click(button(host, "▣ Open browser"));
    click(button(host, "⌨ Attach to agent"));
    click(button(host, "Destroy"));
    click(button(host, "← All silos"));
    expect([p.onViewer, p.onTerminal, p.onAskDestroy, p.onBack].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([1, 1, 1, 1]);
  });
});

// A silo whose actions run as the root view runs them: the buttons go busy, the
// busy label goes, and the refresh that follows brings the new status.
function Acting({ from, onAction, steps }: { from: string; onAction: (a: string) => void; steps: { end?: (status: string) => void } }) {
  const [status, setStatus] = useState(from);
  const [busy, setBusy] = useState("");
  steps.end = (next) => {
    act(() => setBusy(""));
    act(() => setStatus(next));
  };
  return (
    <SiloDetail
      {...props({ silo: silo({ status }), busy })}
      onAction={(action) => {
        onAction(action);
        setBusy("Working");
      }}
    />
  );
}

type Press = "key" | "click" | "click without focus";

// What a browser does for a press of each kind on a button.
function press(how: Press, el: HTMLElement) {
  act(() => {
    if (how !== "key") el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    if (how !== "click without focus") el.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
  });
  click(el);
}

// Space (or Enter) on whatever has the focus: a button there is pressed.
function keyOnFocus() {
  const at = document.activeElement as HTMLElement | null;
  act(() => {
    at?.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true }));
  });
  if (at instanceof HTMLButtonElement && !at.disabled) click(at);
}

describe("SiloDetail keeps the focus off other actions", () => {
  const cases: Array<[caption: string, from: string, to: string, focusAfter: string]> = [
    ["Start", "stopped", "running", "heading"],
    ["Stop", "running", "stopped", "heading"],
    ["Restart", "running", "running", "Restart"],
    ["Restart", "stopped", "running", "Restart"],
    ["Recover", "stopped", "running", "heading"],
  ];
  const presses: Press[] = ["key", "click", "click without focus"];
  it.each(cases.flatMap(([caption, from, to, after]) => presses.map((how) => [caption, from, to, after, how] as const)))(
    "%s on a %s silo (%s after) leaves the focus on %s, pressed by %s",
    (caption, from, to, after, how) => {
      const onAction = vi.fn();
      const steps: { end?: (status: string) => void } = {};
      const { host } = mount(<Acting from={from} onAction={onAction} steps={steps} />);
      press(how, button(host, caption));
      expect(onAction).toHaveBeenCalledTimes(1);
      steps.end!(to);

      const heading = host.querySelector(".detail-head h2");
      const focused = document.activeElement as HTMLElement;
      if (after === "heading") expect(focused).toBe(heading);
      else expect((focused.textContent ?? "").trim()).toBe(after);

      // One more press of the key acts on nothing but the same action.
      keyOnFocus();
      if (after === "heading") expect(onAction).toHaveBeenCalledTimes(1);
      else expect(onAction.mock.calls).toEqual([[onAction.mock.calls[0][0]], [onAction.mock.calls[0][0]]]);
    },
  );

  it("leaves a focus that the operator moved elsewhere meanwhile where it is", () => {
    const steps: { end?: (status: string) => void } = {};
    const { host } = mount(<Acting from="running" onAction={vi.fn()} steps={steps} />);
    press("key", button(host, "Stop"));
    const back = button(host, "← All silos");
    act(() => back.focus());
    steps.end!("stopped");
    expect(document.activeElement).toBe(back);
  });

  it("takes the focus to the heading when it opens in place of what held it", () => {
    const { host } = mount(<SiloDetail {...props()} />);
    expect(document.activeElement).toBe(host.querySelector(".detail-head h2"));
  });
});

describe("SiloDetail terminal tab", () => {
  it.each([
    ["running with a port", { status: "running", terminal_port: 6113 }, true],
    ["running with a non-local port", { status: "running", terminal_port: 6200 }, true],
    ["running with port 0", { status: "running", terminal_port: 0 }, false],
    ["stopped", { status: "stopped", terminal_port: 6113 }, false],
  ])("%s: enabled %s", (_name, overrides: Partial<Silo>, enabled) => {
    const { host } = mount(<SiloDetail {...props({ silo: silo(overrides) })} />);
    expect(terminalTab(host).disabled).toBe(!enabled);
    expect(terminalTab(host).title).toBe(
      enabled ? "Attach to the agent terminal in-app" : "Available while the silo is running with a terminal port",
    );
  });

  it("opens the terminal, keeps it across a stop, and goes back to the detail tab", () => {
    const p = props();
    const { host, rerender } = mount(<SiloDetail {...p} />);
    click(terminalTab(host));
    expect(text(host.querySelector(".fake-terminal"))).toContain("terminal of research-pi");
    expect(host.querySelector(".detail-head")).toBeNull();

    rerender(<SiloDetail {...p} silo={silo({ status: "stopped" })} />);
    expect(host.querySelector(".fake-terminal")).not.toBeNull();
    expect(terminalTab(host).disabled).toBe(true);

    click(button(host, "fake back"));
    expect(host.querySelector(".fake-terminal")).toBeNull();
    expect(host.querySelector(".detail-head")).not.toBeNull();
    expect(queryButton(host, "Start")).toBeDefined();
  });
});

describe("while the backend is offline", () => {
  it.each<[string, Partial<Silo>]>([
    ["running", {}],
    ["stopped", { status: "stopped" }],
  ])("every action of a %s silo is disabled, the tabs are not", (_name, overrides) => {
    const pending = [
      {
        request_id: "r1",
        status: "pending",
        created_at: "",
        request: { workspace_id: "research-pi", destination: "code.example.com", port: 443, protocol: "https" },
      },
    ];
    const s = silo({ ...overrides, secret_status: { ALPHA_API_KEY: { configured: true } } });
    const { host } = mount(<SiloDetail {...props({ silo: s, pending, offline: true })} />);
    const actions = [...host.querySelectorAll(".detail-head button, .panel button")].filter((b) => !b.closest(".tabs"));
    expect(actions.length).toBeGreaterThan(8);
    expect(actions.filter((b) => !(b as HTMLButtonElement).disabled).map((b) => b.textContent)).toEqual([]);
    expect(button(host, "← All silos").disabled).toBe(false);
    expect(button(host.querySelector(".tabs")!, "Detail").disabled).toBe(false);
  });
});
