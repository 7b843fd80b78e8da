import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Image, Silo } from "../backend";
import { SecretsPanel, secretRows } from "./SecretsPanel";
import { piImage, silo } from "./fixtures";
import { button, buttonTexts, cleanup, click, mount, text, typeInto } from "./testing";

afterEach(cleanup);

const configured = (...names: string[]) =>
  Object.fromEntries(names.map((name) => [name, { configured: true }])) as Silo["secret_status"];

describe("secretRows", () => {
  it.each<[string, Partial<Silo>, Image | null, Array<[string, string, boolean]>]>([
    [
      "image secrets in image order, label or name",
      { secret_status: configured("BETA_API_KEY") },
      piImage,
      [
        ["ALPHA_API_KEY", "Alpha API key", false],
        ["BETA_API_KEY", "BETA_API_KEY", true],
      ],
    ],
    [
      "undeclared configured names follow, a declared text variable is not a secret row",
      { secret_status: configured("EXTRA", "QUARNVALE_START_URL", "ALPHA_API_KEY") },
      piImage,
      [
        ["ALPHA_API_KEY", "Alpha API key", true],
        ["BETA_API_KEY", "BETA_API_KEY", false],
        ["EXTRA", "EXTRA", true],
      ],
    ],
    ["image not in the catalogue", { secret_names: ["ONE", "TWO"] }, null, [["ONE", "ONE", true], ["TWO", "TWO", true]]],
    ["nothing at all", {}, { ...piImage, variables: [piImage.variables[0]] }, []],
  ])("%s", (_name, overrides, image, expected) => {
    const rows = secretRows(silo(overrides), image);
    expect(rows.map((r) => [r.name, r.label, r.configured])).toEqual(expected);
  });
});

function escape(el: Element, key = "Escape"): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, code: "Escape", bubbles: true, cancelable: true });
  act(() => {
    el.dispatchEvent(event);
  });
  return event;
}

function panel(overrides: Partial<Silo>, busy: Record<string, string> = {}) {
  const onReplace = vi.fn();
  const onClear = vi.fn();
  const m = mount(
    <SecretsPanel silo={silo(overrides)} image={piImage} busy={busy} onReplace={onReplace} onClear={onClear} />,
  );
  return { ...m, onReplace, onClear };
}

describe("SecretsPanel", () => {
  it("shows only the empty text without rows", () => {
    const { host } = mount(
      <SecretsPanel silo={silo({})} image={null} busy={{}} onReplace={() => {}} onClear={() => {}} />,
    );
    expect(text(host)).toBe("SecretsThis image has no secret variables.");
  });

  it("locks every button of a running silo and warns", () => {
    const { host } = panel({ status: "running", secret_status: configured("ALPHA_API_KEY") });
    expect(text(host)).toContain("Stop this silo to set, replace, or clear secrets.");
    expect(buttonTexts(host)).toEqual(["Replace", "Clear", "Set"]);
    expect([...host.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
  });

  it("locks only the busy row of a stopped silo", () => {
    const { host } = panel({ status: "stopped", secret_status: configured("ALPHA_API_KEY") }, { ALPHA_API_KEY: "Clearing" });
    expect(text(host)).not.toContain("Stop this silo");
    expect(button(host, "Replace").disabled).toBe(true);
    expect(button(host, "Clear").disabled).toBe(true);
    expect(button(host, "Set").disabled).toBe(false);
  });

  it("sets a value exactly as typed and empties the field; the editor stays open until the value is stored", async () => {
    const { host, rerender, onReplace } = panel({ status: "stopped" });
    let store!: (stored: boolean) => void;
    onReplace.mockImplementation(() => new Promise<boolean>((resolve) => (store = resolve)));
    click(button(host, "Set"));
    const input = host.querySelector("input")!;
    expect(input.type).toBe("password");
    expect(input.placeholder).toBe("Enter new value — it will not be shown again");
    expect(document.activeElement).toBe(input);
    expect(button(host, "Set value").disabled).toBe(true);

    typeInto(input, "  s3cret ");
    click(button(host, "Set value"));
    expect(onReplace).toHaveBeenCalledWith("ALPHA_API_KEY", "  s3cret ");
    expect(host.querySelector("input")!.value).toBe("");
    expect(button(host, "Set value").disabled).toBe(true);

    // The refresh that the save waits for reports the secret configured.
    rerender(
      <SecretsPanel silo={silo({ status: "stopped", secret_status: configured("ALPHA_API_KEY") })} image={piImage} busy={{}} onReplace={onReplace} onClear={vi.fn()} />,
    );
    await act(async () => store(true));
    expect(host.querySelector("input")).toBeNull();
    expect(text(host.querySelector(".secret-saved"))).toBe("Value saved.");
    expect(host.querySelector(".secret-saved")!.getAttribute("role")).toBe("status");
    // Set gave way to Replace and Clear: the focus that the closed editor held waits on the heading.
    expect(document.activeElement).toBe(host.querySelector("h2"));

    click(button(host, "Replace"));
    expect(host.querySelector(".secret-saved")).toBeNull();
  });

  it("Clear takes back the word that the value was saved", async () => {
    const { host, rerender, onReplace, onClear } = panel({ status: "stopped", secret_status: configured("ALPHA_API_KEY") });
    onReplace.mockResolvedValue(true);
    click(button(host, "Replace"));
    typeInto(host.querySelector("input")!, "s3cret");
    await act(async () => click(button(host, "Replace value")));
    expect(text(host.querySelector(".secret-row"))).toContain("ConfiguredReplaceClearValue saved.");
    click(button(host, "Clear"));
    expect(onClear).toHaveBeenCalledWith("ALPHA_API_KEY");
    rerender(<SecretsPanel silo={silo({ status: "stopped" })} image={piImage} busy={{}} onReplace={onReplace} onClear={onClear} />);
    expect(text(host.querySelector(".secret-row"))).toBe("Alpha API keyALPHA_API_KEYNot setSet");
  });

  // How the editor closes, and where the focus it held goes: back to the button that opened
  // it while that button still stands, as Cancel leaves it.
  it.each<[string, "set" | "replace", (host: HTMLElement) => Promise<void> | void, string]>([
    ["Cancel", "set", (host) => click(button(host, "Cancel")), "Set"],
    ["Escape", "set", (host) => void escape(host.querySelector("input")!), "Set"],
    // A key the engine has no name for is known by its place.
    ["Escape by its place alone", "set", (host) => void escape(host.querySelector("input")!, "Unidentified"), "Set"],
    ["Escape after a value was typed", "replace", (host) => {
      typeInto(host.querySelector("input")!, "half");
      escape(host.querySelector("input")!);
    }, "Replace"],
    ["a replaced value stored", "replace", async (host) => {
      typeInto(host.querySelector("input")!, "s3cret");
      await act(async () => click(button(host, "Replace value")));
    }, "Replace"],
  ])("closed by %s, the editor opened by %s gives the focus back to %s", async (_how, opener, close, focusAfter) => {
    const { host, onReplace } = panel({ status: "stopped", secret_status: opener === "replace" ? configured("ALPHA_API_KEY") : {} });
    onReplace.mockResolvedValue(true);
    const row = host.querySelector(".secret-row")!;
    click(button(row, opener === "set" ? "Set" : "Replace"));
    expect(document.activeElement).toBe(host.querySelector("input"));
    await close(host);
    expect(host.querySelector(".secret-edit")).toBeNull();
    expect(document.activeElement).toBe(button(host.querySelector(".secret-row")!, focusAfter));
  });

  it("Escape leaves the editor open while its value is being saved", () => {
    const { host, rerender, onReplace, onClear } = panel({ status: "stopped" });
    click(button(host.querySelector(".secret-row")!, "Set"));
    rerender(
      <SecretsPanel silo={silo({ status: "stopped" })} image={piImage} busy={{ ALPHA_API_KEY: "Replacing" }} onReplace={onReplace} onClear={onClear} />,
    );
    expect(escape(host.querySelector("input")!).defaultPrevented).toBe(false);
    expect(host.querySelector(".secret-edit")).not.toBeNull();
  });

  it("keeps the editor open, and says nothing was saved, when the value was not stored", async () => {
    const { host, onReplace } = panel({ status: "stopped" });
    onReplace.mockResolvedValue(false);
    click(button(host, "Set"));
    typeInto(host.querySelector("input")!, "s3cret");
    await act(async () => click(button(host, "Set value")));
    expect(host.querySelector("input")).not.toBeNull();
    expect(host.querySelector(".secret-saved")).toBeNull();
    click(button(host, "Cancel"));
    expect(host.querySelector("input")).toBeNull();
  });

  it("Enter in the editor sets the value; an empty field sends nothing", () => {
    const { host, onReplace } = panel({ status: "stopped" });
    click(button(host, "Set"));
    const form = host.querySelector("form.secret-edit") as HTMLFormElement;
    expect(form.contains(button(host, "Set value"))).toBe(true);
    expect(button(host, "Set value").type).toBe("submit");
    const submit = () => form.dispatchEvent(new Event("submit", { cancelable: true }));
    submit();
    expect(onReplace).not.toHaveBeenCalled();
    typeInto(host.querySelector("input")!, "s3cret");
    submit();
    expect(onReplace).toHaveBeenCalledWith("ALPHA_API_KEY", "s3cret");
  });

  it("locks every row while the backend is offline", () => {
    const { host } = mount(
      <SecretsPanel
        silo={silo({ status: "stopped", secret_status: configured("ALPHA_API_KEY") })}
        image={piImage}
        busy={{}}
        onReplace={() => {}}
        onClear={() => {}}
        offline
      />,
    );
    expect([...host.querySelectorAll("button")].map((b) => [b.textContent, b.disabled])).toEqual([
      ["Replace", true],
      ["Clear", true],
      ["Set", true],
    ]);
  });

  it("moves the editor to another row and clears the typed value", () => {
    const { host, onClear } = panel({ status: "stopped", secret_status: configured("BETA_API_KEY") });
    click(button(host, "Set"));
    typeInto(host.querySelector("input")!, "abc");
    click(button(host, "Replace"));
    expect(host.querySelectorAll("input")).toHaveLength(1);
    expect(host.querySelector("input")!.value).toBe("");
    expect(text(host.querySelector(".secret-edit"))).toContain("Replace value");
    click(button(host, "Cancel"));
    click(button(host, "Clear"));
    expect(onClear).toHaveBeenCalledWith("BETA_API_KEY");
  });

  it("reads Saving… while the edited row is busy", () => {
    const { host, rerender, onReplace, onClear } = panel({ status: "stopped" });
    click(button(host, "Set"));
    rerender(
      <SecretsPanel
        silo={silo({ status: "stopped" })}
        image={piImage}
        busy={{ ALPHA_API_KEY: "Replacing" }}
        onReplace={onReplace}
        onClear={onClear}
      />,
    );
    expect(button(host, "Saving…").disabled).toBe(true);
    expect(button(host, "Cancel").disabled).toBe(true);
  });
});
