// The elements of a list's rows by the rows' keys, kept as rows mount and
// unmount: `ref(key)` goes on the row's element, `get(key)` finds it.
import { useMemo, useRef } from "react";

export function useElementsByKey<E extends HTMLElement>() {
  const elements = useRef(new Map<string, E>());
  return useMemo(
    () => ({
      get: (key: string) => elements.current.get(key),
      ref: (key: string) => (el: E | null) => {
        if (el) elements.current.set(key, el);
        else elements.current.delete(key);
      },
    }),
    [],
  );
}
