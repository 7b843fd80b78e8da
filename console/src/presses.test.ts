import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installPressGuard } from "./presses";

describe("installPressGuard", () => {
  let page: HTMLElement;
  let remove: () => void;
  // The events that reached a listener of the page with their default action still to come.
  let reached: string[];
  const record = (event: Event) => {
    if (!event.defaultPrevented) reached.push(`${event.type} ${(event.target as HTMLElement).id}`);
  };
  beforeEach(() => {
    page = document.createElement("div");
    page.innerHTML = `<form><input id="field" type="text"><button id="create" type="submit">Create</button></form>
      <button id="deny1">Deny</button><button id="deny2">Deny</button><textarea id="area"></textarea><h2 id="heading" tabindex="-1">Network activity</h2>`;
    document.body.append(page);
    remove = installPressGuard(window);
    reached = [];
    for (const type of ["keydown", "keypress", "keyup"]) page.addEventListener(type, record);
  });
  afterEach(() => {
    remove();
    page.remove();
  });

  type Step = [type: "keydown" | "repeat" | "keypress" | "keyup", key: string, at: string];
  const ENTER = "Enter";
  const SPACE = " ";
  // What the engine sends for a press (the keydown repeated while the key is held, the focus moved
  // between events by what a press did), and which of those events still act.
  const cases: Array<{ name: string; steps: Step[]; acting: boolean[] }> = [
    {
      name: "Enter held on a button acts on its first keydown only",
      steps: [["keydown", ENTER, "deny1"], ["keypress", ENTER, "deny1"], ["repeat", ENTER, "deny1"], ["keyup", ENTER, "deny1"]],
      acting: [true, true, false, true],
    },
    {
      name: "Enter held on a decision: the repeats on the next group's button, where the focus went",
      steps: [["keydown", ENTER, "deny1"], ["repeat", ENTER, "deny2"], ["repeat", ENTER, "deny2"], ["keyup", ENTER, "deny2"]],
      acting: [true, false, false, false],
    },
    {
      name: "Enter held on an opener: the repeats in the dialog's field submit nothing",
      steps: [["keydown", ENTER, "create"], ["repeat", ENTER, "field"], ["keyup", ENTER, "field"]],
      acting: [true, false, false],
    },
    {
      name: "Enter held in a field submits once",
      steps: [["keydown", ENTER, "field"], ["repeat", ENTER, "field"]],
      acting: [true, false],
    },
    {
      name: "the keypress of a keydown whose handler moved the focus",
      steps: [["keydown", ENTER, "deny1"], ["keypress", ENTER, "deny2"]],
      acting: [true, false],
    },
    {
      name: "Space held on a button acts when let go there",
      steps: [["keydown", SPACE, "deny1"], ["repeat", SPACE, "deny1"], ["keyup", SPACE, "deny1"]],
      acting: [true, false, true],
    },
    {
      name: "Space held in a field types, and is let go on a button that took the focus",
      steps: [["keydown", SPACE, "field"], ["repeat", SPACE, "field"], ["repeat", SPACE, "deny1"], ["keyup", SPACE, "deny1"]],
      acting: [true, true, false, false],
    },
    {
      name: "both keys held in a text area (the terminal's) where they were pressed type",
      steps: [["keydown", ENTER, "area"], ["repeat", ENTER, "area"], ["keydown", SPACE, "area"], ["repeat", SPACE, "area"]],
      acting: [true, true, true, true],
    },
    {
      name: "a key pressed on a button and held into a text area types nothing there",
      steps: [["keydown", ENTER, "deny1"], ["repeat", ENTER, "area"]],
      acting: [true, false],
    },
    {
      name: "a press that began outside the page",
      steps: [["repeat", ENTER, "deny1"], ["keyup", ENTER, "deny1"], ["repeat", SPACE, "deny1"], ["keyup", SPACE, "deny1"]],
      acting: [false, false, false, false],
    },
    {
      name: "a new press after one let go elsewhere",
      steps: [["keydown", SPACE, "field"], ["keyup", SPACE, "deny1"], ["keydown", SPACE, "deny1"], ["keyup", SPACE, "deny1"]],
      acting: [true, false, true, true],
    },
    {
      name: "Space held on a heading scrolls on; Enter held there, or Space pressed there and held into a button, does not",
      steps: [["keydown", SPACE, "heading"], ["repeat", SPACE, "heading"], ["repeat", SPACE, "deny1"], ["keydown", ENTER, "heading"], ["repeat", ENTER, "heading"]],
      acting: [true, true, false, true, false],
    },
    {
      name: "other keys repeat",
      steps: [["keydown", "Escape", "deny1"], ["repeat", "Escape", "deny2"], ["repeat", "ArrowDown", "deny1"]],
      acting: [true, true, true],
    },
  ];
  it.each(cases)("$name", ({ steps, acting }) => {
    const acted = steps.map(([type, key, at]) => {
      reached = [];
      const event = new KeyboardEvent(type === "repeat" ? "keydown" : type, {
        key,
        code: key === SPACE ? "Space" : key,
        repeat: type === "repeat",
        bubbles: true,
        cancelable: true,
      });
      const notPrevented = document.getElementById(at)!.dispatchEvent(event);
      expect(reached.length === 1).toBe(notPrevented);
      return notPrevented;
    });
    expect(acted).toEqual(acting);
  });
});
