// How many of a long list's items to draw now: a short list draws whole; a
// long one draws its first `first` items at once and the rest in steps of
// `step`, one step after each painted frame, so that the first items show
// without waiting for the others and no single task draws them all.
import { useEffect, useState } from "react";

export function useGrowingCount(total: number, first = 40, step = 60): number {
  const [count, setCount] = useState(first);
  useEffect(() => {
    if (count >= total) return;
    let timer = 0;
    // A timer set from a frame callback runs after that frame is painted.
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setCount((c) => Math.min(total, c + step)), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [count, total, step]);
  return Math.min(count, total);
}
