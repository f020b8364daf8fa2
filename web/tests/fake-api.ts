// A stateful stand-in for the local API service, for unit tests (as the page's
// fetch) and for the browser suite (behind page.route, for routes the test
// server does not answer yet). Every answer is typed by src/lib/types.ts, so a
// change of the wire shapes shows up here as a type error.
//
// The state (settings, keys, models, cloud account, meetings) answers every
// route the pages use; a test may put a typed answer of its own on any route
// with `on` (or the table given to `installFakeApi`), which wins over the
// state, and finds the requests a route received with `callsTo`.
// Relative, not "@/": the browser suite loads this file through Vite's module
// runner, which does not apply the path alias.
import { guestIdentity, mergeGuests } from "../src/lib/people";
import { normalizeProject, withProject } from "../src/lib/projects";
import type {
  ActionItemRef,
  AnalysisAnswer,
  AudioSources,
  CaptureDevice,
  CloudEngineId,
  CloudSession,
  CloudStatus,
  GuestChange,
  GuestsAnswer,
  LeftoversAnswer,
  LevelsAnswer,
  LiveState,
  Machine,
  McpSettings,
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
  SyncResult,
  TagChange,
  TranscriptAnswer,
  TranslationStatus,
  Utterance,
} from "@/lib/types";
import { vi } from "vitest";

// The routes a test may answer itself, with the type of their answer.
export interface FakeRoutes {
  "GET /api/meetings": Meeting[] | null;
  "POST /api/meetings": StartedMeeting;
  "GET /api/meetings/:id": Meeting;
  "PATCH /api/meetings/:id": Meeting;
  "DELETE /api/meetings/:id": undefined;
  "GET /api/meetings/:id/transcript": Partial<TranscriptAnswer>;
  "GET /api/meetings/:id/levels": LevelsAnswer;
  "GET /api/live": LiveState;
  "POST /api/meetings/:id/source": SourceSwitchAnswer;
  "POST /api/meetings/:id/notes": StatusAnswer;
  "POST /api/meetings/:id/end": StatusAnswer;
  "GET /api/meetings/:id/analysis": AnalysisAnswer;
  "POST /api/meetings/:id/flows": AnalysisAnswer;
  "POST /api/meetings/:id/refine": RefinedMeeting;
  "PATCH /api/meetings/:id/action-items/:index": Meeting;
  "GET /api/action-items": ActionItemRef[] | null;
  "GET /api/projects": Project[] | null;
  "GET /api/library/leftovers": LeftoversAnswer;
  "POST /api/projects/rename": RenameProjectAnswer;
  "GET /api/audio/sources": AudioSources;
  "GET /api/devices": CaptureDevice[] | null;
  "POST /api/guests/parse": GuestsAnswer;
  "GET /api/config": Settings;
  "PUT /api/config": Settings;
  "GET /api/stt/status": SttStatus;
  "GET /api/summary/status": SummaryStatus;
  "GET /api/translate/status": TranslationStatus;
  "GET /api/mcp": McpSettings;
  "PUT /api/mcp": McpSettings;
  "GET /api/system": Machine;
  "GET /api/cloud/status": CloudStatus;
}

export type Route = keyof FakeRoutes;

// An error answer of a test's own: status and the JSON body the service would send.
export class FakeFailure {
  constructor(
    readonly status: number,
    readonly body: unknown = { error: "failed" },
  ) {}
}

export const fail = (status: number, body?: unknown) => new FakeFailure(status, body);

// A route of a service that has stopped: the request fails as the browser's
// fetch fails when nothing answers.
export const unreachable = () => Promise.reject(new TypeError("Failed to fetch"));

type Answer<T> = T | FakeFailure;
export type Handler<T> = Answer<T> | ((req: FakeRequest) => Answer<T> | Promise<Answer<T>>);
export type Handlers = { [K in Route]?: Handler<FakeRoutes[K]> };

// The path parameters of a route pattern ("GET /api/meetings/:id"), or null
// when the request is not for it.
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

export const cloudEngines: readonly CloudEngineId[] = ["soniox", "deepgram", "elevenlabs", "speechmatics", "gladia"];

// The settings as the service keeps them, keys included.
export interface StoredSettings {
  setup: string;
  engine: string;
  lang: string;
  ui_language: string;
  whisper_url: string;
  soniox_url: string;
  keys: Partial<Record<CloudEngineId | "google" | "llm", string>>;
  translate: { provider: string; host: string; live_model: string; batch_model: string };
  llm: { preset: string; base_url: string; account_id: string; fast_model: string; strong_model: string };
  profile: { name: string; emails: string[]; aliases: string[] };
  summary: { provider: string; ollama_model: string; cloud_consent: boolean };
}

export interface CloudAccount {
  email: string;
  password: string;
  recovery_code: string;
  verified: boolean;
  totp_secret?: string;
  totp_enabled: boolean;
  // Made by a sign-up whose answer was lost: the first log-in shows its code.
  unconfirmed?: boolean;
}

export interface FakeState {
  settings: StoredSettings;
  whisperUp: boolean;
  ollamaUp: boolean;
  // Ollama models present on this computer.
  installed: Set<string>;
  // Lines of the next model download per target; the default reports 0..100%.
  pullLines?: Partial<Record<"live" | "batch" | "summary", ({ status: string } | { error: string })[]>>;
  // Keys the providers accept, per provider name.
  goodKeys: Partial<Record<string, string[]>>;
  machine: Machine;
  mcp: McpSettings;
  cloud: {
    api_base_url: string;
    accounts: CloudAccount[];
    session?: { email: string; logged_in_at: string; last_sync_at: string };
    // The e-mailed code the service expects next.
    emailCode: string;
    // The authenticator code the service accepts.
    totpCode: string;
    sessions: CloudSession[];
    // Breach counts of passwords.
    breached: Record<string, number>;
    // The next sign-up makes its account, but its answer from the cloud is lost.
    loseSignupAnswer?: boolean;
    quota: { remaining_today: number; limit: number; reset_at: string };
    nextSync: SyncResult;
  };
  meetings: Meeting[];
  // The meetings a live pipeline records (ids); a meeting without an end
  // time that is not here records nothing.
  recording: string[];
  transcripts: Record<string, Utterance[]>;
  analyses: Record<string, AnalysisAnswer>;
  devices: CaptureDevice[];
  systemAudio: AudioSources["system"];
}

// A request as it reaches the fake.
export interface FakeRequestInit {
  method: string;
  path: string;
  query: URLSearchParams;
  body: unknown;
  signal?: AbortSignal | null;
}

// A request as the fake recorded it: the test's own route it matched, if any,
// with its path parameters.
export interface FakeRequest extends FakeRequestInit {
  route: Route | null;
  params: Record<string, string>;
}

// An answer: a JSON value, or JSON lines (`lines`) for the model download.
export interface FakeAnswer {
  status: number;
  body?: unknown;
  lines?: unknown[];
}

type Body = Record<string, unknown>;

const llmPresets: Record<string, { base_url: string; fast_model: string; strong_model: string }> = {
  openai: { base_url: "https://api.openai.com/v1", fast_model: "gpt-4.1-mini", strong_model: "gpt-4.1" },
  gemini: {
    base_url: "https://generativelanguage.googleapis.com/v1beta/openai",
    fast_model: "gemini-2.5-flash",
    strong_model: "gemini-2.5-pro",
  },
  openrouter: {
    base_url: "https://openrouter.ai/api/v1",
    fast_model: "openai/gpt-4.1-mini",
    strong_model: "openai/gpt-4.1",
  },
  anthropic: {
    base_url: "https://api.anthropic.com/v1",
    fast_model: "claude-haiku-4-5",
    strong_model: "claude-sonnet-4-5",
  },
  groq: {
    base_url: "https://api.groq.com/openai/v1",
    fast_model: "llama-3.1-8b-instant",
    strong_model: "llama-3.3-70b",
  },
  deepseek: { base_url: "https://api.deepseek.com/v1", fast_model: "deepseek-chat", strong_model: "deepseek-chat" },
  zai: { base_url: "https://api.z.ai/api/paas/v4", fast_model: "glm-4.5-air", strong_model: "glm-4.6" },
  cloudflare: { base_url: "", fast_model: "@cf/meta/llama-3.1-8b-instruct", strong_model: "@cf/meta/llama-3.3-70b" },
  custom: { base_url: "", fast_model: "", strong_model: "" },
};

export function defaultState(): FakeState {
  return {
    settings: {
      setup: "",
      engine: "",
      lang: "en",
      ui_language: "",
      whisper_url: "http://127.0.0.1:8080",
      soniox_url: "",
      keys: {},
      translate: {
        provider: "ollama",
        host: "http://127.0.0.1:11434",
        live_model: "translategemma:4b",
        batch_model: "translategemma:12b",
      },
      llm: { preset: "", base_url: "", account_id: "", fast_model: "", strong_model: "" },
      profile: { name: "", emails: [], aliases: [] },
      summary: { provider: "ollama", ollama_model: "qwen3.5:9b", cloud_consent: false },
    },
    whisperUp: false,
    ollamaUp: true,
    installed: new Set(),
    goodKeys: {},
    machine: {
      total_ram_gb: 16,
      free_disk_gb: 120,
      cpu_cores: 8,
      os: "linux",
      arch: "amd64",
      apple_silicon: false,
      selfhost: "good",
      selfhost_reasons: [],
    },
    mcp: {
      enabled: false,
      allow_writes: false,
      http: { enabled: false, port: 4655, token: "", running: false, url: "", error: "" },
      stdio: { command: "", args: [] },
    },
    cloud: {
      api_base_url: "https://cloud.parlox.test",
      accounts: [],
      emailCode: "123456",
      totpCode: "654321",
      sessions: [],
      breached: {},
      quota: { remaining_today: 18, limit: 20, reset_at: "2026-03-03T00:00:00Z" },
      nextSync: { pushed: null, pulled: null, conflicted: null },
    },
    meetings: [],
    recording: [],
    transcripts: {},
    analyses: {},
    devices: [{ ID: "mic-1", Name: "Built-in microphone", IsDefault: true }],
    systemAudio: { supported: true, reason: "" },
  };
}

function obj(v: unknown): Body {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Body) : {};
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

const refuse = (status: number, error: string, extra: Body = {}): FakeAnswer => ({
  status,
  body: { error, ...extra },
});
const ok = (body: unknown): FakeAnswer => ({ status: 200, body });

export class FakeApi {
  state: FakeState;
  // Every request, in order.
  readonly calls: FakeRequest[] = [];
  private held: { method: string; path: string; waiting: (() => void)[] }[] = [];
  private failures: { match: (r: FakeRequest) => boolean; answer: FakeAnswer }[] = [];
  // The test's own answers, by route; they win over the state.
  private readonly table: Handlers = {};
  private nextToken = 1;

  constructor(edit?: (s: FakeState) => void, handlers: Handlers = {}) {
    this.state = defaultState();
    edit?.(this.state);
    Object.assign(this.table, handlers);
  }

  // Answers a route with the test's own answer from now on.
  on<K extends Route>(route: K, handler: Handler<FakeRoutes[K]>) {
    (this.table as Record<string, unknown>)[route] = handler;
  }

  // The requests that one of the test's own routes received.
  callsTo(route: Route): FakeRequest[] {
    return this.calls.filter((c) => c.route === route);
  }

  // The requests whose method and path match, with their bodies.
  requests(method: string, path: string): FakeRequest[] {
    return this.calls.filter((c) => c.method === method && c.path === path);
  }

  bodies<T = Body>(method: string, path: string): T[] {
    return this.requests(method, path).map((c) => c.body as T);
  }

  // Holds back the answers of matching requests until the returned release
  // is called; each release lets the oldest held request through.
  hold(method: string, path: string): () => void {
    const entry = { method, path, waiting: [] as (() => void)[] };
    this.held.push(entry);
    return () => {
      const next = entry.waiting.shift();
      if (next) next();
    };
  }

  // Stops holding matching requests (waiting ones go on).
  unhold(method: string, path: string) {
    this.held = this.held.filter((h) => {
      if (h.method !== method || h.path !== path) return true;
      h.waiting.forEach((w) => w());
      return false;
    });
  }

  // The next matching request fails with this answer (once).
  failNext(method: string, path: string, status: number, body: Body = { error: "boom" }) {
    this.failures.push({ match: (r) => r.method === method && r.path === path, answer: { status, body } });
  }

  sanitized(): Settings {
    const s = this.state.settings;
    const flags: Settings = {};
    for (const e of cloudEngines) flags[`${e}_api_key_set`] = Boolean(s.keys[e]);
    return {
      setup: s.setup,
      engine: s.engine,
      lang: s.lang,
      ui_language: s.ui_language,
      whisper_url: s.whisper_url,
      soniox: { url: s.soniox_url },
      ...flags,
      translate: {
        provider: s.translate.provider,
        google_api_key_set: Boolean(s.keys.google),
        host: s.translate.host,
        live_model: s.translate.live_model,
        batch_model: s.translate.batch_model,
      },
      llm: { ...s.llm, resolved: this.resolvedLlm() },
      llm_api_key_set: Boolean(s.keys.llm),
      profile: { name: s.profile.name, emails: [...s.profile.emails], aliases: [...s.profile.aliases] },
      summary: {
        provider: s.summary.provider || "ollama",
        ollama_model: s.summary.ollama_model,
        cloud_consent: s.summary.cloud_consent,
      },
    };
  }

  resolvedLlm(llm = this.state.settings.llm) {
    const p = llmPresets[llm.preset];
    if (!p) return { base_url: "", fast_model: "", strong_model: "" };
    let base = p.base_url;
    if (llm.preset === "custom") base = llm.base_url;
    if (llm.preset === "cloudflare" && llm.account_id)
      base = `https://api.cloudflare.com/client/v4/accounts/${llm.account_id}/ai/v1`;
    return {
      base_url: base,
      fast_model: llm.fast_model || p.fast_model,
      strong_model: llm.strong_model || p.strong_model,
    };
  }

  // ---- routes ----------------------------------------------------------

  async handle(init: FakeRequestInit): Promise<FakeAnswer> {
    let req: FakeRequest = { ...init, route: null, params: {} };
    for (const key of Object.keys(this.table) as Route[]) {
      const params = match(key, init.method, init.path);
      if (params) {
        req = { ...init, route: key, params };
        break;
      }
    }
    this.calls.push(req);
    for (const h of this.held) {
      if (h.method === req.method && h.path === req.path) await new Promise<void>((res) => h.waiting.push(res));
    }
    const f = this.failures.findIndex((x) => x.match(req));
    if (f >= 0) return this.failures.splice(f, 1)[0].answer;
    if (req.route) return this.own(req.route, req);
    return this.route(req);
  }

  private async own(route: Route, req: FakeRequest): Promise<FakeAnswer> {
    const h = this.table[route] as Handler<unknown>;
    const answer = typeof h === "function" ? await (h as (r: FakeRequest) => unknown)(req) : h;
    if (answer instanceof FakeFailure) return { status: answer.status, body: answer.body };
    if (answer === undefined) return { status: 204 };
    return ok(answer);
  }

  private route(req: FakeRequest): FakeAnswer {
    const { method, path } = req;
    const b = obj(req.body);
    const key = `${method} ${path}`;
    switch (key) {
      case "GET /api/config":
        return ok(this.sanitized());
      case "PUT /api/config":
        return this.putConfig(b);
      case "GET /api/stt/status":
        return ok(this.sttStatus());
      case "GET /api/translate/status":
        return ok(this.translationStatus());
      case "POST /api/translate/pull":
        return this.pull(text(b.target));
      case "POST /api/translate/test":
        if (!this.translationReady()) return refuse(503, "translation is not set up");
        return ok({ translated: `[${text(b.target_lang)}] ${text(b.text)}` });
      case "GET /api/summary/status":
        return ok(this.summaryStatus());
      case "GET /api/system":
        return ok(this.state.machine);
      case "GET /api/mcp":
        return ok(this.state.mcp);
      case "PUT /api/mcp":
        return this.putMcp(b);
      case "POST /api/mcp/token":
        this.state.mcp.http.token = `token-${this.nextToken++}-${"x".repeat(32)}`;
        return ok(this.state.mcp);
      case "GET /api/devices":
        return ok(this.state.devices);
      case "GET /api/audio/sources":
        return ok({ mic_devices: this.state.devices, system: this.state.systemAudio } satisfies AudioSources);
      case "GET /api/meetings":
        return ok(this.listMeetings(req.query.get("q") ?? ""));
      case "GET /api/live":
        return ok(this.liveState());
      case "GET /api/action-items":
        return ok(this.actionItems());
      case "GET /api/projects":
        return ok(this.projects());
      case "POST /api/projects/rename":
        return this.renameProject(text(b.from), text(b.to));
      case "GET /api/cloud/status":
        return ok(this.cloudStatus());
      case "POST /api/cloud/signup":
        return this.cloudSignup(b);
      case "POST /api/cloud/login":
        return this.cloudLogin(b);
      case "POST /api/cloud/logout":
        this.state.cloud.session = undefined;
        return ok({ status: "ok" });
      case "POST /api/cloud/sync":
        return this.cloudSync();
      case "POST /api/cloud/recover":
        return this.cloudRecover(b);
      case "POST /api/cloud/change-password":
        return this.changePassword(b);
      case "GET /api/cloud/sessions":
        return this.signedIn() ?? ok({ sessions: this.state.cloud.sessions });
      case "POST /api/cloud/sessions/revoke-others": {
        const before = this.state.cloud.sessions.length;
        this.state.cloud.sessions = this.state.cloud.sessions.filter((s) => s.current);
        return this.signedIn() ?? ok({ revoked: before - this.state.cloud.sessions.length });
      }
      case "POST /api/cloud/totp/setup":
        return this.totpSetup();
      case "POST /api/cloud/totp/enable":
        return this.totpSwitch(b, true);
      case "POST /api/cloud/totp/disable":
        return this.totpSwitch(b, false);
    }
    let m = /^\/api\/providers\/([^/]+)\/verify$/.exec(path);
    if (m && method === "POST") return this.verify(decodeURIComponent(m[1]), text(b.api_key));
    m = /^\/api\/cloud\/sessions\/([^/]+)$/.exec(path);
    if (m && method === "DELETE") return this.revokeSession(decodeURIComponent(m[1]));
    m = /^\/api\/meetings\/([^/]+)(?:\/(.*))?$/.exec(path);
    if (m) return this.meetingRoute(method, decodeURIComponent(m[1]), m[2] ?? "", b, req.query);
    return refuse(404, "not found");
  }

  // ---- settings --------------------------------------------------------

  private putConfig(b: Body): FakeAnswer {
    const next: StoredSettings = structuredClone(this.state.settings);
    const plain = (v: unknown, set: (t: string) => void) => {
      const t = text(v);
      if (t) set(t);
    };
    const oneOf = (v: unknown, allowed: string[], name: string): string | undefined => {
      const t = text(v);
      if (t && !allowed.includes(t)) return `unknown ${name} "${t}"`;
      return undefined;
    };
    const refused =
      oneOf(b.engine, ["whisper", ...cloudEngines], "engine") ??
      oneOf(b.setup, ["cloud", "custom", "selfhost"], "setup") ??
      oneOf(b.ui_language, ["system", "en", "vi"], "ui_language") ??
      oneOf(obj(b.translate).provider, ["llm", "none", "google", "ollama"], "translation provider") ??
      oneOf(obj(b.summary).provider, ["ollama", "openai", "parlox-cloud"], "summary provider");
    if (refused) return refuse(400, refused);
    plain(b.setup, (t) => (next.setup = t));
    plain(b.engine, (t) => (next.engine = t));
    plain(b.lang, (t) => (next.lang = t));
    plain(b.ui_language, (t) => (next.ui_language = t));
    plain(b.whisper_url, (t) => (next.whisper_url = t));
    plain(obj(b.soniox).url, (t) => (next.soniox_url = t));
    for (const e of cloudEngines) plain(b[`${e}_api_key`], (t) => (next.keys[e] = t));
    const tr = obj(b.translate);
    plain(tr.provider, (t) => (next.translate.provider = t));
    plain(tr.google_api_key, (t) => (next.keys.google = t));
    plain(tr.host, (t) => (next.translate.host = t));
    plain(tr.live_model, (t) => (next.translate.live_model = t));
    plain(tr.batch_model, (t) => (next.translate.batch_model = t));
    const sm = obj(b.summary);
    plain(sm.provider, (t) => (next.summary.provider = t));
    plain(sm.ollama_model, (t) => (next.summary.ollama_model = t));
    if (typeof sm.cloud_consent === "boolean") next.summary.cloud_consent = sm.cloud_consent;
    if (b.profile !== undefined && b.profile !== null) {
      const p = obj(b.profile);
      if (typeof p.name === "string") next.profile.name = p.name.replace(/\s+/g, " ").trim();
      if (Array.isArray(p.emails)) next.profile.emails = p.emails.map(String);
      if (Array.isArray(p.aliases)) next.profile.aliases = p.aliases.map(String);
    }
    if (b.llm !== undefined && b.llm !== null) {
      const l = obj(b.llm);
      if ("preset" in l && !Object.hasOwn(llmPresets, text(l.preset)))
        return refuse(400, `unknown preset "${text(l.preset)}"`);
      if (text(l.base_url)) {
        let u: URL | undefined;
        try {
          u = new URL(text(l.base_url));
        } catch {
          u = undefined;
        }
        if (!u || !["http:", "https:"].includes(u.protocol) || u.username || u.search || u.hash)
          return refuse(400, "base_url must be an http or https address");
      }
      const before = this.resolvedLlm().base_url;
      for (const k of ["preset", "base_url", "account_id", "fast_model", "strong_model"] as const) {
        if (k in l) next.llm[k] = text(l[k]);
      }
      if (text(l.api_key)) next.keys.llm = text(l.api_key);
      else if (this.resolvedLlm(next.llm).base_url !== before) delete next.keys.llm;
    }
    this.state.settings = next;
    return ok(this.sanitized());
  }

  sttStatus(): SttStatus {
    const s = this.state.settings;
    const engines = {} as Record<CloudEngineId, { ready: boolean; reason?: string }>;
    for (const e of cloudEngines) {
      engines[e] = s.keys[e] ? { ready: true } : { ready: false, reason: `Add your ${e} API key.` };
    }
    return {
      default_engine: cloudEngines.includes(s.engine as CloudEngineId) ? s.engine : "whisper",
      whisper: this.state.whisperUp
        ? { ready: true }
        : { ready: false, reason: `The Whisper server at ${s.whisper_url} does not answer.` },
      ...engines,
    };
  }

  private translationReady(): boolean {
    const st = this.translationStatus();
    return st.ready;
  }

  translationStatus(): TranslationStatus {
    const s = this.state.settings;
    switch (s.translate.provider) {
      case "llm": {
        const r = this.resolvedLlm();
        const ready = Boolean(r.base_url && r.fast_model && s.keys.llm);
        return ready
          ? { provider: "llm", ready }
          : { provider: "llm", ready, reason: "Set up your AI provider (API key and model)." };
      }
      case "none":
        return {
          provider: "none",
          ready: false,
          reason: "Only the transcription engine's own translation (Soniox) is used.",
        };
      case "google":
        return s.keys.google
          ? { provider: "google", ready: true }
          : { provider: "google", ready: false, reason: "Add your Google Cloud Translation API key." };
      default: {
        const live = { name: s.translate.live_model, installed: this.state.installed.has(s.translate.live_model) };
        const batch = { name: s.translate.batch_model, installed: this.state.installed.has(s.translate.batch_model) };
        const up = this.state.ollamaUp;
        return {
          provider: "ollama",
          ready: up && live.installed && batch.installed,
          ollama_reachable: up,
          live_model: up ? live : { ...live, installed: false },
          batch_model: up ? batch : { ...batch, installed: false },
        };
      }
    }
  }

  private pull(target: string): FakeAnswer {
    const s = this.state.settings;
    const model =
      target === "live"
        ? s.translate.live_model
        : target === "batch"
          ? s.translate.batch_model
          : target === "summary"
            ? s.summary.ollama_model
            : "";
    if (!model) return refuse(400, "unknown target");
    const scripted = this.state.pullLines?.[target as "live" | "batch" | "summary"];
    const lines = scripted ?? [
      { status: "pulling manifest" },
      { status: `pulling ${model}: 0%` },
      { status: `pulling ${model}: 45%` },
      { status: `pulling ${model}: 100%` },
      { status: "verifying sha256 digest" },
      { status: "success" },
    ];
    if (!this.state.ollamaUp) return { status: 200, lines: [{ error: "Ollama is not running" }] };
    if (!lines.some((l) => "error" in l)) this.state.installed.add(model);
    return { status: 200, lines };
  }

  private verify(name: string, key: string): FakeAnswer {
    const s = this.state.settings;
    const stored = name === "google" ? s.keys.google : name === "llm" ? s.keys.llm : s.keys[name as CloudEngineId];
    const k = key || stored || "";
    if (!k) return ok({ ok: false, error: "no API key" });
    if ((this.state.goodKeys[name] ?? []).includes(k)) return ok({ ok: true });
    return ok({ ok: false, error: `{"error":{"message":"Invalid API key for ${name}"}}` });
  }

  summaryStatus(): SummaryStatus {
    const s = this.state.settings;
    const provider = s.summary.provider || "ollama";
    const installed = this.state.ollamaUp && this.state.installed.has(s.summary.ollama_model);
    const cloud = this.state.cloud;
    const loggedIn = Boolean(cloud.session);
    const llmReady = Boolean(this.resolvedLlm().base_url && this.resolvedLlm().strong_model && s.keys.llm);
    let ready = false;
    let reason = "";
    if (provider === "ollama") {
      ready = installed;
      if (!this.state.ollamaUp) reason = "Ollama is not running.";
      else if (!installed) reason = `Download the model ${s.summary.ollama_model}.`;
    } else if (provider === "parlox-cloud") {
      ready = loggedIn && s.summary.cloud_consent;
      if (!loggedIn) reason = "Log in to Parlox Cloud.";
      else if (!s.summary.cloud_consent) reason = "Allow sending transcripts to Parlox Cloud.";
    } else {
      ready = llmReady;
      if (!ready) reason = "Set up your AI provider (API key and model).";
    }
    return {
      provider,
      ready,
      ...(reason ? { reason } : {}),
      ollama: { reachable: this.state.ollamaUp, model: s.summary.ollama_model, installed },
      cloud: loggedIn
        ? { logged_in: true, consent: s.summary.cloud_consent, ...cloud.quota }
        : { logged_in: false, consent: s.summary.cloud_consent },
      openai: { configured: llmReady },
      system: { total_ram_gb: this.state.machine.total_ram_gb, free_disk_gb: this.state.machine.free_disk_gb },
    };
  }

  // ---- MCP -------------------------------------------------------------

  private putMcp(b: Body): FakeAnswer {
    const m = this.state.mcp;
    if ("port" in b) {
      const p = b.port;
      if (typeof p !== "number" || !Number.isInteger(p) || p < 1024 || p > 65535)
        return refuse(400, "port must be from 1024 to 65535");
      m.http.port = p;
    }
    if (typeof b.enabled === "boolean") m.enabled = b.enabled;
    if (typeof b.allow_writes === "boolean") m.allow_writes = b.allow_writes;
    if (typeof b.http_enabled === "boolean") m.http.enabled = b.http_enabled;
    if (m.enabled && m.http.enabled && !m.http.token) m.http.token = `token-${this.nextToken++}-${"x".repeat(32)}`;
    m.http.running = m.enabled && m.http.enabled;
    m.http.url = m.http.running ? `http://127.0.0.1:${m.http.port}/mcp` : "";
    return ok(m);
  }

  // ---- cloud -----------------------------------------------------------

  private account(email: string): CloudAccount | undefined {
    return this.state.cloud.accounts.find((a) => a.email === email.trim().toLowerCase());
  }

  private signedIn(): FakeAnswer | undefined {
    return this.state.cloud.session ? undefined : refuse(401, "not logged in", { code: "not_logged_in" });
  }

  private startSession(email: string) {
    const now = "2026-03-02T10:00:00Z";
    this.state.cloud.session = { email, logged_in_at: now, last_sync_at: "" };
    this.state.cloud.sessions = [
      { id: "s-other", device_name: "Laptop", created_at: 1767000000, last_seen_at: 1767100000, current: false },
      { id: "s-this", device_name: "This PC", created_at: 1767200000, last_seen_at: 1767300000, current: true },
    ];
  }

  cloudStatus(): CloudStatus {
    const c = this.state.cloud;
    if (!c.session) return { logged_in: false, api_base_url: c.api_base_url, account_stored: c.accounts.length > 0 };
    const a = this.account(c.session.email);
    return {
      logged_in: true,
      email: c.session.email,
      logged_in_at: c.session.logged_in_at,
      last_sync_at: c.session.last_sync_at,
      api_base_url: c.api_base_url,
      account_stored: true,
      totp_enabled: a?.totp_enabled ?? false,
    };
  }

  private breachCheck(password: string, accepted: unknown): FakeAnswer | undefined {
    const n = this.state.cloud.breached[password] ?? 0;
    if (n > 0 && accepted !== true)
      return refuse(409, "This password has appeared in data breaches.", { code: "password_breached", count: n });
    return undefined;
  }

  private newRecoveryCode(): string {
    return `ABCDE-FGHIJ-KLMNO-${String(this.nextToken++).padStart(5, "0")}`;
  }

  private cloudSignup(b: Body): FakeAnswer {
    const email = text(b.email).trim().toLowerCase();
    if (this.state.cloud.session) return refuse(409, "log out first", { code: "logout_required" });
    if (this.account(email)) return refuse(409, "That e-mail is taken.", { code: "email_taken" });
    const breach = this.breachCheck(text(b.password), b.accept_breached);
    if (breach) return breach;
    const recovery_code = this.newRecoveryCode();
    const verify = email.startsWith("verify");
    this.state.cloud.accounts.push({
      email,
      password: text(b.password),
      recovery_code,
      verified: !verify,
      totp_enabled: false,
    });
    if (this.state.cloud.loseSignupAnswer) {
      this.state.cloud.loseSignupAnswer = false;
      this.state.cloud.accounts.at(-1)!.unconfirmed = true;
      return refuse(502, "Parlox Cloud didn't confirm the sign-up.", {
        code: "signup_unconfirmed",
        email,
        recovery_code,
      });
    }
    if (verify) return ok({ email, recovery_code, verification_required: true });
    this.startSession(email);
    return ok({ email, recovery_code });
  }

  private challenge(kind: "email_code" | "totp", reason = ""): FakeAnswer {
    return refuse(401, kind === "totp" ? "Enter the 6-digit code from your authenticator app." : "Enter the code.", {
      code: "challenge",
      challenge: kind,
      reason,
    });
  }

  private cloudLogin(b: Body): FakeAnswer {
    const a = this.account(text(b.email));
    if (!a || a.password !== text(b.password))
      return refuse(401, "Wrong e-mail or password.", { code: "invalid_credentials" });
    if (b.resend === true) {
      if (a.verified) return refuse(409, "already verified", { code: "already_verified" });
      return ok({ resent: true });
    }
    if (!a.verified) {
      const code = text(b.email_code).replace(/\s/g, "");
      if (!code) return this.challenge("email_code");
      if (code !== this.state.cloud.emailCode) return this.challenge("email_code", "invalid_code");
      a.verified = true;
    }
    if (a.totp_enabled) {
      const code = text(b.totp_code).replace(/\s/g, "");
      if (!code) return this.challenge("totp");
      if (code !== this.state.cloud.totpCode) return this.challenge("totp", "invalid_code");
    }
    this.startSession(a.email);
    if (a.unconfirmed) {
      a.unconfirmed = false;
      return ok({ email: a.email, recovery_code: a.recovery_code });
    }
    return ok({ email: a.email });
  }

  private cloudSync(): FakeAnswer {
    const gate = this.signedIn();
    if (gate) return gate;
    this.state.cloud.session!.last_sync_at = "2026-03-02T11:00:00Z";
    return ok(this.state.cloud.nextSync);
  }

  private cloudRecover(b: Body): FakeAnswer {
    const a = this.account(text(b.email));
    if (!a || a.recovery_code !== text(b.recovery_code))
      return refuse(401, "That recovery code isn't right.", { code: "invalid_recovery_code" });
    const breach = this.breachCheck(text(b.new_password), b.accept_breached);
    if (breach) return breach;
    a.password = text(b.new_password);
    a.recovery_code = this.newRecoveryCode();
    const disabled = a.totp_enabled;
    a.totp_enabled = false;
    return ok({ email: a.email, recovery_code: a.recovery_code, two_factor_disabled: disabled });
  }

  private changePassword(b: Body): FakeAnswer {
    const gate = this.signedIn();
    if (gate) return gate;
    const a = this.account(this.state.cloud.session!.email)!;
    if (a.password !== text(b.current_password))
      return refuse(403, "The current password is wrong.", { code: "wrong_password" });
    if (a.password === text(b.new_password)) return refuse(400, "Choose a new password.", { code: "same_password" });
    const breach = this.breachCheck(text(b.new_password), b.accept_breached);
    if (breach) return breach;
    a.password = text(b.new_password);
    const others = this.state.cloud.sessions.filter((s) => !s.current).length;
    if (b.sign_out_others === true) this.state.cloud.sessions = this.state.cloud.sessions.filter((s) => s.current);
    return ok({ signed_out: b.sign_out_others === true ? others : 0 });
  }

  private revokeSession(id: string): FakeAnswer {
    const gate = this.signedIn();
    if (gate) return gate;
    const s = this.state.cloud.sessions.find((x) => x.id === id);
    if (!s) return refuse(404, "No such session.", { code: "session_not_found" });
    this.state.cloud.sessions = this.state.cloud.sessions.filter((x) => x.id !== id);
    if (s.current) this.state.cloud.session = undefined;
    return ok({ status: "ok", signed_out: s.current });
  }

  private totpSetup(): FakeAnswer {
    const gate = this.signedIn();
    if (gate) return gate;
    const a = this.account(this.state.cloud.session!.email)!;
    if (a.totp_enabled) return refuse(409, "Two-factor is already on.", { code: "totp_already_enabled" });
    a.totp_secret = "JBSWY3DPEHPK3PXP";
    return ok({
      secret: a.totp_secret,
      otpauth_uri: `otpauth://totp/Parlox:${encodeURIComponent(a.email)}?secret=${a.totp_secret}&issuer=Parlox`,
    });
  }

  private totpSwitch(b: Body, on: boolean): FakeAnswer {
    const gate = this.signedIn();
    if (gate) return gate;
    const a = this.account(this.state.cloud.session!.email)!;
    if (on && a.totp_enabled) return refuse(409, "Two-factor is already on.", { code: "totp_already_enabled" });
    if (!on && !a.totp_enabled) return refuse(409, "Two-factor is off.", { code: "totp_not_enabled" });
    if (on && !a.totp_secret) return refuse(409, "Set up two-factor first.", { code: "totp_not_set_up" });
    if (text(b.code).replace(/\s/g, "") !== this.state.cloud.totpCode)
      return refuse(403, "That code isn't right.", { code: "invalid_code" });
    a.totp_enabled = on;
    return ok({ totp_enabled: on });
  }

  // ---- meetings --------------------------------------------------------

  private listMeetings(q: string): Meeting[] {
    const needle = q.trim().toLowerCase();
    return [...this.state.meetings]
      .filter((m) => !needle || m.title.toLowerCase().includes(needle))
      .sort((a, b) => b.started_at.localeCompare(a.started_at));
  }

  private liveState(): LiveState {
    const recording = this.listMeetings("")
      .filter((m) => !m.ended_at && this.state.recording.includes(m.id))
      .map((m) => ({ id: m.id, title: m.title, started_at: m.started_at }));
    return { recording };
  }

  private actionItems(): ActionItemRef[] {
    return this.listMeetings("").flatMap((m) =>
      (m.action_items ?? []).map((a, index) => ({
        ...a,
        meeting_id: m.id,
        meeting_title: m.title,
        meeting_project: projectOf(m),
        index,
      })),
    );
  }

  private projects(): Project[] {
    const byName = new Map<string, Project>();
    for (const m of this.listMeetings("")) {
      const name = projectOf(m);
      if (!name) continue;
      const p = byName.get(name) ?? { name, meetings: 0, last_meeting_at: m.started_at };
      p.meetings++;
      byName.set(name, p);
    }
    return [...byName.values()];
  }

  private renameProject(from: string, to: string): FakeAnswer {
    if (!from.trim() || !to.trim()) return refuse(400, "project name required");
    let renamed = 0;
    for (const m of this.state.meetings) {
      if (projectOf(m) !== from) continue;
      m.tags = (m.tags ?? []).map((t) => (t === `project:${from}` ? `project:${to.trim()}` : t));
      renamed++;
    }
    return ok({ renamed });
  }

  private meetingRoute(method: string, id: string, rest: string, b: Body, query: URLSearchParams): FakeAnswer {
    const m = this.state.meetings.find((x) => x.id === id);
    if (!m) return refuse(404, "meeting not found", { code: "meeting_not_found" });
    const key = `${method} ${rest}`;
    if (key === "GET ") return ok(m);
    if (key === "PATCH ") {
      for (const k of ["title", "tags", "speakers", "guests", "me"] as const) {
        if (k in b) (m as unknown as Body)[k] = b[k];
      }
      applyTagChange(m, b);
      applyGuestChange(m, b);
      return ok(m);
    }
    if (key === "DELETE ") {
      this.state.meetings = this.state.meetings.filter((x) => x !== m);
      return { status: 204 };
    }
    if (key === "GET transcript") {
      const cursor = Number(query.get("cursor") ?? "0") || 0;
      const lines = this.state.transcripts[id] ?? [];
      const fresh = lines.filter((u) => u.seq > cursor);
      return ok({ utterances: fresh, cursor: lines.at(-1)?.seq ?? cursor, source: query.get("source") ?? "live" });
    }
    if (key === "POST notes") {
      m.notes = [...(m.notes ?? []), text(b.note)];
      return ok({ status: "ok" });
    }
    if (key === "POST end") {
      m.ended_at ??= "2026-03-02T11:00:00Z";
      this.state.recording = this.state.recording.filter((x) => x !== id);
      return ok(m);
    }
    if (key === "GET analysis" || key === "POST flows") {
      const a = this.state.analyses[id];
      return a ? ok(a) : refuse(404, "no analysis yet", { code: "summary_required" });
    }
    if (key === "POST refine") {
      const st = this.summaryStatus();
      if (!st.ready) return refuse(503, st.reason ?? "not ready", { kind: "summary_not_ready" });
      m.summary = `Summary of ${m.title}`;
      m.refined = true;
      return ok(m);
    }
    const item = /^action-items\/(\d+)$/.exec(rest);
    if (item && method === "PATCH") {
      const i = Number(item[1]);
      const a = m.action_items?.[i];
      if (!a) return refuse(404, "action item not found", { code: "action_item_not_found" });
      a.status = text(b.status);
      return ok(m);
    }
    return refuse(404, "not found");
  }

  // ---- adapters --------------------------------------------------------

  // The page's fetch, answered by this fake.
  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(input instanceof Request ? input.url : String(input), "http://parlox.test");
    const method = (init.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
    let body: unknown;
    if (typeof init.body === "string" && init.body !== "") {
      try {
        body = JSON.parse(init.body);
      } catch {
        return json({ error: "bad json" }, 400);
      }
    }
    const signal = init.signal;
    if (signal?.aborted) throw new DOMException("aborted", "AbortError");
    const answer = await this.handle({ method, path: url.pathname, query: url.searchParams, body, signal });
    if (signal?.aborted) throw new DOMException("aborted", "AbortError");
    return toResponse(answer, signal ?? undefined);
  };
}

// The one-change keys of a meeting update, as the service applies them to
// what is stored.
function applyTagChange(m: Meeting, c: TagChange) {
  let tags = m.tags ?? [];
  if (c.project !== undefined) tags = withProject(tags, c.project);
  tags = tags.filter((t) => !(c.remove_tags ?? []).includes(t));
  for (const raw of c.add_tags ?? []) {
    const tag = normalizeProject(raw);
    if (!tags.some((t) => t.toLowerCase() === tag.toLowerCase())) tags = [...tags, tag];
  }
  if (c.project !== undefined || c.remove_tags || c.add_tags) m.tags = tags;
}

function applyGuestChange(m: Meeting, c: GuestChange) {
  if (!c.add_guests && !c.remove_guests) return;
  const gone = new Set((c.remove_guests ?? []).map(guestIdentity));
  m.guests = mergeGuests(
    (m.guests ?? []).filter((g) => !gone.has(guestIdentity(g))),
    c.add_guests ?? [],
  );
}

function projectOf(m: Meeting): string | undefined {
  const tag = (m.tags ?? []).find((t) => t.startsWith("project:"));
  return tag?.slice("project:".length);
}

function json(v: unknown, status = 200): Response {
  return new Response(JSON.stringify(v) + "\n", { status, headers: { "Content-Type": "application/json" } });
}

// A Response for an answer; JSON lines come as a stream, one chunk per line.
export function toResponse(a: FakeAnswer, signal?: AbortSignal): Response {
  if (a.status === 204) return new Response(null, { status: 204 });
  if (!a.lines) return json(a.body, a.status);
  const encoder = new TextEncoder();
  const lines = a.lines;
  let i = 0;
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (signal?.aborted) {
        controller.error(new DOMException("aborted", "AbortError"));
        return;
      }
      if (i >= lines.length) {
        controller.close();
        return;
      }
      controller.enqueue(encoder.encode(JSON.stringify(lines[i++]) + "\n"));
    },
  });
  return new Response(stream, { status: a.status, headers: { "Content-Type": "application/x-ndjson" } });
}

// The body text of an answer, for route.fulfill in the browser suite.
export function answerText(a: FakeAnswer): { status: number; contentType: string; body: string } {
  if (a.lines) {
    return {
      status: a.status,
      contentType: "application/x-ndjson",
      body: a.lines.map((l) => JSON.stringify(l) + "\n").join(""),
    };
  }
  return {
    status: a.status,
    contentType: "application/json",
    body: a.body === undefined ? "" : JSON.stringify(a.body) + "\n",
  };
}

// A fake of the API installed as the page's fetch (undone by
// vi.unstubAllGlobals), with the test's own answers on some routes.
export function installFakeApi(handlers: Handlers = {}, edit?: (s: FakeState) => void): FakeApi {
  const fake = new FakeApi(edit, handlers);
  vi.stubGlobal("fetch", vi.fn(fake.fetch));
  return fake;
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
