import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DestroySiloDialog } from "./DestroySiloDialog";
import { button, cleanup, click, mount, text, typeInto } from "./testing";

afterEach(cleanup);

/** Enter in the confirmation field: the form is submitted. */
function enter(host: HTMLElement) {
  act(() => {
    host.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
  });
}

function dialog(busy = false) {
  const onCancel = vi.fn();
  const onConfirm = vi.fn();
  const m = mount(<DestroySiloDialog siloId="pi-work" busy={busy} onCancel={onCancel} onConfirm={onConfirm} />);
  return { ...m, onCancel, onConfirm };
}

describe("DestroySiloDialog", () => {
  it.each([
    ["", false],
    ["pi-wor", false],
    ["Pi-work", false],
    ["pi-work ", false],
    [" pi-work", false],
    ["pi-work", true],
  ])("typed %j enables, and Enter in the field confirms: %s", (typed, enabled) => {
    const { host, onConfirm } = dialog();
    typeInto(host.querySelector("input")!, typed);
    const confirm = button(host, "Permanently destroy");
    expect(confirm.disabled).toBe(!enabled);
    click(confirm);
    expect(onConfirm).toHaveBeenCalledTimes(enabled ? 1 : 0);
    enter(host);
    expect(onConfirm).toHaveBeenCalledTimes(enabled ? 2 : 0);
  });

  it("names the silo, focuses the field and cancels from button and backdrop", () => {
    const { host, onCancel } = dialog();
    expect(text(host.querySelector("p"))).toBe(
      "This permanently destroys pi-work: its container, browser profile, work directory, agent configuration, runtime secrets, and network policy state are removed. This cannot be undone.",
    );
    expect(text(host.querySelector("label span"))).toBe("Type pi-work to confirm");
    expect(document.activeElement).toBe(host.querySelector("input"));
    click(host.querySelector(".dialog")!);
    click(button(host, "Cancel"));
    click(host.querySelector(".dialog-overlay")!);
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("is locked while busy, except for the backdrop", () => {
    const { host, onCancel, onConfirm } = dialog(true);
    typeInto(host.querySelector("input")!, "pi-work");
    enter(host);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(button(host, "Destroying…").disabled).toBe(true);
    expect(button(host, "Cancel").disabled).toBe(true);
    click(host.querySelector(".dialog-overlay")!);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
