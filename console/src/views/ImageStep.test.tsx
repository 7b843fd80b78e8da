import { afterEach, describe, expect, it, vi } from "vitest";
import type { ImageProgressEvent, ImageStatus } from "../backend";
import { ImageStep } from "./ImageStep";
import { imageStatus } from "./fixtures";
import { button, cleanup, click, mount, text } from "./testing";

afterEach(cleanup);

describe("ImageStep", () => {
  // The last column: whether the message is announced as an alert (a failure is).
  it.each<[string, Partial<ImageStatus>, ImageProgressEvent | null, string, string | null, boolean]>([
    ["done", {}, { name: "pi", phase: "load", done: true, error: null }, "Image loaded — ready to create the silo.", null, false],
    ["event error", {}, { name: "pi", phase: "download", done: true, error: "checksum mismatch" }, "checksum mismatch", "Try again", true],
    ["row error", { state: "error" }, null, "The image download failed.", "Try again", true],
    [
      "nothing yet",
      {},
      null,
      "This silo type needs the Pi coding agent image, which is not on this host yet. Download it (verified against the Quarnvale release signature) to continue.",
      "Download image",
      false,
    ],
  ])("%s", (_name, row, event, message, action, alert) => {
    const onDownload = vi.fn();
    const { host } = mount(<ImageStep info={imageStatus(row)} event={event} onDownload={onDownload} />);
    expect(text(host)).toContain(message);
    expect(text(host.querySelector('[role="alert"]')) || null).toBe(alert ? message : null);
    if (action) {
      click(button(host, action));
      expect(onDownload).toHaveBeenCalledTimes(1);
    } else {
      expect(host.querySelector("button")).toBeNull();
    }
  });

  it("leaves the size out of the legend when it is not known", () => {
    const { host } = mount(<ImageStep info={imageStatus({ size_bytes: 0 })} onDownload={() => {}} />);
    expect(text(host.querySelector("legend"))).toBe("Pi coding agent image");
  });
});
