import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { button, cleanup, mount as mountView, settle } from "./testing";
import {
  ADDRESS_ERROR,
  CODE_ERROR,
  FINGERPRINT_ERROR,
  PairingDialog,
  pairingFieldAtFault,
  validatePairing,
  type PairingField,
} from "./PairingDialog";

const FP = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";

describe("pairing input checks", () => {
  it.each<[string, string, string, string, string, PairingField]>([
    ["all bad: the address decides", "nohost", "123", "IIII", ADDRESS_ERROR, "address"],
    ["bad address and bad code", "10.0.0.5", FP, "bad", ADDRESS_ERROR, "address"],
    ["port 0", "10.0.0.5:0", FP, "H4TV8RN6C", ADDRESS_ERROR, "address"],
    ["bracketed IPv6", "[::1]:18090", FP, "H4TV8RN6C", ADDRESS_ERROR, "address"],
    ["31 hex digits", "10.0.0.5:18090", FP.slice(1), "H4TV8RN6C", FINGERPRINT_ERROR, "fingerprint"],
    ["33 hex digits", "10.0.0.5:18090", FP + "a", "H4TV8RN6C", FINGERPRINT_ERROR, "fingerprint"],
    ["code with I", "10.0.0.5:18090", FP, "H4TV8RN6I", CODE_ERROR, "code"],
    ["code of 8", "10.0.0.5:18090", FP, "H4TV8RN6", CODE_ERROR, "code"],
    ["code with a hyphen cut to 9 characters", "10.0.0.5:18090", FP, "H4TV-8RN6", CODE_ERROR, "code"],
  ])("%s", (_name, address, fingerprint, code, error, field) => {
    expect(validatePairing(address, fingerprint, code)).toEqual({ error, field });
  });

  it.each<[string, PairingField | null]>([
    [
      "service unavailable: the remote runtime at 10.0.0.5:18090 is unreachable (TLS handshake refused: unexpected error: server certificate fingerprint does not match the pin)",
      "fingerprint",
    ],
    ["service rejected request: the pairing code has already been used", "code"],
    ["service rejected request: the pairing code is not valid", "code"],
    ["service unavailable: the remote runtime at 10.0.0.5:18090 is unreachable (connection refused)", null],
  ])("a failure saying %j is about the field %s", (message, field) => {
    expect(pairingFieldAtFault(message)).toBe(field);
  });

  it("normalises what it hands on", () => {
    const grouped = FP.toUpperCase().match(/.{4}/g)!.join(":");
    expect(validatePairing("  gw.lan:18090 ", grouped, "h4tv-8rn6-c")).toEqual({
      input: { address: "gw.lan:18090", fingerprint: FP, code: "H4TV8RN6C" },
    });
  });
});

describe("PairingDialog", () => {
  let host: HTMLElement;
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  function mount(props: Partial<Parameters<typeof PairingDialog>[0]> = {}) {
    host = document.createElement("div");
    document.body.append(host);
    const onSubmit = vi.fn();
    const onClose = vi.fn();
    act(() => render(<PairingDialog busy={false} error="" onClose={onClose} onSubmit={onSubmit} {...props} />, host));
    const inputs = [...host.querySelectorAll("input")];
    const type = (input: HTMLInputElement, value: string) =>
      act(() => {
        input.value = value;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const submit = () => act(() => void host.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true })));
    return { inputs, type, submit, onSubmit, onClose };
  }

  it("focuses the address and limits the field lengths", () => {
    const { inputs } = mount();
    expect(document.activeElement).toBe(inputs[0]);
    expect(inputs.map((i) => i.maxLength)).toEqual([-1, 39, 9]);
  });

  it("upper-cases a letter typed inside the code without moving the caret", () => {
    const { inputs } = mount();
    const code = inputs[2];
    act(() => {
      code.value = "H4aTV";
      code.setSelectionRange(3, 3);
      code.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect([code.value, code.selectionStart, code.selectionEnd]).toEqual(["H4ATV", 3, 3]);
  });

  it("shows the first failed check and submits nothing", () => {
    const { inputs, type, submit, onSubmit } = mount();
    type(inputs[0], "bad");
    type(inputs[2], "??");
    submit();
    expect([...host.querySelectorAll(".dialog-error")].map((e) => e.textContent)).toEqual([ADDRESS_ERROR]);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("a failed check is announced and takes the focus to the field at fault, marked invalid", () => {
    const { inputs, type, submit, onSubmit } = mount();
    type(inputs[0], "gw.lan:18090");
    type(inputs[1], "abc");
    act(() => inputs[2].focus());
    submit();
    expect(onSubmit).not.toHaveBeenCalled();
    const alert = host.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe(FINGERPRINT_ERROR);
    expect(document.activeElement).toBe(inputs[1]);
    expect(inputs.map((i) => i.getAttribute("aria-invalid"))).toEqual([null, "true", null]);
    expect(inputs[1].getAttribute("aria-describedby")).toBe(alert.id);
  });

  it("upper-cases the code, shows the matched fingerprint and submits normalised input", () => {
    const { inputs, type, submit, onSubmit } = mount({ error: "runtime gw:1 is already paired" });
    type(inputs[0], " gw.lan:18090 ");
    type(inputs[1], FP.replace(/(.{4})(?!$)/g, "$1 "));
    type(inputs[2], "h4tv8rn6c");
    expect(inputs[2].value).toBe("H4TV8RN6C");
    expect(host.querySelector(".hint code")?.textContent).toBe("A1B2:C3D4:E5F6:A7B8:C9D0:E1F2:A3B4:C5D6");
    submit();
    expect(onSubmit).toHaveBeenCalledWith({ address: "gw.lan:18090", fingerprint: FP, code: "H4TV8RN6C" });
    // The backend's error stays on its own line.
    expect([...host.querySelectorAll(".dialog-error")].map((e) => e.textContent)).toEqual(["runtime gw:1 is already paired"]);
  });

  it("while busy: fields and buttons disabled, submit ignored, backdrop still closes", () => {
    const { inputs, submit, onSubmit, onClose } = mount({ busy: true });
    expect(inputs.every((i) => i.disabled)).toBe(true);
    expect([...host.querySelectorAll("button")].map((b) => [b.textContent, b.disabled])).toEqual([
      ["Cancel", true],
      ["Pairing…", true],
    ]);
    submit();
    expect(onSubmit).not.toHaveBeenCalled();
    act(() => (host.querySelector(".dialog") as HTMLElement).click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => (host.querySelector(".dialog-overlay") as HTMLElement).click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("PairingDialog after a failed pairing", () => {
  afterEach(cleanup);
  const input = { busy: false, error: "", onClose: () => undefined, onSubmit: () => undefined };

  // The backend's message, and the field that then takes the focus back from the busy dialog.
  it.each([
    [
      "service unavailable: the remote runtime at 10.0.0.5:18090 is unreachable (TLS handshake refused: unexpected error: server certificate fingerprint does not match the pin)",
      1,
    ],
    ["service rejected request: the pairing code has already been used", 2],
    ["service unavailable: the remote runtime at 10.0.0.5:18090 is unreachable (connection refused)", 0],
  ])("%j: the focus goes to field %d, and the error is announced", async (message, field) => {
    const view = mountView(<PairingDialog {...input} />);
    await settle();
    const box = view.host.querySelector<HTMLElement>('[role="dialog"]')!;
    act(() => button(view.host, "Pair runtime").focus());
    view.rerender(<PairingDialog {...input} busy />);
    expect(document.activeElement).toBe(box);
    view.rerender(<PairingDialog {...input} error={message} />);
    const inputs = [...view.host.querySelectorAll("input")];
    expect(document.activeElement).toBe(inputs[field]);
    const alert = view.host.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe(message);
    // A field named by the message is marked, and described by it.
    expect(inputs.map((i) => i.getAttribute("aria-describedby"))).toEqual(inputs.map((_, i) => (field > 0 && i === field ? alert.id : null)));
  });
});
