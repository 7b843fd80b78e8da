import { afterEach, describe, expect, it, vi } from "vitest";
import { useMockBackend } from "./choice";

const host = { post: () => undefined, receive: null };

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__QUARNVALE_HOST__;
  window.history.replaceState(null, "", "/");
});

describe("useMockBackend", () => {
  it.each<[string, boolean, boolean]>([
    ["/", false, true],
    ["/", true, false],
    ["/?mock", true, true],
    ["/?mock=0", true, true],
    ["/?mock=", true, true],
    ["/?a=1&mock=false", true, true],
    ["/?mockery", true, false],
    ["/?mockery", false, true],
    ["/?MOCK", true, false],
  ])("url %s, bridge %s -> %s", (url, bridge, mock) => {
    window.history.replaceState(null, "", url);
    if (bridge) window.__QUARNVALE_HOST__ = host;
    expect(useMockBackend()).toBe(mock);
  });

  it("answers false outside a page", () => {
    vi.stubGlobal("window", undefined);
    expect(useMockBackend()).toBe(false);
  });
});
