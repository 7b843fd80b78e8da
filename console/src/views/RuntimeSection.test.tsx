import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { remoteRuntimeOption, type LocalRuntimeOption } from "./runtimeChoice";
import { RuntimeSection, type RuntimeSectionProps } from "./RuntimeSection";
import { runtimeEntry as entry } from "./fixtures";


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
afterEach(() => render(null, host));

function mount(over: Partial<RuntimeSectionProps>) {
  const runtimes = over.runtimes === undefined ? null : over.runtimes;
  const props: RuntimeSectionProps = {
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
