// A press of Enter or Space acts once, and only on the element that it began on. A held key makes
// the engine repeat its keydown, a native button acts on every Enter keydown (a field submits its
// form on each), and the focus hand-offs that actions make (into a dialog that opened, to the next
// group's same decision) would pass the repeats on to controls that the operator never pressed.
// So each keydown, keypress and keyup of those keys that reaches another element than the one its
// press's first keydown reached is swallowed: its default action prevented and no listener of the
// page told. A repeated keydown is swallowed even there, except where it types (Space in a text
// field, and either key in a text area, the terminal's among them, or editable text) and where a
// held Space only scrolls the page (nothing focused, or a heading that took the focus). A press that
// began outside the page (the window took the focus while the key was held) has no first keydown
// here, so its repeats and its keyup act on nothing either.
//
//   installPressGuard(window);  // once, before the first render
import { isKey } from "./keys";

type PressKey = "Enter" | " ";
const PRESS_KEYS: readonly PressKey[] = ["Enter", " "];

/** The input types in which Space types a character. */
const TEXT_INPUT_TYPES = new Set(["text", "search", "password", "email", "url", "tel"]);

/** Whether a repeat of `key` at `target` types rather than activates. */
function typesAt(target: EventTarget | null, key: PressKey): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  if (el.tagName === "TEXTAREA" || el.isContentEditable) return true;
  return key === " " && el.tagName === "INPUT" && TEXT_INPUT_TYPES.has((el as HTMLInputElement).type);
}

/** Whether a repeat of `key` at `target` only scrolls the page: nothing there acts on a press. */
function scrollsAt(target: EventTarget | null, key: PressKey): boolean {
  const el = target as HTMLElement | null;
  if (key !== " " || !el || typeof el.tagName !== "string") return false;
  return el === el.ownerDocument.body || el === el.ownerDocument.documentElement || /^H[1-6]$/.test(el.tagName);
}

const pressKeyOf = (event: KeyboardEvent) => PRESS_KEYS.find((key) => isKey(event, key));

/** Installs the guard on `win`, ahead of every listener of the page; returns its removal. */
export function installPressGuard(win: Window): () => void {
  // The element that each key's press began on: what its first keydown reached.
  const began = new Map<PressKey, EventTarget | null>();
  const swallow = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const key = pressKeyOf(event);
    if (key === undefined) return;
    if (!event.repeat) {
      began.set(key, event.target);
      return;
    }
    if (began.get(key) !== event.target || !(typesAt(event.target, key) || scrollsAt(event.target, key))) swallow(event);
  };
  // The keypress that a keydown lets through, and the keyup on which a button acts on Space.
  const onLater = (event: KeyboardEvent) => {
    const key = pressKeyOf(event);
    if (key === undefined) return;
    if (began.get(key) !== event.target) swallow(event);
    if (event.type === "keyup") began.delete(key);
  };
  win.addEventListener("keydown", onKeyDown, true);
  win.addEventListener("keypress", onLater, true);
  win.addEventListener("keyup", onLater, true);
  return () => {
    win.removeEventListener("keydown", onKeyDown, true);
    win.removeEventListener("keypress", onLater, true);
    win.removeEventListener("keyup", onLater, true);
  };
}
