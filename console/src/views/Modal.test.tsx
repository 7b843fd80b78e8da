import type { ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DestroySiloDialog } from "./DestroySiloDialog";
import { imageStatus } from "./fixtures";
import { focusableIn, Modal } from "./Modal";
import { NewSiloDialog } from "./NewSiloDialog";
import { PairingDialog } from "./PairingDialog";
import { RemoveRuntimeDialog } from "./RemoveRuntimeDialog";
import { cleanup, mount, settle } from "./testing";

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

function key(name: string | KeyboardEventInit, shiftKey = false) {
  const spelt = typeof name === "string" ? { key: name } : name;
  const event = new KeyboardEvent("keydown", { ...spelt, shiftKey, bubbles: true, cancelable: true });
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

// A key by its name, and by its place alone: WebKitGTK names Shift+Tab "Unidentified".
const spellings = (name: string): Array<[string, KeyboardEventInit]> => [
  ["by name", { key: name, code: name }],
  ["by place alone", { key: "Unidentified", code: name }],
];

describe.each(dialogs)("%s dialog", (title, make, first) => {
  it("is a named modal dialog that takes the focus", () => {
    const { dialog } = open(make);
    const box = dialog.host.querySelector('[role="dialog"]')!;
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(box.getAttribute("aria-labelledby")!)?.textContent).toBe(title);
    expect(document.activeElement).toBe(box.querySelector(first));
  });

  it.each(spellings("Tab"))("keeps Tab and Shift+Tab inside, the key spelt %s", (_how, tab) => {
    const { dialog } = open(make);
    const controls = focusableIn(dialog.host.querySelector('[role="dialog"]')!);
    controls[controls.length - 1].focus();
    expect(key(tab).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(controls[0]);
    expect(key(tab, true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(controls[controls.length - 1]);
    // A focus that has left the dialog comes back with the next Tab, and with the next Shift+Tab.
    (document.activeElement as HTMLElement).blur();
    key(tab);
    expect(document.activeElement).toBe(controls[0]);
    (document.activeElement as HTMLElement).blur();
    expect(key(tab, true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(controls[controls.length - 1]);
  });

  it.each(spellings("Escape"))("closes on Escape spelt %s and gives the focus back", (_how, escape) => {
    const { onClose, opener, dialog } = open(make);
    key(escape);
    expect(onClose).toHaveBeenCalledTimes(1);
    dialog.unmount();
    expect(document.activeElement).toBe(opener);
  });
});

// The dialogs whose busy state comes from outside, as it does while the root view runs their action.
describe.each(dialogs.filter(([title]) => title !== "New silo"))("%s dialog while busy", (_title, make, first) => {
  it("holds the focus that the disabled controls dropped, and gives it to its field when the action fails", async () => {
    const { dialog } = open(make);
    const box = dialog.host.querySelector<HTMLElement>('[role="dialog"]')!;
    (box.querySelector('button[type="submit"], button.danger, button') as HTMLElement).focus();
    // A focus left on a control that turned disabled counts as dropped, as some engines drop it.
    dialog.rerender(make(() => undefined, true));
    await settle();
    expect(document.activeElement).toBe(box);
    dialog.rerender(make(() => undefined, false));
    expect(document.activeElement).toBe(box.querySelector(first));
  });
});

describe("closing gives the focus back to the opener only while it still does what it did", () => {
  // The opener in its section, and what becomes of it while the dialog is open.
  const cases: Array<[string, "opener" | "heading", (opener: HTMLButtonElement) => void]> = [
    ["unchanged", "opener", () => undefined],
    ["with another caption (Pair… became Select)", "heading", (b) => void (b.textContent = "Select")],
    ["with another action under the same caption", "heading", (b) => b.setAttribute("data-focus-key", "select-remote")],
    ["disabled", "heading", (b) => void (b.disabled = true)],
    ["gone", "heading", (b) => b.remove()],
  ];
  it.each(cases)("opener %s: the focus goes to the %s", (_name, to, change) => {
    const section = mount(
      <section>
        <h2 tabIndex={-1}>Runtime</h2>
        <div>
          <button type="button" data-focus-key="pair-remote">
            Pair…
          </button>
        </div>
      </section>,
    );
    const opener = section.host.querySelector("button")!;
    opener.focus();
    const dialog = mount(
      <Modal labelledBy="t" onClose={() => undefined}>
        <h2 id="t">A dialog</h2>
        <input />
      </Modal>,
    );
    change(opener);
    dialog.unmount();
    expect(document.activeElement).toBe(to === "opener" ? opener : section.host.querySelector("h2"));
  });

  // A dialog that no control opened (it opened by itself), or whose opener went and had no section.
  it.each<[string, () => void]>([
    ["opened by itself", () => (document.activeElement as HTMLElement | null)?.blur()],
    ["opened by a control outside any section that is gone", () => undefined],
  ])("%s: the focus goes to the place the dialog names", (_name, before) => {
    const page = mount(
      <section>
        <h2 tabIndex={-1}>Runtime</h2>
      </section>,
    );
    const stray = mount(<button type="button">open</button>);
    stray.host.querySelector("button")!.focus();
    before();
    const heading = page.host.querySelector("h2")!;
    const dialog = mount(
      <Modal labelledBy="t" onClose={() => undefined} returnFocus={() => heading}>
        <h2 id="t">A dialog</h2>
        <input />
      </Modal>,
    );
    stray.unmount();
    dialog.unmount();
    expect(document.activeElement).toBe(heading);
  });

  it("leaves a focus that has moved out of the dialog where it is", () => {
    const page = mount(
      <section>
        <h2 tabIndex={-1}>Runtime</h2>
        <button type="button">open</button>
        <input aria-label="elsewhere" />
      </section>,
    );
    page.host.querySelector("button")!.focus();
    const dialog = mount(
      <Modal labelledBy="t" onClose={() => undefined}>
        <h2 id="t">A dialog</h2>
      </Modal>,
    );
    const elsewhere = page.host.querySelector("input")!;
    elsewhere.focus();
    dialog.unmount();
    expect(document.activeElement).toBe(elsewhere);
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
