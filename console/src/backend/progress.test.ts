import { afterEach, describe, expect, it, vi } from "vitest";
import type { ImageProgressEvent } from "./types";

afterEach(() => {
  delete window.__QUARNVALE_HOST__;
  window.history.replaceState(null, "", "/");
  vi.resetModules();
  vi.doUnmock("./event");
});

const event: ImageProgressEvent = { name: "pi", phase: "verify", done: false, error: null };

describe("onImageProgress", () => {
  it("in mock mode joins the mock's listeners until unsubscribed", async () => {
    window.history.replaceState(null, "", "/?mock");
    const { onImageProgress } = await import("./progress");
    const { mockBackend } = await import("../mock/mockBackend");
    const seen: ImageProgressEvent[] = [];
    const stop = await onImageProgress((e) => seen.push(e));
    vi.useFakeTimers();
    try {
      const download = mockBackend().siloImagesDownload(["pi"]);
      await vi.advanceTimersByTimeAsync(400);
      stop();
      const before = seen.length;
      await vi.advanceTimersByTimeAsync(3_000);
      await download;
      expect(before).toBeGreaterThan(0);
      expect(seen).toHaveLength(before);
    } finally {
      vi.useRealTimers();
    }
  });

  it("in desktop mode listens through the event module and hands on the payload alone", async () => {
    window.__QUARNVALE_HOST__ = { post: () => undefined, receive: null };
    const unlisten = vi.fn(() => Promise.resolve());
    let deliver: ((e: unknown) => void) | null = null;
    const listen = vi.fn(async (_name: string, handler: (e: unknown) => void) => {
      deliver = handler;
      return unlisten;
    });
    vi.doMock("./event", () => ({ listen }));
    const { onImageProgress } = await import("./progress");
    const seen: unknown[] = [];
    const stop = await onImageProgress((e) => seen.push(e));
    expect(listen).toHaveBeenCalledWith("silo-image-progress", expect.any(Function));
    deliver!({ event: "silo-image-progress", id: 3, payload: event });
    expect(seen).toEqual([event]);
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("rejects when the listener cannot be registered", async () => {
    window.__QUARNVALE_HOST__ = { post: () => undefined, receive: null };
    vi.doMock("./event", () => ({ listen: () => Promise.reject("not permitted") }));
    const { onImageProgress } = await import("./progress");
    await expect(onImageProgress(() => undefined)).rejects.toBe("not permitted");
  });
});
