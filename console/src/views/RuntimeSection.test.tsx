import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { remoteRuntimeOption, type LocalRuntimeOption } from "./runtimeChoice";
import { RuntimeSection, type RuntimeSectionProps } from "./RuntimeSection";
import { runtimeEntry as entry } from "./fixtures";
import { button, cleanup, click, mount as mountAttached } from "./testing";


const local: LocalRuntimeOption = {
  title: "Local",
  detail: "WSL2 runtime on this host (stopped)",
  stateLabel: "Offline",
  stateClass: "offline",
  active: true,
  starting: false,
  startable: true,
};

let host: HTMLElement;
afterEach(() => {
  if (host) render(null, host);
  cleanup();
});

function sectionProps(over: Partial<RuntimeSectionProps>): RuntimeSectionProps {
  const runtimes = over.runtimes === undefined ? null : over.runtimes;
  return {
    local,
    remote: remoteRuntimeOption(null, "connecting", false, runtimes),
    runtimes,
    activeRemoteId: null,
    statuses: {},
    selecting: false,
    pairTestingId: null,
    onSelectLocal: vi.fn(),
    onStartLocal: vi.fn(),
    onSelectRemote: vi.fn(),
    onTest: vi.fn(),
    onRemove: vi.fn(),
    ...over,
  };
}

function mount(over: Partial<RuntimeSectionProps>) {
  const props = sectionProps(over);
  host = document.createElement("div");
  render(<RuntimeSection {...props} />, host);
  return props;
}
const box = (name: string) => host.querySelector(`[aria-label="${name}"]`)!;
const buttonsOf = (el: Element) => [...el.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]);

describe("RuntimeSection", () => {
  it("offers Start runtime on a stopped local runtime and Pair… while nothing is paired", () => {
    mount({});
    expect(box("Local runtime").className).toBe("runtime-option active");
    expect(buttonsOf(box("Local runtime"))).toEqual([["Start runtime", false]]);
    expect(buttonsOf(box("Remote runtime"))).toEqual([["Pair…", false]]);
    expect(host.querySelector(".runtime-subsection")).toBeNull();
  });

  it("while starting the local box reads Starting… and is disabled", () => {
    mount({ local: { ...local, starting: true } });
    expect(buttonsOf(box("Local runtime"))).toEqual([["Starting…", true]]);
  });

  it("lists paired runtimes; only the active one carries the marker and its state", () => {
    const runtimes = [entry("a", true), entry("b")];
    mount({
      runtimes,
      local: { ...local, active: false, startable: false },
      remote: remoteRuntimeOption(runtimes[0], "degraded", false, runtimes),
      activeRemoteId: "a",
      statuses: { a: "degraded" },
      pairTestingId: "b",
    });
    const rows = [...host.querySelectorAll(".runtime-row")];
    expect(rows.map((r) => r.querySelector("strong")!.textContent)).toEqual(["● name-a", "name-b"]);
    expect(rows.map((r) => r.querySelector(".state")!.className)).toEqual(["state warning", "state policy"]);
    expect(rows.map((r) => r.querySelector(".state")!.textContent)).toEqual(["Degraded", "Paired"]);
    expect(rows.map((r) => buttonsOf(r))).toEqual([
      [
        ["Test pairing", true],
        ["Remove", false],
      ],
      [
        ["Testing…", true],
        ["Remove", false],
      ],
    ]);
    expect(buttonsOf(box("Local runtime"))).toEqual([["Select", false]]);
    expect(buttonsOf(box("Remote runtime"))).toEqual([]);
    expect(rows[0].querySelector("small")!.textContent).toMatch(/^a\.lan:18090 · paired /);
  });

  it("disables switching controls while a switch runs and hands ids to the row handlers", () => {
    const props = mount({ runtimes: [entry("a"), entry("b")], selecting: true });
    expect(buttonsOf(box("Remote runtime"))).toEqual([["Select", true]]);
    const rows = [...host.querySelectorAll(".runtime-row")];
    expect(rows.every((r) => [...r.querySelectorAll("button")].every((b) => b.disabled))).toBe(true);

    const idle = mount({ runtimes: [entry("a"), entry("b")] });
    const [, second] = [...host.querySelectorAll(".runtime-row")];
    const [test, remove] = [...second.querySelectorAll("button")];
    test.click();
    remove.click();
    expect(idle.onTest).toHaveBeenCalledWith("b");
    expect(idle.onRemove).toHaveBeenCalledWith("b");
    expect(props.onTest).not.toHaveBeenCalled();
  });
});

describe("RuntimeSection keeps the focus off other actions", () => {
  const inactive = { ...local, active: false };
  const cases: Array<[name: string, caption: string, steps: LocalRuntimeOption[], focusAfter: string]> = [
    // Select makes the local box the active one: its Select goes and Start runtime moves up.
    ["Select", "Select", [inactive, { ...inactive, active: true }], "heading"],
    // Start runtime reads Starting… while it runs, then goes once the runtime is up.
    ["Start runtime", "Start runtime", [local, { ...local, starting: true }, { ...local, startable: false, detail: "WSL2 runtime on this host" }], "heading"],
  ];
  it.each(cases)("%s", (_name, caption, steps, focusAfter) => {
    const p = sectionProps({ local: steps[0] });
    const { host: at, rerender } = mountAttached(<RuntimeSection {...p} />);
    const pressed = button(at.querySelector('[aria-label="Local runtime"]')!, caption);
    act(() => pressed.focus());
    click(pressed);
    for (const step of steps.slice(1)) rerender(<RuntimeSection {...p} local={step} />);
    expect(document.activeElement).toBe(focusAfter === "heading" ? at.querySelector("h2") : button(at, focusAfter));
    const calls = () => [p.onSelectLocal, p.onStartLocal].map((f) => (f as ReturnType<typeof vi.fn>).mock.calls.length);
    const before = calls();
    const focused = document.activeElement;
    if (focused instanceof HTMLButtonElement) click(focused);
    expect(calls()).toEqual(before);
  });
});
