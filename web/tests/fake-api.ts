// One typed fake of the local API for component tests: each route answers with
// the type the page reads (src/lib/types.ts), or with an error answer, and
// every request is recorded. Installed as the page's fetch.
import { vi } from "vitest";
import type {
  ActionItemRef,
  AnalysisAnswer,
  AudioSources,
  CaptureDevice,
  GuestsAnswer,
  LevelsAnswer,
  Meeting,
  Project,
  RefinedMeeting,
  RenameProjectAnswer,
  Settings,
  SourceSwitchAnswer,
  StartedMeeting,
  StatusAnswer,
  SttStatus,
  SummaryStatus,
  TranscriptAnswer,
  TranslationStatus,
} from "@/lib/types";

export interface FakeRoutes {
  "GET /api/meetings": Meeting[] | null;
  "POST /api/meetings": StartedMeeting;
  "GET /api/meetings/:id": Meeting;
  "PATCH /api/meetings/:id": Meeting;
  "DELETE /api/meetings/:id": undefined;
  "GET /api/meetings/:id/transcript": Partial<TranscriptAnswer>;
  "GET /api/meetings/:id/levels": LevelsAnswer;
  "POST /api/meetings/:id/source": SourceSwitchAnswer;
  "POST /api/meetings/:id/notes": StatusAnswer;
  "POST /api/meetings/:id/end": StatusAnswer;
  "GET /api/meetings/:id/analysis": AnalysisAnswer;
  "POST /api/meetings/:id/flows": AnalysisAnswer;
  "POST /api/meetings/:id/refine": RefinedMeeting;
  "PATCH /api/meetings/:id/action-items/:index": Meeting;
  "GET /api/action-items": ActionItemRef[] | null;
  "GET /api/projects": Project[] | null;
  "POST /api/projects/rename": RenameProjectAnswer;
  "GET /api/audio/sources": AudioSources;
  "GET /api/devices": CaptureDevice[] | null;
  "POST /api/guests/parse": GuestsAnswer;
  "GET /api/config": Settings;
  "GET /api/stt/status": SttStatus;
  "GET /api/summary/status": SummaryStatus;
  "GET /api/translate/status": TranslationStatus;
}

export type Route = keyof FakeRoutes;

export interface FakeRequest {
  route: Route | null;
  method: string;
  path: string;
  params: Record<string, string>;
  query: URLSearchParams;
  body: unknown;
  signal?: AbortSignal | null;
}

// An error answer: status and the JSON body the service would send.
export class FakeFailure {
  constructor(
    readonly status: number,
    readonly body: unknown = { error: "failed" },
  ) {}
}

export const fail = (status: number, body?: unknown) => new FakeFailure(status, body);

type Answer<T> = T | FakeFailure;
export type Handler<T> = Answer<T> | ((req: FakeRequest) => Answer<T> | Promise<Answer<T>>);
export type Handlers = { [K in Route]?: Handler<FakeRoutes[K]> };

function match(pattern: string, method: string, path: string): Record<string, string> | null {
  const [m, p] = pattern.split(" ");
  if (m !== method) return null;
  const want = p.split("/");
  const got = path.split("/");
  if (want.length !== got.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) params[want[i].slice(1)] = decodeURIComponent(got[i]);
    else if (want[i] !== got[i]) return null;
  }
  return params;
}

export interface FakeApi {
  calls: FakeRequest[];
  callsTo: (route: Route) => FakeRequest[];
  on: <K extends Route>(route: K, handler: Handler<FakeRoutes[K]>) => void;
}

export function installFakeApi(handlers: Handlers = {}): FakeApi {
  const table: Handlers = { ...handlers };
  const calls: FakeRequest[] = [];
  const fetchFake = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input instanceof Request ? input.url : input), "http://127.0.0.1");
    const method = (init.method ?? "GET").toUpperCase();
    let body: unknown = undefined;
    if (typeof init.body === "string" && init.body) body = JSON.parse(init.body);
    let route: Route | null = null;
    let params: Record<string, string> = {};
    for (const key of Object.keys(table) as Route[]) {
      const p = match(key, method, url.pathname);
      if (p) {
        route = key;
        params = p;
        break;
      }
    }
    const req: FakeRequest = {
      route,
      method,
      path: url.pathname,
      params,
      query: url.searchParams,
      body,
      signal: init.signal,
    };
    calls.push(req);
    if (!route) return json(404, { error: "not found" });
    const h = table[route] as Handler<unknown>;
    const answer = typeof h === "function" ? await (h as (r: FakeRequest) => unknown)(req) : h;
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    if (answer instanceof FakeFailure) return json(answer.status, answer.body);
    if (answer === undefined) return new Response(null, { status: 204 });
    return json(200, answer);
  };
  vi.stubGlobal("fetch", vi.fn(fetchFake));
  return {
    calls,
    callsTo: (route) => calls.filter((c) => c.route === route),
    on: (route, handler) => {
      (table as Record<string, unknown>)[route] = handler;
    },
  };
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body) + "\n", { status, headers: { "Content-Type": "application/json" } });
}

// A promise settled by the test.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
