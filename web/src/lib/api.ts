// The API client: every request of the page to the local API service under
// /api/ goes through here.
import { translate, type MessageKey } from "@/i18n";
import type {
  ActionItemRef,
  AnalysisAnswer,
  AudioSources,
  CaptureDevice,
  ChangePasswordAnswer,
  CloudLoginAnswer,
  CloudRecoverAnswer,
  CloudResendAnswer,
  CloudSessionsAnswer,
  CloudSignupAnswer,
  CloudStatus,
  Guest,
  GuestsAnswer,
  LeftoversAnswer,
  LevelsAnswer,
  LiveState,
  Machine,
  McpSettings,
  McpSettingsUpdate,
  Meeting,
  MeetingPatch,
  ModelTarget,
  Project,
  PullProgress,
  RecordingMeeting,
  RefinedMeeting,
  RenameProjectAnswer,
  RevokeOthersAnswer,
  RevokeSessionAnswer,
  Settings,
  SettingsUpdate,
  SourceMode,
  SourceSwitchAnswer,
  StartedMeeting,
  StartMeetingRequest,
  StatusAnswer,
  SttStatus,
  SummaryStatus,
  SyncResult,
  TotpAnswer,
  TotpSetupAnswer,
  TranscriptAnswer,
  TranslationStatus,
  TranslationTestAnswer,
  TranslationTestRequest,
  VerifyAnswer,
} from "./types";

export const errorCodeKeys: Readonly<Record<string, MessageKey>> = {
  meeting_not_found: "errors.meetingNotFound",
  meeting_active: "errors.meetingActive",
  no_audio: "errors.noAudio",
  action_item_not_found: "errors.actionItemNotFound",
  no_live_pipeline: "errors.noLivePipeline",
  summary_required: "errors.summaryRequired",
  file_too_large: "errors.fileTooLarge",
  whisper_wav_only: "errors.whisperWavOnly",
  file_required: "errors.fileRequired",
  invalid_credentials: "errors.invalidCredentials",
  email_taken: "errors.emailTaken",
  rate_limited: "errors.rateLimited",
  cloud_storage_full: "errors.cloudStorageFull",
  invalid_recovery_code: "errors.invalidRecoveryCode",
  not_logged_in: "errors.notLoggedIn",
  logout_required: "errors.logoutRequired",
  session_ended: "errors.sessionEnded",
  session_not_found: "errors.sessionNotFound",
  invalid_code: "errors.invalidCode",
  already_verified: "errors.alreadyVerified",
  email_unavailable: "errors.emailUnavailable",
  totp_already_enabled: "errors.totpAlreadyEnabled",
  totp_not_enabled: "errors.totpNotEnabled",
  totp_not_set_up: "errors.totpNotSetUp",
  cloud_unsupported: "errors.cloudUnsupported",
  wrong_password: "errors.wrongPassword",
  same_password: "errors.samePassword",
  signup_unconfirmed: "errors.signupUnconfirmed",
  address_password_needed: "errors.addressPasswordNeeded",
};

// An error answer's body: read key by key, each checked for its type.
export type ErrorBody = Readonly<Record<string, unknown>>;

function isObject(v: unknown): v is ErrorBody {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function textOf(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

export class ApiError extends Error {
  readonly status: number;
  readonly body?: ErrorBody;
  readonly code?: string;
  readonly serverMessage: string;

  constructor(status: number, body: unknown, statusText = "", messageOverride?: string) {
    const obj = isObject(body) ? body : undefined;
    const code = textOf(obj?.code);
    const serverMessage = textOf(obj?.error) || statusText || translate("errors.requestFailed", { status });
    const key = code !== undefined && Object.hasOwn(errorCodeKeys, code) ? errorCodeKeys[code] : undefined;
    super(messageOverride ?? (key ? translate(key) : serverMessage));
    this.name = "ApiError";
    this.status = status;
    this.body = obj;
    this.code = code;
    this.serverMessage = serverMessage;
  }
}

export class RefineError extends ApiError {
  readonly kind: string;
  readonly reset_at?: string;
  readonly meeting_id?: string;

  constructor(status: number, body: ErrorBody, statusText = "", message?: string) {
    super(status, body, statusText, message);
    this.name = "RefineError";
    this.kind = textOf(body.kind) ?? "";
    this.reset_at = textOf(body.reset_at);
    this.meeting_id = textOf(body.meeting_id);
  }
}

export function toRefineError(err: unknown): unknown {
  if (err instanceof ApiError && !(err instanceof RefineError) && err.body && typeof err.body.kind === "string") {
    return new RefineError(err.status, err.body, "", err.message);
  }
  return err;
}

export async function errorFromResponse(res: Response): Promise<ApiError> {
  let body: unknown;
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  return new ApiError(res.status, body, res.statusText);
}

export async function apiRequest<T>(path: string, init: RequestInit = {}): Promise<T> {
  const headers = new Headers({ "Content-Type": "application/json" });
  new Headers(init.headers).forEach((v, k) => headers.set(k, v));
  const res = await fetch(path, { ...init, headers });
  if (res.status < 200 || res.status > 299) throw await errorFromResponse(res);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    // A route this service does not serve yet answers with the entry document.
    throw new ApiError(res.status, undefined, "", translate("errors.requestFailed", { status: res.status }));
  }
}

const enc = encodeURIComponent;

function jsonBody(method: string, body: unknown): RequestInit {
  return { method, body: JSON.stringify(body) };
}

async function list<T>(p: Promise<T[] | null | undefined>): Promise<T[]> {
  return (await p) ?? [];
}

export function cloudChallengeOf(err: unknown): { challenge: "email_code" | "totp"; reason: string } | null {
  if (!(err instanceof ApiError) || err.code !== "challenge" || !err.body) return null;
  const c = err.body.challenge;
  if (c !== "email_code" && c !== "totp") return null;
  return { challenge: c, reason: textOf(err.body.reason) ?? "" };
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// Drops trailing dots and white space and ends the text with one ".".
export function asSentence(text: string): string {
  return text.replace(/[.\s]+$/u, "") + ".";
}

// The dialogs' own texts for a failed save that end in "Try again.", each
// taking the reason as its one value.
export type TryAgainKey =
  | "common.failedTryAgain"
  | "meetingDetail.renameFailed"
  | "meetingDetail.deleteFailed"
  | "projects.renameError"
  | "importRecording.genericError";

// What a dialog that saves shows when its request fails, the same way in every
// such dialog: the reason as a sentence inside the dialog's own text, which
// ends in "Try again.". Some texts name the value "reason", others "error".
export function tryAgainText(err: unknown, key: TryAgainKey = "common.failedTryAgain"): string {
  const reason = asSentence(errorText(err));
  return translate(key, { reason, error: reason });
}

export interface ImportFields {
  title?: string;
  lang?: string;
  translate_to?: string;
  engine?: string;
  two_way?: boolean;
  project?: string;
  file: Blob & { name?: string };
}

export interface UploadHandle<T> {
  promise: Promise<T>;
  abort: () => void;
}

function importError(xhr: XMLHttpRequest): ApiError {
  let body: unknown;
  try {
    body = xhr.responseText ? JSON.parse(xhr.responseText) : undefined;
  } catch {
    body = undefined;
  }
  const obj = isObject(body) ? body : undefined;
  if (obj && typeof obj.kind === "string") return new RefineError(xhr.status, obj, xhr.statusText);
  return new ApiError(xhr.status, obj, xhr.statusText);
}

export function importRecording(
  fields: ImportFields,
  onProgress?: (fraction: number) => void,
): UploadHandle<RefinedMeeting> {
  const form = new FormData();
  if (fields.title) form.append("title", fields.title);
  if (fields.lang) form.append("lang", fields.lang);
  if (fields.translate_to) form.append("translate_to", fields.translate_to);
  if (fields.engine) form.append("engine", fields.engine);
  if (fields.two_way) form.append("two_way", "true");
  if (fields.project) form.append("project", fields.project);
  form.append("file", fields.file, fields.file.name ?? "recording");
  const xhr = new XMLHttpRequest();
  const promise = new Promise<RefinedMeeting>((resolve, reject) => {
    xhr.open("POST", "/api/meetings/import");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress?.(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status <= 299) {
        try {
          resolve(JSON.parse(xhr.responseText) as RefinedMeeting);
        } catch {
          reject(new ApiError(xhr.status, undefined, "", translate("errors.requestFailed", { status: xhr.status })));
        }
      } else {
        reject(importError(xhr));
      }
    };
    xhr.onerror = () => reject(new ApiError(xhr.status, undefined, "", translate("errors.importNetwork")));
    xhr.onabort = () => reject(new ApiError(xhr.status, undefined, "", translate("errors.importCancelled")));
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}

// Reads a stream of JSON lines, handing each parsed line to onLine in order.
// The lines are taken to be of the type the caller names, unchecked.
export async function readJsonLines<T = unknown>(
  body: ReadableStream<Uint8Array>,
  onLine: (v: T) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  const flush = (line: string) => {
    const t = line.trim();
    if (t) onLine(JSON.parse(t) as T);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let nl: number;
    while ((nl = buf.indexOf("\n")) >= 0) {
      flush(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
    }
  }
  buf += decoder.decode();
  flush(buf);
}

export interface RefineOptions {
  engine?: string;
  summarize?: "always" | "if_ready";
}

export async function pullTranslationModel(
  target: ModelTarget,
  onProgress: (p: PullProgress) => void,
  signal?: AbortSignal,
): Promise<void> {
  const res = await fetch("/api/translate/pull", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ target }),
    signal,
  });
  if (res.status < 200 || res.status > 299 || !res.body) {
    throw new ApiError(
      res.status,
      undefined,
      "",
      res.statusText || translate("errors.requestFailed", { status: res.status }),
    );
  }
  await readJsonLines<PullProgress>(res.body, onProgress);
}

export function exportAddress(id: string, format: string, lang: string): string {
  return `/api/meetings/${enc(id)}/export?format=${enc(format)}&lang=${enc(lang)}`;
}

// Dispatched after every saved settings update, with the saved settings.
export const configEvent = "parlox:config";

export const api = {
  devices: (signal?: AbortSignal) => list(apiRequest<CaptureDevice[] | null>("/api/devices", { signal })),
  meetings: (q?: string, signal?: AbortSignal) =>
    list(apiRequest<Meeting[] | null>(q ? `/api/meetings?q=${enc(q)}` : "/api/meetings", { signal })),
  leftovers: (signal?: AbortSignal) => apiRequest<LeftoversAnswer>("/api/library/leftovers", { signal }),
  audioSources: (signal?: AbortSignal) => apiRequest<AudioSources>("/api/audio/sources", { signal }),
  switchSource: (id: string, source: SourceMode, device?: string) =>
    apiRequest<SourceSwitchAnswer>(`/api/meetings/${enc(id)}/source`, jsonBody("POST", { source, device })),
  levels: (id: string, signal?: AbortSignal) => apiRequest<LevelsAnswer>(`/api/meetings/${enc(id)}/levels`, { signal }),
  // The meetings being recorded, newest first.
  recording: async (signal?: AbortSignal): Promise<RecordingMeeting[]> =>
    (await apiRequest<LiveState | null>("/api/live", { signal }))?.recording ?? [],
  startMeeting: (body: StartMeetingRequest) => apiRequest<StartedMeeting>("/api/meetings", jsonBody("POST", body)),
  meeting: (id: string, signal?: AbortSignal) => apiRequest<Meeting>(`/api/meetings/${enc(id)}`, { signal }),
  analysis: (id: string, signal?: AbortSignal) =>
    apiRequest<AnalysisAnswer>(`/api/meetings/${enc(id)}/analysis`, { signal }),
  findFlows: (id: string) =>
    apiRequest<AnalysisAnswer>(`/api/meetings/${enc(id)}/flows`, { method: "POST" }).catch((e: unknown) => {
      throw toRefineError(e);
    }),
  updateMeeting: (id: string, patch: MeetingPatch) =>
    apiRequest<Meeting>(`/api/meetings/${enc(id)}`, jsonBody("PATCH", patch)),
  parseGuests: async (text: string): Promise<Guest[]> =>
    (await apiRequest<GuestsAnswer | null>("/api/guests/parse", jsonBody("POST", { text })))?.guests ?? [],
  deleteMeeting: (id: string) => apiRequest<void>(`/api/meetings/${enc(id)}`, { method: "DELETE" }),
  transcript: async (id: string, cursor: number, source?: string, signal?: AbortSignal): Promise<TranscriptAnswer> => {
    const qs = `cursor=${enc(String(cursor))}` + (source && source !== "live" ? `&source=${enc(source)}` : "");
    const a = await apiRequest<Partial<TranscriptAnswer> | null>(`/api/meetings/${enc(id)}/transcript?${qs}`, {
      signal,
    });
    return {
      utterances: a?.utterances ?? [],
      cursor: a?.cursor ?? cursor,
      source: a?.source ?? "live",
      waiting: a?.waiting ?? [],
    };
  },
  exportText: async (id: string, format: string, lang: string) => {
    const res = await fetch(exportAddress(id, format, lang));
    if (res.status < 200 || res.status > 299) throw await errorFromResponse(res);
    return res.text();
  },
  addNote: (id: string, note: string) =>
    apiRequest<StatusAnswer>(`/api/meetings/${enc(id)}/notes`, jsonBody("POST", { note })),
  endMeeting: async (id: string): Promise<void> => {
    await apiRequest<unknown>(`/api/meetings/${enc(id)}/end`, { method: "POST" });
  },
  refine: (id: string, opts: RefineOptions = {}) => {
    const body: RefineOptions = {};
    if (opts.engine) body.engine = opts.engine;
    if (opts.summarize) body.summarize = opts.summarize;
    const init: RequestInit = Object.keys(body).length ? jsonBody("POST", body) : { method: "POST" };
    return apiRequest<RefinedMeeting>(`/api/meetings/${enc(id)}/refine`, init).catch((e: unknown) => {
      throw toRefineError(e);
    });
  },
  actionItems: (signal?: AbortSignal) => list(apiRequest<ActionItemRef[] | null>("/api/action-items", { signal })),
  projects: (signal?: AbortSignal) => list(apiRequest<Project[] | null>("/api/projects", { signal })),
  renameProject: (from: string, to: string) =>
    apiRequest<RenameProjectAnswer>("/api/projects/rename", jsonBody("POST", { from, to })),
  setActionItemStatus: (id: string, index: number, status: string) =>
    apiRequest<Meeting>(`/api/meetings/${enc(id)}/action-items/${index}`, jsonBody("PATCH", { status })),
  settings: (signal?: AbortSignal) => apiRequest<Settings>("/api/config", { signal }),
  saveSettings: async (patch: SettingsUpdate) => {
    const saved = await apiRequest<Settings>("/api/config", jsonBody("PUT", patch));
    window.dispatchEvent(new CustomEvent(configEvent, { detail: saved }));
    return saved;
  },
  translationStatus: (signal?: AbortSignal) => apiRequest<TranslationStatus>("/api/translate/status", { signal }),
  verifyProvider: (name: string, apiKey?: string) =>
    apiRequest<VerifyAnswer>(`/api/providers/${enc(name)}/verify`, jsonBody("POST", apiKey ? { api_key: apiKey } : {})),
  machine: (signal?: AbortSignal) => apiRequest<Machine>("/api/system", { signal }),
  sttStatus: (signal?: AbortSignal) => apiRequest<SttStatus>("/api/stt/status", { signal }),
  summaryStatus: (signal?: AbortSignal) => apiRequest<SummaryStatus>("/api/summary/status", { signal }),
  pullTranslationModel,
  testTranslation: (body: TranslationTestRequest, signal?: AbortSignal) =>
    apiRequest<TranslationTestAnswer>("/api/translate/test", { ...jsonBody("POST", body), signal }),
  cloudSignup: (email: string, password: string, acceptBreached?: boolean) =>
    apiRequest<CloudSignupAnswer>(
      "/api/cloud/signup",
      jsonBody("POST", { email, password, accept_breached: acceptBreached || undefined }),
    ),
  cloudLogin: (email: string, password: string, codes: { email_code?: string; totp_code?: string } = {}) =>
    apiRequest<CloudLoginAnswer>(
      "/api/cloud/login",
      jsonBody("POST", {
        email,
        password,
        email_code: codes.email_code || undefined,
        totp_code: codes.totp_code || undefined,
      }),
    ),
  resendEmailCode: (email: string, password: string) =>
    apiRequest<CloudResendAnswer>("/api/cloud/login", jsonBody("POST", { email, password, resend: true })),
  cloudSessions: (signal?: AbortSignal) => apiRequest<CloudSessionsAnswer>("/api/cloud/sessions", { signal }),
  revokeSession: (sessionId: string) =>
    apiRequest<RevokeSessionAnswer>(`/api/cloud/sessions/${enc(sessionId)}`, { method: "DELETE" }),
  revokeOtherSessions: () => apiRequest<RevokeOthersAnswer>("/api/cloud/sessions/revoke-others", { method: "POST" }),
  totpSetup: () => apiRequest<TotpSetupAnswer>("/api/cloud/totp/setup", { method: "POST" }),
  totpEnable: (code: string) => apiRequest<TotpAnswer>("/api/cloud/totp/enable", jsonBody("POST", { code })),
  totpDisable: (code: string) => apiRequest<TotpAnswer>("/api/cloud/totp/disable", jsonBody("POST", { code })),
  cloudLogout: () => apiRequest<StatusAnswer>("/api/cloud/logout", { method: "POST" }),
  cloudStatus: (signal?: AbortSignal) => apiRequest<CloudStatus>("/api/cloud/status", { signal }),
  cloudSync: () => apiRequest<SyncResult>("/api/cloud/sync", { method: "POST" }),
  changePassword: (current: string, next: string, signOutOthers = false, acceptBreached?: boolean) =>
    apiRequest<ChangePasswordAnswer>(
      "/api/cloud/change-password",
      jsonBody("POST", {
        current_password: current,
        new_password: next,
        sign_out_others: signOutOthers,
        accept_breached: acceptBreached || undefined,
      }),
    ),
  recoverAccount: (body: { email: string; recovery_code: string; new_password: string; email_code?: string }) =>
    apiRequest<CloudRecoverAnswer>("/api/cloud/recover", jsonBody("POST", body)),
  mcpSettings: (signal?: AbortSignal) => apiRequest<McpSettings>("/api/mcp", { signal }),
  saveMcpSettings: (patch: McpSettingsUpdate) => apiRequest<McpSettings>("/api/mcp", jsonBody("PUT", patch)),
  newMcpToken: () => apiRequest<McpSettings>("/api/mcp/token", { method: "POST" }),
};
