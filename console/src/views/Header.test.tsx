import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Derived } from "./derived";
import { Header, statusPill } from "./Header";
import type { ConnectionState } from "./runtimeChoice";

const local = (over: Partial<Derived> = {}) => ({ setupState: null, noWsl: false, runtimeOffline: false, ...over });
const remote = { name: "build-server", address: "10.0.0.5:18090" };

describe("status pill", () => {
  it.each([
    ["not installed first", local({ setupState: "not_installed", noWsl: true, runtimeOffline: true }), true, ["Not installed", "offline", "Quarnvale runtime not installed yet"]],
    ["install failed over runtime offline", local({ setupState: "failed", runtimeOffline: true }), false, ["Install failed", "offline", "Quarnvale runtime install failed — last attempt did not complete"]],
    ["no WSL", local({ noWsl: true }), true, ["No WSL", "offline", "WSL2 not available on this host"]],
    ["runtime offline over offline", local({ runtimeOffline: true }), true, ["Runtime offline", "offline", "WSL2 runtime offline"]],
    ["offline shows the error as tooltip", local(), true, ["Offline", "offline", "backend gone"]],
    ["connected", local(), false, ["Connected", "ready", "Local Quarnvale services reachable"]],
  ] as const)("%s", (_name, d, offline, [text, className, title]) => {
    expect(statusPill(d, null, "connecting", false, offline, "backend gone")).toEqual({ text, className, title });
  });

  it.each([
    ["connecting", false, "Connecting", "warning busy", "Remote runtime build-server (10.0.0.5:18090) — connecting"],
    ["connected", false, "Connected", "ready", "Remote runtime build-server (10.0.0.5:18090) — connected"],
    ["degraded", false, "Degraded", "warning", "Remote runtime build-server (10.0.0.5:18090) — degraded"],
    ["error", false, "Pairing error", "offline", "Remote runtime build-server (10.0.0.5:18090) — pairing error"],
    ["connected", true, "Switching…", "busy", "Remote runtime build-server (10.0.0.5:18090) — switching target"],
  ] as const)("remote %s, switching %s", (state, switching, text, className, title) => {
    // A remote pill ignores the local setup state.
    expect(statusPill(local({ setupState: "not_installed" }), remote, state as ConnectionState, switching, false, "")).toEqual({
      text,
      className,
      title,
    });
  });
});

describe("Header", () => {
  let host: HTMLElement;
  afterEach(() => render(null, host));
  const props = {
    pill: { text: "Connected", className: "ready", title: "t" },
    showReveal: false,
    revealing: false,
    refreshing: false,
    onReveal: vi.fn(),
    onRefresh: vi.fn(),
    onNewSilo: vi.fn(),
  };
  const mount = (over: Record<string, unknown>) => {
    host = document.createElement("div");
    render(<Header choiceStored {...props} {...over} />, host);
    return host;
  };
  const buttons = (el: HTMLElement) => [...el.querySelectorAll("button")];

  it("before a choice: no pill, Refresh and New silo disabled", () => {
    const el = mount({ choiceStored: false });
    expect(el.querySelector(".state")).toBeNull();
    expect(buttons(el).map((b) => [b.textContent, b.disabled])).toEqual([
      ["↻ Refresh", true],
      ["+ New silo", true],
    ]);
  });

  it("with a choice: the pill and the reveal button while a reveal runs", () => {
    const el = mount({ showReveal: true, revealing: true, refreshing: true });
    expect(el.querySelector(".state")?.className).toBe("state ready");
    const [reveal, refresh] = buttons(el);
    expect([reveal.textContent, reveal.disabled]).toEqual(["Reading…", true]);
    expect(refresh.getAttribute("aria-label")).toBe("Refresh");
    expect(refresh.disabled).toBe(true);
    expect(refresh.querySelector(".spin")).not.toBeNull();
  });
});
