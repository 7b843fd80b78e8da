// The shell's event facility. Split from the bundle and fetched on the first
// desktop-mode subscription; it shares the bundle's bridge and registry.
import { bindListener, invoke, registerCallback, unbindListener, unregisterCallback, type HostEvent } from "./bridge";

export type UnlistenFn = () => Promise<void>;

export async function listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<UnlistenFn> {
  const callbackId = registerCallback(handler);
  let listenerId: number;
  try {
    listenerId = await invoke<number>("event|listen", { event, handler: callbackId });
  } catch (err) {
    unregisterCallback(callbackId);
    throw err;
  }
  bindListener(listenerId, callbackId);
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    unbindListener(listenerId);
    unregisterCallback(callbackId);
    await invoke("event|unlisten", { event, eventId: listenerId });
  };
}
