import { hostObject } from "./bridge";

/** Browser mode: a page query parameter "mock" (any value), or no host bridge. */
export function useMockBackend(): boolean {
  if (typeof window === "undefined") return false;
  if (new URLSearchParams(window.location.search).has("mock")) return true;
  return hostObject() === null;
}
