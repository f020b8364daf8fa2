// Recording a global shortcut from a key press. Pure.

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const modifierKeys = new Set(["Control", "Alt", "Shift", "Meta", "OS", "AltGraph", "Hyper", "Super"]);

export function isModifierKey(key: string): boolean {
  return modifierKeys.has(key);
}

// The name of the pressed key, or undefined when it cannot be used. Keys go
// by their place on the keyboard: a digit of the keypad is a key of its own
// ("Numpad5"), which the shell holds apart from the digit above the letters.
export function keyName(p: Pick<KeyPress, "key" | "code">): string | undefined {
  let m = /^Key([A-Z])$/.exec(p.code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(p.code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(p.code);
  if (m) return `Numpad${m[1]}`;
  m = /^F([1-9]|1[0-9]|20)$/.exec(p.code);
  if (m) return `F${m[1]}`;
  const named: Record<string, string> = {
    Space: "Space",
    Enter: "Return",
    NumpadEnter: "Return",
    Escape: "Escape",
    Delete: "Delete",
    Tab: "Tab",
    ArrowLeft: "Left",
    ArrowRight: "Right",
    ArrowUp: "Up",
    ArrowDown: "Down",
  };
  return Object.hasOwn(named, p.code) ? named[p.code] : undefined;
}

export type Recorded = { text: string } | { error: "badKey" | "noModifier" };

// A press with modifiers held: the shortcut text, or why it cannot be used.
export function recordShortcut(p: KeyPress): Recorded {
  const name = keyName(p);
  if (!name) return { error: "badKey" };
  const mods = [
    ...(p.ctrlKey ? ["Ctrl"] : []),
    ...(p.altKey ? ["Alt"] : []),
    ...(p.shiftKey ? ["Shift"] : []),
    ...(p.metaKey ? ["Win"] : []),
  ];
  if (!mods.length) return { error: "noModifier" };
  return { text: [...mods, name].join("+") };
}
