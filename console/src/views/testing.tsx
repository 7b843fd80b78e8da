// Small DOM helpers for the view tests (jsdom + preact's own render).
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

export interface Mounted {
  host: HTMLElement;
  rerender(vnode: ComponentChild): void;
  unmount(): void;
}

const mounted: Mounted[] = [];

export function mount(vnode: ComponentChild): Mounted {
  const host = document.createElement("div");
  document.body.appendChild(host);
  act(() => {
    render(vnode, host);
  });
  const handle: Mounted = {
    host,
    rerender(next) {
      act(() => {
        render(next, host);
      });
    },
    unmount() {
      act(() => {
        render(null, host);
      });
      host.remove();
    },
  };
  mounted.push(handle);
  return handle;
}

/** Unmounts everything mounted since the last call (use in afterEach). */
export function cleanup(): void {
  while (mounted.length > 0) mounted.pop()!.unmount();
}

/** All buttons, by their trimmed text. */
export function buttons(root: ParentNode): HTMLButtonElement[] {
  return [...root.querySelectorAll("button")];
}

export function buttonTexts(root: ParentNode): string[] {
  return buttons(root).map((b) => (b.textContent ?? "").trim());
}

export function button(root: ParentNode, text: string): HTMLButtonElement {
  const found = buttons(root).find((b) => (b.textContent ?? "").trim() === text);
  if (!found) throw new Error(`no button "${text}" among: ${buttonTexts(root).join(" | ")}`);
  return found;
}

export function queryButton(root: ParentNode, text: string): HTMLButtonElement | undefined {
  return buttons(root).find((b) => (b.textContent ?? "").trim() === text);
}

export function click(el: Element): void {
  act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
}

export function typeInto(el: Element, value: string): void {
  act(() => {
    (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export function choose(el: HTMLSelectElement, value: string): void {
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

/** Lets pending promise callbacks run and flushes the resulting renders. */
export async function settle(): Promise<void> {
  await act(async () => {
    await Promise.resolve();
    await Promise.resolve();
  });
}

export function text(root: Element | null | undefined): string {
  return (root?.textContent ?? "").replace(/\s+/g, " ").trim();
}
