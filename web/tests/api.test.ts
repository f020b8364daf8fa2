import { afterEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "@/i18n";
import {
  api,
  ApiError,
  apiRequest,
  asSentence,
  cloudChallengeOf,
  readJsonLines,
  RefineError,
  toRefineError,
} from "@/lib/api";

function answer(status: number, body: string | null, statusText = "") {
  return vi.fn((_input: RequestInfo | URL, _init?: RequestInit) =>
    Promise.resolve(new Response(body, { status, statusText, headers: { "Content-Type": "application/json" } })),
  );
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("apiRequest", () => {
  it("sends JSON with the caller's headers merged over the default", async () => {
    const f = answer(200, '{"ok":true}');
    vi.stubGlobal("fetch", f);
    await apiRequest("/api/x", { method: "POST", body: "{}", headers: { "X-Extra": "1" } });
    const [path, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe("/api/x");
    const h = new Headers(init.headers);
    expect(h.get("content-type")).toBe("application/json");
    expect(h.get("x-extra")).toBe("1");
    expect(init.method).toBe("POST");
  });

  it("resolves 204 with no value and null lists as empty lists", async () => {
    vi.stubGlobal("fetch", answer(204, null));
    expect(await apiRequest("/api/x")).toBeUndefined();
    vi.stubGlobal("fetch", answer(200, "null\n"));
    expect(await api.meetings()).toEqual([]);
    vi.stubGlobal("fetch", answer(200, "null"));
    expect(await api.projects()).toEqual([]);
  });

  it("turns an answer that is not JSON into an error the views can show", async () => {
    vi.stubGlobal("fetch", answer(200, '<!doctype html><div id="root"></div>'));
    const err = (await api.analysis("m1").catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe("Request failed (status 200).");
  });

  it("asks the search with the encoded query", async () => {
    const f = answer(200, "[]");
    vi.stubGlobal("fetch", f);
    await api.meetings("a&b c");
    expect(f.mock.calls[0][0]).toBe("/api/meetings?q=a%26b%20c");
  });
});

describe("error mapping", () => {
  const cases: {
    name: string;
    status: number;
    body: string | null;
    statusText?: string;
    message: string;
    code?: string;
  }[] = [
    {
      name: "a known code replaces the service's sentence",
      status: 409,
      body: '{"error":"meeting is still active","code":"meeting_active"}',
      message: "This meeting is still recording. End it first.",
      code: "meeting_active",
    },
    {
      name: "an unknown code keeps the service's sentence",
      status: 409,
      body: '{"error":"Microphone is busy.","code":"device_unavailable"}',
      message: "Microphone is busy.",
      code: "device_unavailable",
    },
    {
      name: "no JSON body falls back to the status text",
      status: 502,
      body: "<html>bad gateway</html>",
      statusText: "Bad Gateway",
      message: "Bad Gateway",
    },
    { name: "nothing at all gives the catalogue text", status: 500, body: "", message: "Request failed (status 500)." },
    { name: "a non-text error is ignored", status: 400, body: '{"error":42}', message: "Request failed (status 400)." },
    {
      name: "a body that is a list is not an object",
      status: 400,
      body: '["x"]',
      message: "Request failed (status 400).",
    },
    {
      name: "inherited names are not codes",
      status: 400,
      body: '{"error":"Bad.","code":"toString"}',
      message: "Bad.",
      code: "toString",
    },
  ];
  it.each(cases)("$name", async (c) => {
    vi.stubGlobal("fetch", answer(c.status, c.body, c.statusText));
    const err = (await apiRequest("/api/x").catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(c.message);
    expect(err.status).toBe(c.status);
    expect(err.code).toBe(c.code);
  });

  it("translates known codes into the interface language", async () => {
    setUiLanguage("vi");
    vi.stubGlobal("fetch", answer(404, '{"error":"meeting not found","code":"meeting_not_found"}'));
    const err = (await api.meeting("x").catch((e: unknown) => e)) as ApiError;
    expect(err.message).toBe("Cuộc họp này không còn tồn tại.");
    expect(err.serverMessage).toBe("meeting not found");
  });

  it("turns analysis failures into RefineError", async () => {
    vi.stubGlobal(
      "fetch",
      answer(429, '{"error":"quota","kind":"quota_exceeded","reset_at":"2026-01-01T00:00:00Z","meeting_id":7}'),
    );
    const err = (await api.refine("m1").catch((e: unknown) => e)) as RefineError;
    expect(err).toBeInstanceOf(RefineError);
    expect(err.kind).toBe("quota_exceeded");
    expect(err.reset_at).toBe("2026-01-01T00:00:00Z");
    expect(err.meeting_id).toBeUndefined();
    expect(err.message).toBe("quota");
    const plain = new ApiError(400, { error: "x" });
    expect(toRefineError(plain)).toBe(plain);
  });

  it("sends a refine without a body unless asked", async () => {
    const f = answer(200, "{}");
    vi.stubGlobal("fetch", f);
    await api.refine("m 1");
    const [path, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe("/api/meetings/m%201/refine");
    expect(init.body).toBeUndefined();
    await api.refine("m", { engine: "none" });
    expect((f.mock.calls[1] as unknown as [string, RequestInit])[1].body).toBe('{"engine":"none"}');
  });

  it("reads the second sign-in step", () => {
    expect(cloudChallengeOf(new ApiError(401, { code: "challenge", challenge: "totp", reason: 5 }))).toEqual({
      challenge: "totp",
      reason: "",
    });
    expect(cloudChallengeOf(new ApiError(401, { code: "challenge", challenge: "sms" }))).toBeNull();
    expect(cloudChallengeOf(new Error("x"))).toBeNull();
  });

  it("makes sentences", () => {
    expect(asSentence("Failed ..  ")).toBe("Failed.");
    expect(asSentence("Failed")).toBe("Failed.");
  });
});

describe("readJsonLines", () => {
  it("decodes across chunk borders and keeps a last line without a line feed", async () => {
    const bytes = new TextEncoder().encode('{"status":"pulling","total":2}\n\n{"status":"tải"}\n{"status":"success"}');
    const chunks = [bytes.slice(0, 5), bytes.slice(5, 40), bytes.slice(40, 41), bytes.slice(41)];
    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        chunks.forEach((x) => c.enqueue(x));
        c.close();
      },
    });
    const got: unknown[] = [];
    await readJsonLines(stream, (v) => got.push(v));
    expect(got).toEqual([{ status: "pulling", total: 2 }, { status: "tải" }, { status: "success" }]);
  });
});

describe("settings save", () => {
  it("announces the saved settings", async () => {
    vi.stubGlobal("fetch", answer(200, '{"setup":"cloud"}'));
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("parlox:config", on);
    await api.saveSettings({ setup: "cloud" });
    window.removeEventListener("parlox:config", on);
    expect(seen).toEqual([{ setup: "cloud" }]);
  });
});
