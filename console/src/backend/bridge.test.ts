import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dispatchHostMessage, installHostBridge, invoke, resetBridgeForTests, type HostObject } from "./bridge";
import { listen } from "./event";

interface FakeHost {
  host: HostObject;
  sent: Array<{ kind: string; id: number; cmd: string; args: Record<string, unknown> }>;
  deliver(msg: unknown): void;
}

// Mirrors the shell's injected object: frozen, with receive settable once through an accessor.
function fakeHost(): FakeHost {
  const sent: FakeHost["sent"] = [];
  let receive: ((m: unknown) => void) | null = null;
  const host = Object.freeze({
    post(message: string) {
      sent.push(JSON.parse(message));
    },
    get receive() {
      return receive;
    },
    set receive(fn: ((m: unknown) => void) | null) {
      if (receive === null) receive = fn;
    },
  }) as HostObject;
  return { host, sent, deliver: (msg) => receive?.(msg) };
}

let fake: FakeHost;

beforeEach(() => {
  resetBridgeForTests();
  fake = fakeHost();
  window.__QUARNVALE_HOST__ = fake.host;
});

afterEach(() => {
  delete window.__QUARNVALE_HOST__;
});

describe("invoke", () => {
  it("posts numbered invoke messages and settles each by id", async () => {
    const a = invoke("list_silos");
    const b = invoke("start_silo", { id: "research-pi" });
    expect(fake.sent).toEqual([
      { kind: "invoke", id: 1, cmd: "list_silos", args: {} },
      { kind: "invoke", id: 2, cmd: "start_silo", args: { id: "research-pi" } },
    ]);
    // answers may come in any order
    fake.deliver({ kind: "settle", id: 2, ok: false, error: "silo research-pi does not exist" });
    fake.deliver({ kind: "settle", id: 1, ok: true, value: [] });
    await expect(a).resolves.toEqual([]);
    await expect(b).rejects.toBe("silo research-pi does not exist");
  });

  it("ignores settles for unknown ids, repeats and malformed messages", async () => {
    const p = invoke("diagnostics");
    for (const junk of [null, 42, "not json", { kind: "settle", id: 99, ok: true }, { kind: "other" }]) {
      fake.deliver(junk);
    }
    fake.deliver(JSON.stringify({ kind: "settle", id: 1, ok: true, value: "first" }));
    fake.deliver({ kind: "settle", id: 1, ok: true, value: "second" });
    await expect(p).resolves.toBe("first");
  });

  it("rejects without a host object", async () => {
    delete window.__QUARNVALE_HOST__;
    await expect(invoke("diagnostics")).rejects.toThrow(/host bridge/);
  });

  it("installs the dispatcher once", () => {
    expect(installHostBridge(fake.host)).toBe(true);
    expect(installHostBridge(fake.host)).toBe(true);
    expect(fake.host.receive).toBe(dispatchHostMessage);
  });
});

describe("event facility", () => {
  it("routes events by listener id and stops after unlisten", async () => {
    const seen: unknown[] = [];
    const pending = listen<{ name: string }>("silo-image-progress", (e) => seen.push(e.payload));
    const call = fake.sent[0];
    expect(call.cmd).toBe("event|listen");
    expect(call.args.event).toBe("silo-image-progress");
    expect(typeof call.args.handler).toBe("number");
    fake.deliver({ kind: "settle", id: call.id, ok: true, value: 7 });
    const unlisten = await pending;

    fake.deliver({ kind: "event", event: "silo-image-progress", listener: 7, payload: { name: "pi" } });
    fake.deliver({ kind: "event", event: "silo-image-progress", listener: 8, payload: { name: "other" } });
    expect(seen).toEqual([{ name: "pi" }]);

    const done = unlisten();
    const stop = fake.sent[1];
    expect(stop).toMatchObject({ cmd: "event|unlisten", args: { event: "silo-image-progress", eventId: 7 } });
    fake.deliver({ kind: "settle", id: stop.id, ok: true, value: null });
    await done;
    fake.deliver({ kind: "event", event: "silo-image-progress", listener: 7, payload: { name: "late" } });
    expect(seen).toHaveLength(1);
  });

  it("rejects when the shell refuses the listener", async () => {
    const pending = listen("silo-image-progress", () => undefined);
    fake.deliver({ kind: "settle", id: fake.sent[0].id, ok: false, error: "not allowed" });
    await expect(pending).rejects.toBe("not allowed");
  });

  it("keeps delivering after a handler throws", async () => {
    const seen: number[] = [];
    const pending = listen<number>("silo-image-progress", (e) => {
      seen.push(e.payload);
      if (e.payload === 1) throw new Error("boom");
    });
    fake.deliver({ kind: "settle", id: fake.sent[0].id, ok: true, value: 3 });
    await pending;
    const warn = console.warn;
    console.warn = () => undefined;
    try {
      fake.deliver({ kind: "event", event: "silo-image-progress", listener: 3, payload: 1 });
      fake.deliver({ kind: "event", event: "silo-image-progress", listener: 3, payload: 2 });
    } finally {
      console.warn = warn;
    }
    expect(seen).toEqual([1, 2]);
  });
});
