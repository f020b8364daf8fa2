// False once the component has gone. Only for what must not run after that:
// a parent's callback (the parent may have moved on) or a settings save's
// answer and its timer. A read is not guarded by it: it is aborted through
// usePoll or useLatestRequest instead, and state set on a closed view is
// ignored anyway.
import { useEffect, useRef } from "react";

export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
