// The frame every console dialog sits in: a dimmed backdrop and a box with the
// dialog role, named by its heading. While it is open it holds the keyboard: it
// takes the focus when it opens (the element marked data-autofocus, else its
// first control), keeps Tab and Shift+Tab inside, closes on Escape unless busy,
// and keeps a focus that drops to the page (a control turned disabled while
// busy) on its box. When a busy spell ends with the dialog still open (the
// action failed), the focus goes back to a field: the one the dialog names as
// at fault, else the one it opened on. When it closes, the focus goes back to
// the control that opened it only while that control still does what it did
// then; else to the heading of that control's section, so that one more key
// press starts nothing the operator did not aim at; and to the place the
// dialog names when no control opened it (it opened by itself).
//
//   const titleId = useId();
//   <Modal labelledBy={titleId} busy={busy} onClose={onCancel}><h2 id={titleId}>Destroy silo</h2>…</Modal>
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { isKey } from "../keys";
import { actionOf, headingOf, lost } from "./focusKeeper";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELD = "input, select, textarea";

export function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[hidden]"));
}

/** Where a dialog's focus goes when it opens: the element marked data-autofocus, else its first control. */
function openingTarget(box: HTMLElement): HTMLElement | null {
  return box.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(box).find((c) => !c.classList.contains("close")) ?? null;
}

// The open dialogs, the last on top: only the top one answers the keyboard.
const openDialogs: HTMLElement[] = [];

export interface ModalProps {
  /** The id of the dialog's heading, which names it. */
  labelledBy: string;
  /** While busy, Escape does nothing (the backdrop still closes, as the dialogs specify). */
  busy?: boolean;
  onClose: () => void;
  /** The box is a form: Enter in a field submits it. */
  onSubmit?: () => void;
  /** The field at fault after a failed busy spell, if the dialog can tell; else its opening field takes the focus. */
  faultField?: () => HTMLElement | null | undefined;
  /** Where the focus goes on closing when no control of the page, or none that still stands, opened the dialog. */
  returnFocus?: () => HTMLElement | null | undefined;
  children?: ComponentChildren;
}

export function Modal({ labelledBy, busy = false, onClose, onSubmit, faultField, returnFocus, children }: ModalProps) {
  const box = useRef<HTMLElement>(null);
  const latest = useRef({ busy, onClose, faultField, returnFocus });
  latest.current = { busy, onClose, faultField, returnFocus };
  // Set once the dialog has taken the focus, and until it has given it back.
  const holding = useRef(false);
  const wasBusy = useRef(busy);

  const isTop = () => openDialogs[openDialogs.length - 1] === box.current;
  // A focus on a control of the dialog that turned disabled counts as dropped: the engines drop
  // it at their next style update, which may come after this redraw. Checked after every redraw,
  // not on focus events: a focus moving between two fields passes through the page.
  const holdDropped = () => {
    const el = box.current;
    if (!el || !holding.current || !isTop()) return;
    const active = document.activeElement;
    const stale = active instanceof HTMLElement && el.contains(active) && active.matches(":disabled");
    if (lost() || stale) el.focus();
  };

  useEffect(() => {
    const el = box.current!;
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const openerAction = opener ? actionOf(opener) : "";
    const home = opener ? headingOf(opener) : null;
    openDialogs.push(el);
    (openingTarget(el) ?? el).focus();
    holding.current = true;

    const onKey = (event: KeyboardEvent) => {
      if (!isTop()) return;
      if (isKey(event, "Escape")) {
        event.preventDefault();
        if (!latest.current.busy) latest.current.onClose();
        return;
      }
      if (!isKey(event, "Tab")) return;
      const controls = focusableIn(el);
      if (controls.length === 0) {
        event.preventDefault();
        el.focus();
        return;
      }
      const at = controls.indexOf(document.activeElement as HTMLElement);
      // Wrap at both ends, and bring back a focus that has left the dialog
      // (a control that turned disabled under it, a click on the page behind).
      if (event.shiftKey && at <= 0) {
        event.preventDefault();
        controls[controls.length - 1].focus();
      } else if (!event.shiftKey && (at === -1 || at === controls.length - 1)) {
        event.preventDefault();
        controls[0].focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      holding.current = false;
      document.removeEventListener("keydown", onKey, true);
      openDialogs.splice(openDialogs.indexOf(el), 1);
      // Only a focus that the dialog still holds is handed on.
      const active = document.activeElement;
      if (!(active === null || active === document.body || el.contains(active))) return;
      const same = opener !== null && opener.isConnected && !(opener as HTMLButtonElement).disabled && actionOf(opener) === openerAction;
      if (same) opener.focus();
      else if (home?.isConnected) home.focus();
      else latest.current.returnFocus?.()?.focus();
    };
  }, []);

  // After every redraw: a focus that a disabled or vanished control dropped stays in the dialog.
  useLayoutEffect(holdDropped);

  // A busy spell that ends with the dialog still open has failed: the focus goes back to a field.
  useLayoutEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    const el = box.current;
    if (!ended || !el || !holding.current) return;
    const fault = latest.current.faultField?.();
    const active = document.activeElement;
    // A field the operator is in stays, unless another one is at fault.
    if (!fault && active instanceof HTMLElement && el.contains(active) && active.matches(FIELD)) return;
    (fault ?? openingTarget(el) ?? el).focus();
  }, [busy]);

  const props = {
    class: "dialog",
    role: "dialog",
    "aria-modal": "true",
    "aria-labelledby": labelledBy,
    tabIndex: -1,
  } as const;
  return (
    <div
      class="dialog-overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      {onSubmit ? (
        <form
          {...props}
          ref={box as preact.RefObject<HTMLFormElement>}
          onSubmit={(event) => {
            event.preventDefault();
            onSubmit();
          }}
        >
          {children}
        </form>
      ) : (
        <div {...props} ref={box as preact.RefObject<HTMLDivElement>}>
          {children}
        </div>
      )}
    </div>
  );
}
