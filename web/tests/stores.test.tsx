import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { resetConfigStateForTests } from "@/lib/stores";
import { useChangeAnnouncement } from "@/hooks/useChangeAnnouncement";
import { useConfigState } from "@/hooks/useConfigState";
import { usePolledResource } from "@/hooks/usePolledResource";

afterEach(() => {
  vi.unstubAllGlobals();
  resetConfigStateForTests();
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("polledResource", () => {
  it("applies only the latest load's answer", async () => {
    const loads: ReturnType<typeof deferred<string>>[] = [];
    const loader = () => {
      const d = deferred<string>();
      loads.push(d);
      return d.promise;
    };
    const { result } = renderHook(() => usePolledResource(loader));
    expect(result.current.checking).toBe(true);
    act(() => result.current.refresh());
    expect(loads).toHaveLength(2);
    await act(async () => {
      loads[1].resolve("second");
    });
    await act(async () => {
      loads[0].resolve("first");
    });
    expect(result.current.data).toBe("second");
    expect(result.current.checking).toBe(false);
  });

  it("keeps the data on a failure and drops answers after unmounting", async () => {
    const loads: ReturnType<typeof deferred<string>>[] = [];
    const loader = () => {
      const d = deferred<string>();
      loads.push(d);
      return d.promise;
    };
    const { result, unmount } = renderHook(() => usePolledResource(loader));
    await act(async () => loads[0].resolve("v1"));
    act(() => result.current.refresh());
    await act(async () => loads[1].reject(new Error("offline")));
    expect(result.current.data).toBe("v1");
    expect(result.current.error).toBe("offline");
    act(() => result.current.refresh());
    unmount();
    await act(async () => loads[2].resolve("late"));
    expect(result.current.data).toBe("v1");
  });

  it("reloads every interval only while the condition holds and no load is in flight", async () => {
    vi.useFakeTimers();
    try {
      const loads: ReturnType<typeof deferred<string>>[] = [];
      const loader = () => {
        const d = deferred<string>();
        loads.push(d);
        return d.promise;
      };
      const { result } = renderHook(() =>
        usePolledResource(loader, { interval: 5000, condition: (d) => d !== "ready" }),
      );
      expect(loads).toHaveLength(1);
      // The first answer is late: no second load is asked meanwhile.
      await act(() => vi.advanceTimersByTimeAsync(12_000));
      expect(loads).toHaveLength(1);
      await act(async () => loads[0].resolve("loading"));
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(loads).toHaveLength(2);
      await act(async () => loads[1].resolve("ready"));
      expect(result.current.data).toBe("ready");
      // Once the condition fails for the data, the timer asks nothing more.
      await act(() => vi.advanceTimersByTimeAsync(30_000));
      expect(loads).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("aborts the read a newer one replaces, and the one in flight when turned off", () => {
    const signals: AbortSignal[] = [];
    const loader = (signal: AbortSignal) => {
      signals.push(signal);
      return new Promise<string>(() => {});
    };
    const { result, rerender } = renderHook(({ on }) => usePolledResource(loader, { enabled: on }), {
      initialProps: { on: true },
    });
    act(() => result.current.refresh());
    expect(signals.map((s) => s.aborted)).toEqual([true, false]);
    rerender({ on: false });
    expect(signals.map((s) => s.aborted)).toEqual([true, true]);
  });

  it("does not load while disabled", () => {
    const loader = vi.fn(() => Promise.resolve(1));
    const { result } = renderHook(() => usePolledResource(loader, { enabled: false }));
    expect(loader).not.toHaveBeenCalled();
    expect(result.current.checking).toBe(false);
  });
});

describe("configState", () => {
  it("prefers settings announced by a save over the first load", async () => {
    const first = deferred<Response>();
    vi.stubGlobal(
      "fetch",
      vi.fn(() => first.promise),
    );
    const { result } = renderHook(() => useConfigState());
    expect(result.current).toEqual({ config: null, loaded: false });
    act(() => {
      window.dispatchEvent(new CustomEvent("parlox:config", { detail: { setup: "cloud" } }));
    });
    expect(result.current).toEqual({ config: { setup: "cloud" }, loaded: true });
    await act(async () => first.resolve(new Response('{"setup":""}', { status: 200 })));
    await waitFor(() => expect(result.current.config).toEqual({ setup: "cloud" }));
  });
});

describe("changeAnnouncement", () => {
  it("announces only a change from one value to another", () => {
    const { result, rerender } = renderHook(({ v }) => useChangeAnnouncement(v), { initialProps: { v: "" } });
    rerender({ v: "Ready" });
    expect(result.current).toBe("");
    rerender({ v: "Not ready" });
    expect(result.current).toBe("Not ready");
  });
});
