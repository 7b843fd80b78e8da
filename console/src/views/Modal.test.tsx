import type { ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DestroySiloDialog } from "./DestroySiloDialog";
import { imageStatus } from "./fixtures";
import { focusableIn } from "./Modal";
import { NewSiloDialog } from "./NewSiloDialog";
import { PairingDialog } from "./PairingDialog";
import { RemoveRuntimeDialog } from "./RemoveRuntimeDialog";
import { cleanup, mount } from "./testing";

afterEach(cleanup);

type Make = (onClose: () => void, busy: boolean) => ComponentChild;

// Every dialog of the console, with the control that takes the focus when it opens.
const dialogs: Array<[string, Make, string]> = [
  [
    "New silo",
    (onClose, busy) => (
      <NewSiloDialog
        siloImages={[imageStatus({ state: "present" })]}
        imageEvents={{}}
        onClose={onClose}
        onCreate={busy ? () => new Promise(() => undefined) : async () => undefined}
      />
    ),
    'input[placeholder="e.g. research-agent"]',
  ],
  [
    "Destroy silo",
    (onClose, busy) => <DestroySiloDialog siloId="pi-work" busy={busy} onCancel={onClose} onConfirm={() => undefined} />,
    "input",
  ],
  [
    "Pair a remote runtime",
    (onClose, busy) => <PairingDialog busy={busy} error="" onClose={onClose} onSubmit={() => undefined} />,
    'input[placeholder="10.0.0.5:18090"]',
  ],
  [
    "Remove remote runtime",
    (onClose, busy) => (
      <RemoveRuntimeDialog name="gw" address="gw.lan:18090" busy={busy} error="" onCancel={onClose} onConfirm={() => undefined} />
    ),
    "button",
  ],
];

function key(name: string, shiftKey = false) {
  const event = new KeyboardEvent("keydown", { key: name, shiftKey, bubbles: true, cancelable: true });
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(event);
  });
  return event;
}

/** Mounts an opener button, focuses it and opens the dialog from it. */
function open(make: Make, busy = false) {
  const onClose = vi.fn();
  const opener = mount(<button type="button">open</button>);
  opener.host.querySelector("button")!.focus();
  const dialog = mount(make(onClose, busy));
  return { onClose, opener: opener.host.querySelector("button")!, dialog };
}

describe.each(dialogs)("%s dialog", (title, make, first) => {
  it("is a named modal dialog that takes the focus", () => {
    const { dialog } = open(make);
    const box = dialog.host.querySelector('[role="dialog"]')!;
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(box.getAttribute("aria-labelledby")!)?.textContent).toBe(title);
    expect(document.activeElement).toBe(box.querySelector(first));
  });

  it("keeps Tab and Shift+Tab inside", () => {
    const { dialog } = open(make);
    const controls = focusableIn(dialog.host.querySelector('[role="dialog"]')!);
    controls[controls.length - 1].focus();
    expect(key("Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(controls[0]);
    expect(key("Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(controls[controls.length - 1]);
    // A focus that has left the dialog comes back with the next Tab.
    (document.activeElement as HTMLElement).blur();
    key("Tab");
    expect(document.activeElement).toBe(controls[0]);
  });

  it("closes on Escape and gives the focus back", () => {
    const { onClose, opener, dialog } = open(make);
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    dialog.unmount();
    expect(document.activeElement).toBe(opener);
  });
});

describe("Escape while busy", () => {
  it.each(dialogs.filter(([title]) => title !== "New silo"))("%s stays open", (_title, make) => {
    const { onClose } = open(make, true);
    key("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("New silo stays open while it creates", async () => {
    const [, make] = dialogs[0];
    const { onClose, dialog } = open(make, true);
    act(() => {
      (dialog.host.querySelector("form") as HTMLFormElement).dispatchEvent(new Event("submit", { cancelable: true }));
    });
    expect(dialog.host.querySelector('button[type="submit"]')!.textContent).toBe("Creating…");
    key("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });
});

it("only the dialog on top answers Escape", () => {
  const [, makeDestroy] = dialogs[1];
  const [, makePairing] = dialogs[2];
  const below = vi.fn();
  const top = vi.fn();
  mount(makeDestroy(below, false));
  mount(makePairing(top, false));
  key("Escape");
  expect([below.mock.calls.length, top.mock.calls.length]).toEqual([0, 1]);
});
