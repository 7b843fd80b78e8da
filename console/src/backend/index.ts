// Everything the views need from the backend comes from here.
import { ConsoleApi } from "./api";
import { installHostBridge } from "./bridge";
import { useMockBackend } from "./choice";
import { mockBackend, mockOfflineSwitch, MockBackend } from "../mock/mockBackend";
import type { ConsoleBackend } from "./types";

export * from "./types";
export * from "./format";
export { errorText } from "./errors";
export { ConsoleApi } from "./api";
export { useMockBackend } from "./choice";
export { invoke, installHostBridge, registerCallback, unregisterCallback } from "./bridge";
export type { HostEvent, HostObject } from "./bridge";
export { onImageProgress, IMAGE_PROGRESS_EVENT } from "./progress";
export type { Unsubscribe } from "./progress";
export { mockBackend, mockOfflineSwitch, MockBackend };

function chooseBackend(): ConsoleBackend {
  if (useMockBackend()) return mockBackend();
  installHostBridge();
  return new ConsoleApi();
}

/** Fixed once, when the page loads. */
export const consoleBackend: ConsoleBackend = chooseBackend();
