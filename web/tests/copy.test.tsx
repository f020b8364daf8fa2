import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useCopy } from "@/hooks/useCopy";
import { deferred } from "./fake-api";

// The window's clipboard, answering each copy when the test says so (false:
// the window refused the text).
function holdClipboard() {
  const answers: { text: string; answer: ReturnType<typeof deferred<boolean>> }[] = [];
  (globalThis as unknown as Record<string, unknown>).runtime = {
    ClipboardSetText: (text: string) => {
      const answer = deferred<boolean>();
      answers.push({ text, answer });
      return answer.promise;
    },
  };
  return answers;
}

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as unknown as Record<string, unknown>).runtime;
});

describe("copy hook", () => {
  it("says copied once the clipboard took the text, for the given time or until reset", async () => {
    vi.useFakeTimers();
    const answers = holdClipboard();
    const timed = renderHook(() => useCopy(2000));
    const kept = renderHook(() => useCopy());
    await act(async () => timed.result.current.copy("a"));
    await act(async () => kept.result.current.copy("b"));
    expect(answers.map((a) => a.text)).toEqual(["a", "b"]);
    expect(timed.result.current.state).toBe("idle");
    await act(async () => answers.forEach((a) => a.answer.resolve(true)));
    expect(timed.result.current.state).toBe("copied");
    expect(kept.result.current.state).toBe("copied");
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(timed.result.current.state).toBe("copied");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(timed.result.current.state).toBe("idle");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(kept.result.current.state).toBe("copied");
    act(() => kept.result.current.reset());
    expect(kept.result.current.state).toBe("idle");
  });

  it("says failed when the clipboard refuses the text", async () => {
    const answers = holdClipboard();
    const { result } = renderHook(() => useCopy(2000));
    await act(async () => result.current.copy("a"));
    await act(async () => answers[0].answer.resolve(false));
    expect(result.current.state).toBe("failed");
  });

  it("drops the answer of a copy started again or reset", async () => {
    const answers = holdClipboard();
    const { result } = renderHook(() => useCopy());
    // A second copy: the first one's late refusal is not shown over it.
    await act(async () => result.current.copy("a"));
    await act(async () => result.current.copy("b"));
    await act(async () => answers[1].answer.resolve(true));
    await act(async () => answers[0].answer.resolve(false));
    expect(result.current.state).toBe("copied");
    // A reset (the form closed): the answer arriving after it shows nothing.
    await act(async () => result.current.copy("c"));
    act(() => result.current.reset());
    await act(async () => answers[2].answer.resolve(true));
    expect(result.current.state).toBe("idle");
  });

  it("drops the answer that arrives after the view closed: no timer is left running for it", async () => {
    vi.useFakeTimers();
    const answers = holdClipboard();
    const { result, unmount } = renderHook(() => useCopy(2000));
    await act(async () => result.current.copy("a"));
    unmount();
    const running = vi.getTimerCount();
    await act(async () => answers[0].answer.resolve(true));
    // A success that were taken would start the timer that clears it.
    expect(vi.getTimerCount()).toBe(running);
  });
});
