import { describe, expect, it } from "vitest";
import { isKey, type NamedKey } from "./keys";

describe("isKey", () => {
  // How engines spell the keys the page acts on: by name and place, by name alone (an event
  // made by a script), by place alone (WebKitGTK's Shift+Tab, a key it has no name for).
  const cases: Array<[key: string, code: string, name: NamedKey, is: boolean]> = [
    ["Tab", "Tab", "Tab", true],
    ["Tab", "", "Tab", true],
    ["Unidentified", "Tab", "Tab", true],
    ["Unidentified", "", "Tab", false],
    ["Unidentified", "KeyA", "Tab", false],
    ["Escape", "Escape", "Escape", true],
    ["Escape", "", "Escape", true],
    ["Unidentified", "Escape", "Escape", true],
    ["Unidentified", "Escape", "Tab", false],
    ["Enter", "Enter", "Enter", true],
    ["Unidentified", "NumpadEnter", "Enter", true],
    ["Unidentified", "Space", " ", true],
    [" ", "", " ", true],
    ["Unidentified", "Space", "Enter", false],
    ["F6", "F6", "F6", true],
    ["Unidentified", "F6", "F6", true],
    ["F5", "F5", "F6", false],
    ["Unidentified", "F16", "F6", false],
  ];
  it.each(cases)("key %j, code %j is %j: %s", (key, code, name, is) => {
    expect(isKey({ key, code }, name)).toBe(is);
  });
});
