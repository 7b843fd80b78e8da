import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AuditEvent, PendingRequest } from "../backend";
import { NetworkActivityPanel, describeDecision, groupRequests, recentDecisions } from "./NetworkActivityPanel";
import { decision, pendingRequest, silo } from "./fixtures";
import { button, cleanup, click, mount, text } from "./testing";

afterEach(cleanup);

function panel(pending: PendingRequest[], audit: AuditEvent[] = [], busy: Record<string, string> = {}, clearBusy = false) {
  const onDecide = vi.fn();
  const onClear = vi.fn();
  const m = mount(
    <NetworkActivityPanel
      silo={silo()}
      pending={pending}
      audit={audit}
      busy={busy}
      clearBusy={clearBusy}
      onDecide={onDecide}
      onClear={onClear}
    />,
  );
  return { ...m, onDecide, onClear };
}

describe("groupRequests", () => {
  it("groups by destination and port in first-seen order", () => {
    const groups = groupRequests([
      pendingRequest("a1"),
      pendingRequest("b1", { destination: "pypi.example.org" }),
      pendingRequest("a2"),
      pendingRequest("a3", { port: 8443 }),
      pendingRequest("b2", { destination: "pypi.example.org" }),
    ]);
    expect(groups.map((g) => g.map((r) => r.request_id))).toEqual([["a1", "a2"], ["b1", "b2"], ["a3"]]);
  });
});

describe("requests tab", () => {
  it("says when nothing is pending", () => {
    const { host } = panel([]);
    expect(text(host)).toContain("No pending connection requests for research-pi.");
    expect(text(host.querySelector(".tabs"))).toBe("Requests Decision history");
  });

  it.each([
    [1, "1 pending connection"],
    [2, "2 pending connections"],
  ])("%d request(s): %s", (n, line) => {
    const pending = Array.from({ length: n }, (_, i) => pendingRequest(`r${i}`, { destination: `h${i}.example.com` }));
    const { host } = panel(pending);
    expect(text(host.querySelector(".group-tools span"))).toBe(line);
    expect(text(host.querySelector(".count-pill"))).toBe(String(n));
  });

  it("decides every request of a group with the pressed decision", () => {
    const pending = [pendingRequest("r1"), pendingRequest("r2"), pendingRequest("r3")];
    const { host, onDecide } = panel(pending);
    expect(host.querySelectorAll(".approval")).toHaveLength(1);
    expect(text(host.querySelector(".approval strong"))).toBe("code.example.com:443×3 grouped");
    expect(text(host.querySelector(".approval p"))).toBe(
      `https · requested ${new Date(pending[0].created_at).toLocaleString()}`,
    );
    click(button(host, "Allow 10 min"));
    expect(onDecide.mock.calls).toEqual([
      ["r1", "allow_for"],
      ["r2", "allow_for"],
      ["r3", "allow_for"],
    ]);
  });

  it.each([
    ["Allow once", "allow_once"],
    ["Allow", "allow_permanent"],
    ["Deny", "deny"],
  ])("%s sends %s", (caption, value) => {
    const { host, onDecide } = panel([pendingRequest("r1")]);
    click(button(host, caption));
    expect(onDecide.mock.calls).toEqual([["r1", value]]);
  });

  it("disables a group while any of its requests is busy, and the clear button while clearing", () => {
    const pending = [pendingRequest("r1"), pendingRequest("r2"), pendingRequest("x", { destination: "other.example" })];
    const { host, onClear } = panel(pending, [], { r2: "Approving" }, false);
    const [busyGroup, freeGroup] = [...host.querySelectorAll(".approval")];
    expect([...busyGroup.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    expect([...freeGroup.querySelectorAll("button")].some((b) => b.disabled)).toBe(false);
    click(button(host, "Clear pending (deny all)"));
    expect(onClear).toHaveBeenCalledTimes(1);

    const clearing = panel(pending, [], {}, true);
    expect(button(clearing.host, "Clearing…").disabled).toBe(true);
  });
});

describe("the focus after a decision", () => {
  const a = [pendingRequest("a1"), pendingRequest("a2")];
  const b = [pendingRequest("b1", { destination: "pypi.example.org" })];
  const view = (pending: PendingRequest[], busy: Record<string, string> = {}, clearBusy = false) => (
    <NetworkActivityPanel silo={silo()} pending={pending} audit={[]} busy={busy} clearBusy={clearBusy} onDecide={vi.fn()} onClear={vi.fn()} />
  );
  const busyOf = (pending: PendingRequest[]) => Object.fromEntries(pending.map((p) => [p.request_id, "Working"]));
  // The button pressed and the index of its group; what is pending once the action is done; where
  // the focus lands: the same button in the group of that index, or the heading.
  const left: Record<string, PendingRequest[]> = { "the other group": b, "the first group": a, "both groups": [...a, ...b], nothing: [] };
  const cases: Array<[caption: string, group: number, after: string, focus: number | "heading"]> = [
    ["Allow once", 0, "the other group", 0],
    ["Allow 10 min", 0, "the other group", 0],
    ["Allow", 0, "the other group", 0],
    ["Deny", 0, "the other group", 0],
    ["Deny", 1, "the first group", "heading"],
    // The decision failed: the group is still pending.
    ["Allow", 0, "both groups", 0],
    ["Clear pending (deny all)", 0, "nothing", "heading"],
  ];
  it.each(cases)("%s in group %d, then %s pending: the focus lands in group %s", (caption, group, name, focus) => {
    const after = left[name];
    const { host, rerender } = mount(view([...a, ...b]));
    const clearing = caption.startsWith("Clear");
    const pressed = button(clearing ? host : host.querySelectorAll(".approval")[group], caption);
    act(() => pressed.focus());
    click(pressed);
    // While the action runs its buttons are disabled, and the engine drops the focus to the page.
    act(() => pressed.blur());
    rerender(view([...a, ...b], clearing ? {} : busyOf(group === 0 ? a : b), clearing));
    rerender(view([...a, ...b]));
    rerender(view(after));
    expect(document.activeElement).toBe(
      focus === "heading" ? host.querySelector(".panel-head h2") : button(host.querySelectorAll(".approval")[focus], caption),
    );
  });
});

describe("decision history", () => {
  const now = Date.parse("2026-06-01T12:00:00.000Z");

  it.each([
    ["allow without expiry", decision("a", "2026-06-01T10:00:00Z", "allow"), "Approved", "state ready", "Approved permanently"],
    ["allow with empty expiry", decision("a", "2026-06-01T10:00:00Z", "allow", ""), "Approved", "state ready", "Approved permanently"],
    [
      "allow until later",
      decision("a", "2026-06-01T10:00:00Z", "allow", "2026-06-01T12:10:00Z"),
      "Approved",
      "state ready",
      `Approved until ${new Date("2026-06-01T12:10:00Z").toLocaleString()}`,
    ],
    [
      "allow expiring exactly now",
      decision("a", "2026-06-01T10:00:00Z", "allow", "2026-06-01T12:00:00.000Z"),
      "Expired",
      "state",
      `Expired ${new Date("2026-06-01T12:00:00Z").toLocaleString()}`,
    ],
    [
      "deny",
      decision("a", "2026-06-01T10:00:00Z", "deny"),
      "Denied",
      "state offline",
      `Denied ${new Date("2026-06-01T10:00:00Z").toLocaleString()}`,
    ],
    ["other decision counts as denied", decision("a", "2026-06-01T10:00:00Z", "Allow"), "Denied", "state offline", null],
  ])("%s", (_name, event, chip, cls, line) => {
    const view = describeDecision(event, now);
    expect(view.chip).toBe(chip);
    expect(view.tone ? `state ${view.tone}` : "state").toBe(cls);
    if (line !== null) expect(view.line).toBe(line);
  });

  it("keeps the 12 newest decision events, newest first, and never other actions", () => {
    const events = Array.from({ length: 20 }, (_, i) =>
      decision(`d${i}`, new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(), "deny"),
    );
    const shuffled = [...events.slice(10), decision("x", "2027-01-01T00:00:00Z", "allow", null, "request"), ...events.slice(0, 10)];
    const ids = recentDecisions(shuffled).map((e) => e.request_id);
    expect(ids).toEqual(Array.from({ length: 12 }, (_, i) => `d${19 - i}`));
  });

  it("compares times as instants, not as texts", () => {
    const events = [decision("early", "2026-01-01T10:00:00+02:00", "deny"), decision("late", "2026-01-01T09:00:00Z", "deny")];
    expect(recentDecisions(events).map((e) => e.request_id)).toEqual(["late", "early"]);
  });

  it("shows the history tab with its empty text", () => {
    const { host } = panel([], [decision("x", "2026-01-01T00:00:00Z", "allow", null, "request")]);
    click(button(host, "Decision history"));
    expect(text(host)).toContain("No recorded decisions for research-pi yet.");
  });

  it("shows decision rows on the history tab", () => {
    const { host } = panel([], [decision("a", "2026-01-01T00:00:00Z", "allow")]);
    click(button(host, "Decision history"));
    expect(text(host.querySelector(".approval.history strong"))).toBe("a.example.com:443 Approved");
    expect(text(host.querySelector(".approval.history p"))).toBe("Approved permanently");
  });
});
