import { describe, expect, it } from "vitest";
import { isModifierKey, recordShortcut, type KeyPress } from "@/lib/shortcuts";

const press = (code: string, mods: Partial<KeyPress> = {}, key = ""): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("shortcut key recording", () => {
  it.each<[string, KeyPress, object]>([
    ["Ctrl+Alt+K", press("KeyK", { ctrlKey: true, altKey: true }), { text: "Ctrl+Alt+K" }],
    ["K alone", press("KeyK"), { error: "noModifier" }],
    ["Ctrl with the semicolon", press("Semicolon", { ctrlKey: true }), { error: "badKey" }],
    ["Ctrl+Enter", press("Enter", { ctrlKey: true }), { text: "Ctrl+Return" }],
    ["keypad Enter", press("NumpadEnter", { shiftKey: true }), { text: "Shift+Return" }],
    [
      "all modifiers in order",
      press("Digit5", { metaKey: true, shiftKey: true, ctrlKey: true, altKey: true }),
      { text: "Ctrl+Alt+Shift+Win+5" },
    ],
    ["F20", press("F20", { altKey: true }), { text: "Alt+F20" }],
    ["F21 is not a key we use", press("F21", { altKey: true }), { error: "badKey" }],
    ["arrows", press("ArrowUp", { ctrlKey: true }), { text: "Ctrl+Up" }],
    ["a letter on another layout goes by its place", press("KeyQ", { ctrlKey: true }, "a"), { text: "Ctrl+Q" }],
    [
      "a keypad digit is a key of its own",
      press("Numpad5", { ctrlKey: true, altKey: true }, "5"),
      { text: "Ctrl+Alt+Numpad5" },
    ],
    ["a keypad digit with Num Lock off", press("Numpad0", { shiftKey: true }, "Insert"), { text: "Shift+Numpad0" }],
    ["a digit above the letters", press("Digit5", { ctrlKey: true, altKey: true }, "5"), { text: "Ctrl+Alt+5" }],
    ["another key of the keypad", press("NumpadAdd", { ctrlKey: true }, "+"), { error: "badKey" }],
  ])("%s", (_n, p, want) => {
    expect(recordShortcut(p)).toEqual(want);
  });

  it.each([
    ["Control", true],
    ["Meta", true],
    ["k", false],
  ])("%s is a modifier: %s", (key, yes) => {
    expect(isModifierKey(key)).toBe(yes);
  });
});
