// The frame every console dialog sits in: a dimmed backdrop and a box with the
// dialog role, named by its heading. While it is open it holds the keyboard: it
// takes the focus when it opens (the element marked data-autofocus, else its
// first control), keeps Tab and Shift+Tab inside, closes on Escape unless busy,
// and gives the focus back to where it was when it closes.
//
//   const titleId = useId();
//   <Modal labelledBy={titleId} busy={busy} onClose={onCancel}><h2 id={titleId}>Destroy silo</h2>…</Modal>
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[hidden]"));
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
  children?: ComponentChildren;
}

export function Modal({ labelledBy, busy = false, onClose, onSubmit, children }: ModalProps) {
  const box = useRef<HTMLElement>(null);
  const latest = useRef({ busy, onClose });
  latest.current = { busy, onClose };

  useEffect(() => {
    const el = box.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(el);
    const first = el.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(el).find((c) => !c.classList.contains("close"));
    (first ?? el).focus();

    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== el) return;
      if (event.key === "Escape") {
        event.preventDefault();
        if (!latest.current.busy) latest.current.onClose();
        return;
      }
      if (event.key !== "Tab") return;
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
      document.removeEventListener("keydown", onKey, true);
      openDialogs.splice(openDialogs.indexOf(el), 1);
      if (opener?.isConnected) opener.focus();
    };
  }, []);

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
