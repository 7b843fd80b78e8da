import { afterEach, describe, expect, it, vi } from "vitest";
import type { ImageProgressEvent, ImageStatus, NewSiloInput, RedTeamStatus } from "../backend";
import { NewSiloDialog, SILO_ID_ERROR, parseDestinations, siloIdError, splitVariables, type NewSiloDialogProps } from "./NewSiloDialog";
import { imageStatus, piImage } from "./fixtures";
import { button, choose, cleanup, click, mount, queryButton, settle, text, typeInto } from "./testing";

afterEach(cleanup);

const present = imageStatus({ state: "present" });

function dialog(overrides: Partial<NewSiloDialogProps> = {}) {
  const p: NewSiloDialogProps = {
    siloImages: [present],
    imageEvents: {},
    onDownloadImage: vi.fn(),
    redTeam: { state: "passed" },
    onRedTeamRetry: vi.fn(),
    onClose: vi.fn(),
    onCreate: vi.fn().mockResolvedValue(undefined),
    ...overrides,
  };
  const m = mount(<NewSiloDialog {...p} />);
  return { ...m, p };
}

const idInput = (host: HTMLElement) => host.querySelector<HTMLInputElement>('input[placeholder="e.g. research-agent"]')!;
const createButton = (host: HTMLElement) => queryButton(host, "Create silo") ?? button(host, "Creating…");

describe("silo id validation", () => {
  it.each([
    ["", ""],
    ["   ", ""],
    ["a", ""],
    ["  research-agent  ", ""],
    ["7-up", ""],
    ["a".repeat(64), ""],
    ["a".repeat(65), SILO_ID_ERROR],
    ["-leading", SILO_ID_ERROR],
    ["Upper", SILO_ID_ERROR],
    ["under_score", SILO_ID_ERROR],
    ["in side", SILO_ID_ERROR],
  ])("%j -> %j", (typed, error) => {
    expect(siloIdError(typed)).toBe(error);
  });

  it("shows the message and disables creation for an invalid id", () => {
    const { host } = dialog();
    typeInto(idInput(host), "Bad-Id");
    expect(text(host.querySelector(".field-error"))).toBe(SILO_ID_ERROR);
    expect(createButton(host).disabled).toBe(true);
    // The field says that it is at fault, and which text says why.
    expect(idInput(host).getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(idInput(host).getAttribute("aria-describedby")!)).toBe(host.querySelector(".field-error"));
    typeInto(idInput(host), "bad-id");
    expect(host.querySelector(".field-error")).toBeNull();
    expect(createButton(host).disabled).toBe(false);
    expect([idInput(host).getAttribute("aria-invalid"), idInput(host).getAttribute("aria-describedby")]).toEqual(["false", null]);
  });
});

describe("request building", () => {
  it.each([
    ["a.example\nb.example:8443, c.example\nd.example", ["a.example", "b.example:8443", "c.example", "d.example"]],
    ["\n\n , ,\r\n  x.example  ,,\n", ["x.example"]],
    ["", []],
  ])("destinations %j", (typed, expected) => {
    expect(parseDestinations(typed)).toEqual(expected);
  });

  it("splits trimmed variable values into variables and secrets and drops blanks", () => {
    expect(
      splitVariables(piImage.variables, {
        QUARNVALE_START_URL: "  https://start.example/ ",
        ALPHA_API_KEY: " key ",
        BETA_API_KEY: "   ",
        UNDECLARED: "ignored",
      }),
    ).toEqual({ variables: { QUARNVALE_START_URL: "https://start.example/" }, secrets: { ALPHA_API_KEY: "key" } });
  });

  it("sends a blank id empty and the typed values of the chosen image", async () => {
    const { host, p } = dialog();
    const inputs = host.querySelectorAll<HTMLInputElement>(".field-grid input");
    expect([...inputs].map((i) => [i.type, i.placeholder])).toEqual([
      ["text", "https://example.com"],
      ["password", "Optional — Podman runtime secret"],
      ["password", "Optional — Podman runtime secret"],
    ]);
    typeInto(inputs[0], "https://start.example/");
    typeInto(inputs[1], "secret-value");
    typeInto(host.querySelector("textarea")!, "one.example\ntwo.example, three.example");
    click(createButton(host));
    await settle();
    expect(p.onCreate).toHaveBeenCalledWith({
      id: "",
      egress_policy: "deny",
      image_id: "pi-agent",
      variables: { QUARNVALE_START_URL: "https://start.example/" },
      secrets: { ALPHA_API_KEY: "secret-value" },
      allowed_destinations: ["one.example", "two.example", "three.example"],
    } satisfies NewSiloInput);
  });

  it("submits as a form, so that Enter in a field creates", async () => {
    const { host, p } = dialog();
    typeInto(idInput(host), "beta");
    const form = host.querySelector("form.dialog") as HTMLFormElement;
    expect(createButton(host).type).toBe("submit");
    expect(form.contains(idInput(host))).toBe(true);
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(p.onCreate).toHaveBeenCalledTimes(1);
    expect((p.onCreate as ReturnType<typeof vi.fn>).mock.calls[0][0].id).toBe("beta");
  });

  it.each<[string, Partial<NewSiloDialogProps>, Array<[string, boolean]>]>([
    ["offline: no creation, no download", { offline: true }, [["Create silo", true]]],
    [
      "offline without images",
      { offline: true, siloImages: [] },
      [["Download image", true], ["Create silo", true]],
    ],
    [
      "a download request in flight",
      { siloImages: [], downloadRequested: ["pi"] },
      [["Downloading…", true], ["Create silo", true]],
    ],
    [
      "a failed image while its request is in flight",
      { siloImages: [imageStatus({ state: "error" })], downloadRequested: ["pi"] },
      [["Downloading…", true], ["Create silo", true]],
    ],
  ])("%s", (_name, overrides, expected) => {
    const { host } = dialog(overrides);
    const shown = [...host.querySelectorAll("button")]
      .filter((b) => !["Cancel", "✕"].includes(b.textContent ?? ""))
      .map((b) => [b.textContent, b.disabled]);
    expect(shown).toEqual(expected);
  });

  it("sends no destinations with allow chosen, and keeps the text for deny", async () => {
    const { host, p } = dialog();
    typeInto(host.querySelector("textarea")!, "kept.example");
    typeInto(idInput(host), " my-silo ");
    const allow = host.querySelector<HTMLInputElement>('input[value="allow"]')!;
    click(allow);
    expect(host.querySelector("textarea")).toBeNull();
    click(createButton(host));
    await settle();
    expect((p.onCreate as ReturnType<typeof vi.fn>).mock.calls[0][0]).toMatchObject({
      id: "my-silo",
      egress_policy: "allow",
      allowed_destinations: [],
    });
    click(host.querySelector<HTMLInputElement>('input[value="deny"]')!);
    expect(host.querySelector("textarea")!.value).toBe("kept.example");
  });

  it("empties typed values when another image is chosen", () => {
    const other: ImageStatus = imageStatus({ name: "other", state: "present", details: {}, variables: piImage.variables });
    const { host } = dialog({ siloImages: [present, other] });
    const select = host.querySelector("select")!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["pi", "Pi coding agent — pi 0.85.1 · Browser 131.0"],
      ["other", "other"],
    ]);
    typeInto(host.querySelector(".field-grid input")!, "typed");
    choose(select, "other");
    expect(text(host.querySelector(".field-grid")?.closest("fieldset")?.querySelector("legend"))).toBe("other configuration");
    expect(host.querySelector<HTMLInputElement>(".field-grid input")!.value).toBe("");
  });

  it("does nothing for a ready image without a catalogue id", () => {
    const other = imageStatus({ name: "other", state: "present" });
    const { host, p } = dialog({ siloImages: [other] });
    click(createButton(host));
    expect(p.onCreate).not.toHaveBeenCalled();
  });
});

describe("creation failures", () => {
  it("shows the message, keeps the values and offers the missing image", async () => {
    const onCreate = vi.fn().mockRejectedValue(new Error("create failed: image-missing:pi, load it first"));
    const { host, p } = dialog({ onCreate });
    typeInto(idInput(host), "keep-me");
    createButton(host).focus();
    click(createButton(host));
    expect(button(host, "Creating…").disabled).toBe(true);
    // The engine drops the focus of the button that turned disabled.
    (document.activeElement as HTMLElement).blur();
    await settle();
    expect(host.querySelector('[role="alert"]')).toBe(host.querySelector(".dialog-error"));
    expect(text(host.querySelector(".dialog-error"))).toContain("create failed: image-missing:pi, load it first");
    // The failure brings the focus back into the dialog, to the field it opened on.
    expect(document.activeElement).toBe(idInput(host));
    expect(idInput(host).value).toBe("keep-me");
    expect(createButton(host).disabled).toBe(false);
    click(button(host, "Download the Pi coding agent image and retry"));
    expect(p.onDownloadImage).toHaveBeenCalledWith(["pi"]);
    expect(onCreate).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a text failure", "plain text failure", "plain text failure"],
    ["an unknown image marker", new Error("image-missing:PI"), "image-missing:PI"],
  ])("%s", async (_name, failure, shown) => {
    const { host } = dialog({ onCreate: vi.fn().mockRejectedValue(failure) });
    click(createButton(host));
    await settle();
    expect(text(host.querySelector(".dialog-error"))).toBe(shown);
    expect(queryButton(host, "Download the Pi coding agent image and retry")).toBeUndefined();
  });
});

describe("security gate", () => {
  it.each<[string, RedTeamStatus | null, string | null]>([
    [
      "running",
      { state: "running" },
      "↻ Security gate running — the 24-check red-team scan takes a few minutes. Silo creation will be enabled when it passes.",
    ],
    [
      "failed without detail",
      { state: "failed" },
      "Security gate failed: unknown reason. Silo creation stays disabled until it passes. Retry",
    ],
    [
      "failed with detail",
      { state: "failed", detail: "3 checks failed." },
      "Security gate failed: 3 checks failed. Silo creation stays disabled until it passes. Retry",
    ],
    ["passed", { state: "passed" }, null],
    ["not run", { state: "not_run" }, null],
    ["unread", null, null],
  ])("%s", (_name, redTeam, box) => {
    const { host, p } = dialog({ redTeam });
    const gate = host.querySelector(".dialog-error");
    if (box === null) {
      expect(gate).toBeNull();
      expect(createButton(host).disabled).toBe(false);
      return;
    }
    expect(text(gate)).toBe(box);
    expect(createButton(host).disabled).toBe(true);
    if (redTeam?.state === "failed") {
      click(button(host, "Retry"));
      expect(p.onRedTeamRetry).toHaveBeenCalledTimes(1);
    }
  });
});

describe("image step", () => {
  it.each([[null], [[]]])("with no status rows (%j) offers every known image", (rows) => {
    const { host, p } = dialog({ siloImages: rows });
    expect(text(host)).toContain("No agent images are downloaded on this host yet.");
    click(button(host, "Download image"));
    expect(p.onDownloadImage).toHaveBeenCalledWith(["pi"]);
    expect(createButton(host).disabled).toBe(true);
  });

  it.each<[string, ImageProgressEvent, string, number]>([
    [
      "download",
      { name: "pi", phase: "download", received: 1020054733, total: 2040109466, done: false, error: null },
      "Downloading 972.8 MB / 1.9 GB",
      50,
    ],
    ["verify", { name: "pi", phase: "verify", done: false, error: null }, "Verifying signature & checksums", 100],
    ["load", { name: "pi", phase: "load", done: false }, "Loading into the runtime", 100],
  ])("shows the %s phase with its bar while nothing is ready", (_name, event, phase, percent) => {
    const { host } = dialog({ siloImages: [imageStatus({ state: "downloading" })], imageEvents: { pi: event } });
    expect(text(host.querySelector(".image-step legend"))).toBe("Pi coding agent image (1.9 GB)");
    expect(text(host.querySelector(".image-step .setup-status-line"))).toBe(phase);
    const bar = host.querySelector<HTMLElement>('[role="progressbar"]')!;
    expect(bar.getAttribute("aria-valuenow")).toBe(String(percent));
    expect(bar.querySelector<HTMLElement>(".progress-fill")!.style.width).toBe(`${percent}%`);
    expect(button(host, "Cancel").disabled).toBe(true);
    expect(createButton(host).disabled).toBe(true);
  });

  it("keeps creation disabled while another image downloads although one is ready", () => {
    const event: ImageProgressEvent = { name: "other", phase: "download", received: 1, total: 2, done: false };
    const { host } = dialog({ siloImages: [present, imageStatus({ name: "other", state: "missing" })], imageEvents: { other: event } });
    expect(host.querySelector("select")).not.toBeNull();
    expect(createButton(host).disabled).toBe(true);
    expect(button(host, "Cancel").disabled).toBe(true);
  });

  it("moves to the image choice once the image turns present", () => {
    const props = {
      imageEvents: {},
      onClose: () => {},
      onCreate: () => Promise.resolve(),
    };
    const { host, rerender } = mount(<NewSiloDialog {...props} siloImages={[imageStatus({ state: "downloading" })]} />);
    expect(text(host.querySelector(".image-step"))).toContain("This silo type needs the Pi coding agent image");
    rerender(<NewSiloDialog {...props} siloImages={[present]} />);
    expect(host.querySelector(".image-step")).toBeNull();
    expect(host.querySelector("select")!.value).toBe("pi");
  });

  it("closes from the close button and the backdrop, not from inside", () => {
    const { host, p } = dialog();
    click(host.querySelector(".dialog")!);
    expect(p.onClose).not.toHaveBeenCalled();
    click(host.querySelector('button[aria-label="Close"]')!);
    click(host.querySelector(".dialog-overlay")!);
    click(button(host, "Cancel"));
    expect(p.onClose).toHaveBeenCalledTimes(3);
  });
});
