// Keeps the keyboard focus where the operator aimed it while the controls of
// a box come and go. The buttons of the box carry `data-focus-key`, one key
// per action. When the focused one is taken out of the page (its action has
// changed what the box offers) or the focus is otherwise dropped to the page
// while it was held in the box, the focus goes back to the button of the same
// key if it still stands and can be pressed, else to the fallback: a heading,
// which no key press acts on. It never lands on another action's button,
// unless the box asks for the next of a kind: in a list whose rows each offer
// the same actions, keyed "<kind>:<row>", a row that went away hands the focus
// to the same action of the rows that stood after it, the first one that can
// be pressed, and only when there is none to the heading.
//
//   const box = useRef<HTMLDivElement>(null);
//   const heading = useRef<HTMLHeadingElement>(null);
//   useFocusKeeper(box, heading);
//   <h2 ref={heading} tabIndex={-1}>…</h2>
//   <div ref={box}><button data-focus-key="stop" …>Stop</button>…</div>
//
//   useFocusKeeper(list, heading, { nextOfKind: true });
//   <button data-focus-key={`dismiss:${row.id}`} …>
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

export const FOCUS_KEY = "data-focus-key";

/** The headings that take a focus whose control went away. */
const FOCUS_HEADING = 'h2[tabindex="-1"]';

type ElementRef = { current: HTMLElement | null };

function keyOf(target: EventTarget | null): string | null {
  return target instanceof Element ? (target.closest(`[${FOCUS_KEY}]`)?.getAttribute(FOCUS_KEY) ?? null) : null;
}

/** The heading of the nearest section around `el` that has one to take a focus; none outside any. */
export function headingOf(el: Element): HTMLElement | null {
  // The page's sections are the children of its main region: the walk stops below it.
  for (let around = el.parentElement; around && around.tagName !== "MAIN" && around !== document.body; around = around.parentElement) {
    const heading = around.querySelector<HTMLElement>(FOCUS_HEADING);
    if (heading) return heading;
  }
  return null;
}

/** What a control does, as far as the page can tell: its key, its name and its caption. */
export function actionOf(el: Element): string {
  return [el.getAttribute(FOCUS_KEY), el.getAttribute("aria-label"), (el.textContent ?? "").trim()].join("\n");
}

/** The focus has dropped to the page: nothing, or the page itself, holds it. */
export function lost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

const keyedIn = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>(`[${FOCUS_KEY}]`)];

/** The kind of action a key names: what stands before its first ":". */
const kindOf = (key: string) => key.split(":", 1)[0];

export interface FocusKeeperOptions {
  /** A vanished button's focus goes to the next button of its kind before the fallback. */
  nextOfKind?: boolean;
}

export function useFocusKeeper(box: ElementRef, fallback: ElementRef, { nextOfKind = false }: FocusKeeperOptions = {}): void {
  // The key of the button that holds, or last held, the focus in the box;
  // none once the operator has put the focus somewhere else.
  const held = useRef<string | null>(null);
  // The keys of the box in page order, as they stood the last time the held button did.
  const order = useRef<string[]>([]);
  const noteOrder = (el: HTMLElement) => {
    if (nextOfKind) order.current = keyedIn(el).map((b) => b.getAttribute(FOCUS_KEY)!);
  };

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onFocusIn = (event: FocusEvent) => {
      held.current = keyOf(event.target);
      noteOrder(el);
    };
    // Tab, a click or a script moving the focus out of the box: it is no longer ours to keep.
    const onFocusOut = (event: FocusEvent) => {
      const next = event.relatedTarget;
      if (next instanceof Node && !el.contains(next)) held.current = null;
    };
    // A click on the page outside the box drops the focus to the page on purpose.
    const onPointerDown = (event: Event) => {
      if (!(event.target instanceof Node) || !el.contains(event.target)) held.current = null;
    };
    // A press, by click or key, counts even where a click gives no focus. Taken on the way down,
    // before the button's own handler: the engine may redraw between that handler and a listener
    // here on the way up, and by then the pressed button may be gone and the focus handed on.
    const onClick = (event: Event) => {
      const key = keyOf(event.target);
      if (key !== null) held.current = key;
    };
    el.addEventListener("focusin", onFocusIn);
    el.addEventListener("focusout", onFocusOut);
    el.addEventListener("click", onClick, true);
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("mousedown", onPointerDown, true);
    return () => {
      el.removeEventListener("focusin", onFocusIn);
      el.removeEventListener("focusout", onFocusOut);
      el.removeEventListener("click", onClick, true);
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("mousedown", onPointerDown, true);
    };
  }, []);

  // After every redraw: a focus that was held in the box and is now lost is put back.
  useLayoutEffect(() => {
    const key = held.current;
    const el = box.current;
    if (key === null || !el || (!nextOfKind && !lost())) return;
    const keyed = keyedIn(el);
    const standing = (k: string) => keyed.find((b) => b.getAttribute(FOCUS_KEY) === k);
    const pressable = (b: HTMLElement | undefined): b is HTMLElement => b !== undefined && !(b as HTMLButtonElement).disabled;
    const own = standing(key);
    if (own) noteOrder(el);
    if (!lost()) return;
    if (pressable(own)) {
      own.focus();
      return;
    }
    // A disabled button of the key (its action still runs) is waited for.
    if (own) return;
    held.current = null;
    const at = order.current.indexOf(key);
    const after = nextOfKind && at >= 0 ? order.current.slice(at + 1) : [];
    const next = after.filter((k) => kindOf(k) === kindOf(key)).map(standing).find(pressable);
    (next ?? fallback.current)?.focus();
  });
}

/**
 * When a view replaces the one that held the focus (a card opened its silo,
 * the back button closed it), the focus that went with the old view's button
 * lands on `target()` of the new one, or on nothing when it gives none.
 */
export function useFocusOnArrival(target: () => HTMLElement | null | undefined): void {
  useLayoutEffect(() => {
    if (lost()) target()?.focus();
  }, []);
}
