import { useMockBackend } from "./choice";
import { mockBackend } from "../mock/mockBackend";
import type { HostEvent } from "./bridge";
import type { ImageProgressEvent } from "./types";

export const IMAGE_PROGRESS_EVENT = "silo-image-progress";

export type Unsubscribe = () => void;

/**
 * Subscribes to image progress. The handler gets each payload itself. In
 * desktop mode the shell's event module is fetched on first use.
 */
export async function onImageProgress(handler: (event: ImageProgressEvent) => void): Promise<Unsubscribe> {
  if (useMockBackend()) return mockBackend().addProgressListener(handler);
  const { listen } = await import("./event");
  const unlisten = await listen<ImageProgressEvent>(IMAGE_PROGRESS_EVENT, (e: HostEvent<ImageProgressEvent>) =>
    handler(e.payload),
  );
  return () => {
    unlisten().catch(() => undefined);
  };
}
