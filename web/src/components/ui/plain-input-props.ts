// Attributes every free-text input carries: no autofill, spell checking,
// automatic capitals or password managers.
export const plainInputProps = {
  autoComplete: "off",
  spellCheck: false,
  autoCapitalize: "off",
  autoCorrect: "off",
  "data-1p-ignore": "",
  "data-lpignore": "true",
  "data-bwignore": "",
} as const;
