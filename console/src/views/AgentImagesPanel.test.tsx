import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ImageProgressEvent, ImageStatus } from "../backend";
import { AgentImagesPanel } from "./AgentImagesPanel";
import { imageStatus } from "./fixtures";
import { button, buttons, buttonTexts, cleanup, click, mount, text } from "./testing";

afterEach(cleanup);

function panel(images: ImageStatus[] | null, events: Record<string, ImageProgressEvent> = {}, latest = true) {
  const onDownload = vi.fn();
  const onDownloadLatest = vi.fn();
  const m = mount(
    <AgentImagesPanel
      images={images}
      events={events}
      onDownload={onDownload}
      onDownloadLatest={latest ? onDownloadLatest : undefined}
    />,
  );
  return { ...m, onDownload, onDownloadLatest };
}

// The right part of a row; its direct parts joined by " | ".
const rowState = (host: HTMLElement, index = 0) => {
  const right = host.querySelectorAll(".silo-image-row")[index].lastElementChild as HTMLElement;
  return right.children.length === 0 ? text(right) : [...right.children].map((c) => text(c)).join(" | ");
};

describe("AgentImagesPanel", () => {
  it.each([[null], [[]]])("shows nothing for %j", (images) => {
    expect(panel(images).host.innerHTML).toBe("");
  });

  it("shows no head buttons when every image is ready", () => {
    const { host } = panel([imageStatus({ state: "present" }), imageStatus({ name: "b", state: "present" })]);
    expect(buttonTexts(host)).toEqual([]);
    expect([rowState(host, 0), rowState(host, 1)]).toEqual(["Ready", "Ready"]);
  });

  it("offers the head downloads while there is work to do", () => {
    const { host, onDownload, onDownloadLatest } = panel([imageStatus({ state: "missing" })]);
    expect(buttonTexts(host)).toEqual(["Download latest images", "Download all", "Download"]);
    click(button(host, "Download all"));
    click(button(host, "Download latest images"));
    click(button(host, "Download"));
    expect(onDownload.mock.calls).toEqual([[["*"]], [["pi"]]]);
    expect(onDownloadLatest).toHaveBeenCalledTimes(1);
  });

  it("leaves out the latest button without its handler", () => {
    const { host } = panel([imageStatus({ state: "missing" })], {}, false);
    expect(buttonTexts(host)).toEqual(["Download all", "Download"]);
  });

  it("shows name, size and details, leaving out empty ones", () => {
    const { host } = panel([imageStatus(), imageStatus({ name: "bare", size_bytes: 0, details: { pi: "" } })]);
    const names = [...host.querySelectorAll(".silo-image-name")].map((n) =>
      [...n.children].map((c) => c.textContent),
    );
    expect(names).toEqual([["Pi coding agent", "1.9 GB", "pi 0.85.1 · Browser 131.0"], ["bare"]]);
  });

  it.each<[string, Partial<ImageStatus>, ImageProgressEvent | undefined, string, string | null]>([
    ["active download", { state: "downloading" }, { name: "pi", phase: "download", received: 512, total: 2048, done: false }, "Downloading 1 KB / 2 KB | ", "25"],
    ["verify fills the bar", { state: "downloading" }, { name: "pi", phase: "verify", done: false, error: null }, "Verifying signature & checksums | ", "100"],
    ["load fills the bar", { state: "downloading" }, { name: "pi", phase: "load", done: false }, "Loading into the runtime | ", "100"],
    ["event error on a present row", { state: "present" }, { name: "pi", phase: "download", done: true, error: "disk full" }, "disk full | Try again", null],
    ["row error without event", { state: "error" }, undefined, "The download failed. | Try again", null],
    ["done event, present row", { state: "present" }, { name: "pi", phase: "load", done: true, error: null }, "Ready", null],
    ["done event, row not yet re-read", { state: "downloading" }, { name: "pi", phase: "load", done: true }, "Not downloaded | Download", null],
  ])("%s", (_name, row, event, shown, percent) => {
    const { host, onDownload } = panel([imageStatus(row)], event ? { pi: event } : {});
    expect(rowState(host)).toBe(shown);
    const bar = host.querySelector('[role="progressbar"]');
    expect(bar?.getAttribute("aria-valuenow") ?? null).toBe(percent);
    if (shown.endsWith("Try again")) {
      click(button(host, "Try again"));
      expect(onDownload).toHaveBeenCalledWith(["pi"]);
    }
  });

  it.each<[string, ImageStatus[], Record<string, ImageProgressEvent>, string[] | null, boolean, Array<[string, boolean]>]>([
    [
      "idle",
      [imageStatus({ state: "missing" })],
      {},
      null,
      false,
      [["Download latest images", false], ["Download all", false], ["Download", false]],
    ],
    [
      "a request for the image in flight",
      [imageStatus({ state: "missing" })],
      {},
      ["pi"],
      false,
      [["Download latest images", true], ["Downloading…", true], ["Downloading…", true]],
    ],
    [
      "a request for every image in flight",
      [imageStatus({ state: "missing" }), imageStatus({ name: "b", state: "error" })],
      {},
      ["*"],
      false,
      [["Download latest images", true], ["Downloading…", true], ["Downloading…", true], ["Downloading…", true]],
    ],
    [
      "another image downloading",
      [imageStatus({ state: "missing" }), imageStatus({ name: "b", state: "missing" })],
      { b: { name: "b", phase: "download", received: 1, total: 4, done: false } },
      null,
      false,
      [["Download latest images", true], ["Downloading…", true], ["Download", true]],
    ],
    [
      "offline",
      [imageStatus({ state: "missing" })],
      {},
      null,
      true,
      [["Download latest images", true], ["Download all", true], ["Download", true]],
    ],
  ])("download buttons: %s", (_name, images, events, requested, offline, expected) => {
    const { host } = mount(
      <AgentImagesPanel
        images={images}
        events={events}
        onDownload={() => {}}
        onDownloadLatest={() => {}}
        requested={requested}
        offline={offline}
      />,
    );
    expect([...host.querySelectorAll("button")].map((b) => [b.textContent, b.disabled])).toEqual(expected);
  });
});

describe("AgentImagesPanel: the focus after a download", () => {
  interface Shown {
    images: ImageStatus[];
    events?: Record<string, ImageProgressEvent>;
    requested?: string[] | null;
  }
  const view = ({ images, events = {}, requested = null }: Shown) => (
    <AgentImagesPanel images={images} events={events} onDownload={() => {}} onDownloadLatest={() => {}} requested={requested} />
  );
  const missing = (name: string) => imageStatus({ name, state: "missing" });
  const present = (name: string) => imageStatus({ name, state: "present" });
  const active = (name: string): ImageProgressEvent => ({ name, phase: "download", received: 1, total: 4, done: false });
  // The button pressed (the n-th of its caption), the panel while its request is in flight, then
  // after; where the focus lands: a button's caption (the n-th of it), or the heading.
  const cases: Array<[string, [string, number], Shown, Shown, [string, number] | "heading"]> = [
    [
      "a row's download runs",
      ["Download", 0],
      { images: [missing("pi"), missing("b")], requested: ["pi"] },
      { images: [missing("pi"), missing("b")], events: { pi: active("pi") } },
      "heading",
    ],
    [
      "a row's download ended before its progress showed",
      ["Download", 0],
      { images: [missing("pi"), missing("b")], requested: ["pi"] },
      { images: [present("pi"), missing("b")] },
      ["Download", 0],
    ],
    [
      "the request for a row's download failed",
      ["Download", 1],
      { images: [missing("pi"), missing("b")], requested: ["b"] },
      { images: [missing("pi"), missing("b")] },
      ["Download", 1],
    ],
    [
      "a failed row's new attempt runs",
      ["Try again", 0],
      { images: [imageStatus({ state: "error" })], requested: ["pi"] },
      { images: [imageStatus({ state: "error" })], events: { pi: active("pi") } },
      "heading",
    ],
    [
      "every download is done",
      ["Download all", 0],
      { images: [missing("pi"), missing("b")], requested: ["*"] },
      { images: [present("pi"), present("b")] },
      "heading",
    ],
  ];
  it.each(cases)("%s", (_name, [caption, nth], during, after, focus) => {
    const before: Shown = { images: during.images.map((row) => ({ ...row })) };
    const { host, rerender } = mount(view(before));
    const pressed = buttons(host).filter((b) => text(b) === caption)[nth];
    act(() => pressed.focus());
    click(pressed);
    // The buttons are locked while the request is in flight; the engine drops the focus to the page.
    act(() => pressed.blur());
    rerender(view(during));
    rerender(view(after));
    expect(document.activeElement).toBe(
      focus === "heading" ? host.querySelector(".panel-head h2") : buttons(host).filter((b) => text(b) === focus[0])[focus[1]],
    );
  });
});
