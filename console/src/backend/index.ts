// Everything the views need from the backend comes from here.
import { ConsoleApi } from "./api";
import { installHostBridge } from "./bridge";
import { useMockBackend } from "./choice";
import { mockBackend, mockOfflineSwitch, MockBackend } from "../mock/mockBackend";
import type { ConsoleBackend, Diagnostics } from "./types";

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

let earlyDiagnostics: Promise<Diagnostics> | null = null;

/** Sends the page's first command now, before the first render; the root view takes its answer. */
export function sendDiagnosticsEarly(): void {
  earlyDiagnostics ??= consoleBackend.diagnostics();
}

/** The answer of the early diagnostics call, once; afterwards (or without one) a new call. */
export function takeDiagnostics(backend: ConsoleBackend): Promise<Diagnostics> {
  const early = backend === consoleBackend ? earlyDiagnostics : null;
  earlyDiagnostics = null;
  return early ?? backend.diagnostics();
}
