// A text for a polite live region: empty until the value changes from one
// non-empty value to another, and then the new value.
import { useEffect, useRef, useState } from "react";

export function useChangeAnnouncement(value: string): string {
  const prev = useRef(value);
  const [text, setText] = useState("");
  useEffect(() => {
    if (prev.current && value && prev.current !== value) setText(value);
    prev.current = value;
  }, [value]);
  return text;
}
