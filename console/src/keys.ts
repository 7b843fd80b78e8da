// Which key a keyboard event is, for the few named keys that the page acts on. An
// event is taken by its key name or by the key's place on the keyboard: WebKitGTK
// gives Shift+Tab the name "Unidentified" (X calls that key ISO_Left_Tab) and only
// its place says "Tab", and a key that the page does not recognise must not slip
// past a dialog's focus trap.
//
//   if (isKey(event, "Escape")) onCancel();

export type NamedKey = "Tab" | "Escape" | "Enter" | " " | "F6";

/** The places on the keyboard (KeyboardEvent.code) that each named key sits at. */
const PLACES: Record<NamedKey, readonly string[]> = {
  Tab: ["Tab"],
  Escape: ["Escape"],
  Enter: ["Enter", "NumpadEnter"],
  " ": ["Space"],
  F6: ["F6"],
};

export function isKey(event: Pick<KeyboardEvent, "key" | "code">, name: NamedKey): boolean {
  return event.key === name || PLACES[name].includes(event.code);
}
