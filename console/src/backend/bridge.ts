// The page side of the host bridge: numbered invokes settled by the host, and
// callbacks that host events are delivered to. The split event module imports
// these back from the bundle, so there is one registry per page.

export interface HostObject {
  post(message: string): void;
  receive: ((message: unknown) => void) | null;
}

declare global {
  interface Window {
    __QUARNVALE_HOST__?: HostObject;
  }
}

export interface HostEvent<T = unknown> {
  event: string;
  /** The listener id that the shell assigned. */
  id: number;
  payload: T;
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

let nextInvokeId = 1;
let nextCallbackId = 1;
const pending = new Map<number, Pending>();
const callbacks = new Map<number, (event: HostEvent) => void>();
// Listener id (from "event|listen") -> callback id registered by the page.
const listeners = new Map<number, number>();
let installedOn: HostObject | null = null;

export function hostObject(): HostObject | null {
  if (typeof window === "undefined") return null;
  return window.__QUARNVALE_HOST__ ?? null;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Handles one message from the host; anything malformed is ignored. */
export function dispatchHostMessage(message: unknown): void {
  let msg = message;
  if (typeof msg === "string") {
    try {
      msg = JSON.parse(msg);
    } catch {
      return;
    }
  }
  if (!isRecord(msg)) return;
  if (msg.kind === "settle" && typeof msg.id === "number") {
    const entry = pending.get(msg.id);
    if (!entry) return; // settled twice, or not ours
    pending.delete(msg.id);
    if (msg.ok === true) entry.resolve(msg.value);
    else entry.reject(msg.error);
    return;
  }
  if (msg.kind === "event" && typeof msg.listener === "number" && typeof msg.event === "string") {
    const callbackId = listeners.get(msg.listener);
    const cb = callbackId === undefined ? undefined : callbacks.get(callbackId);
    if (!cb) return;
    try {
      cb({ event: msg.event, id: msg.listener, payload: msg.payload });
    } catch (err) {
      // One faulty handler must not break delivery of later messages.
      console.warn("event handler failed", err);
    }
  }
}

/** Hooks the dispatcher into the host object; done once per page. */
export function installHostBridge(host: HostObject | null = hostObject()): boolean {
  if (!host) return false;
  if (installedOn === host) return true;
  try {
    host.receive = dispatchHostMessage;
  } catch {
    return false;
  }
  if (host.receive !== dispatchHostMessage) return false;
  installedOn = host;
  return true;
}

/** Sends one command to the host; fulfils with its value, rejects with its error value. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = hostObject();
  if (!host) return Promise.reject(new Error("The desktop host bridge is not available"));
  installHostBridge(host);
  const id = nextInvokeId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      host.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
    } catch (err) {
      pending.delete(id);
      reject(err);
    }
  });
}

/** Registers a callback for host events and answers its id. */
export function registerCallback<T>(fn: (event: HostEvent<T>) => void): number {
  const id = nextCallbackId++;
  callbacks.set(id, fn as (event: HostEvent) => void);
  return id;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
  for (const [listener, cb] of listeners) if (cb === id) listeners.delete(listener);
}

/** Binds the listener id the shell answered to the page's callback. */
export function bindListener(listenerId: number, callbackId: number): void {
  listeners.set(listenerId, callbackId);
}

export function unbindListener(listenerId: number): void {
  listeners.delete(listenerId);
}

/** Test hook: forget every pending call, callback and listener. */
export function resetBridgeForTests(): void {
  pending.clear();
  callbacks.clear();
  listeners.clear();
  installedOn = null;
  nextInvokeId = 1;
  nextCallbackId = 1;
}
