// Records of the local API as the page reads them, and the bodies it sends.
// Keys are the service's own (snake_case, and `ID`/`Name`/`IsDefault` for
// capture devices). A list the service has nothing for may arrive as null.

// ---- meetings ------------------------------------------------------------

export interface Decision {
  text: string;
  scope?: string;
}

export interface ActionItem {
  text: string;
  owner?: string;
  due?: string;
  status?: string;
}

// The service leaves out a name or an e-mail that is empty: a guest pasted as
// a bare address whose local part holds no name arrives as {email} alone.
export interface Guest {
  name?: string;
  email?: string;
}

// A stretch of a live meeting that got no live lines, and why ("behind",
// "failed", "not_sent", "ended"; another program's cause is shown as a
// plain "not transcribed live"), or that the recording could not save and
// holds as silence ("not_saved"); `error` is the service's own reason.
export interface LiveGap {
  from: string;
  to: string;
  cause: string;
  error?: string;
}

export interface Meeting {
  schema_version?: number;
  id: string;
  title: string;
  started_at: string;
  ended_at?: string;
  participants?: string[];
  langs?: string[];
  engine?: string;
  audio_source?: string;
  lang?: string;
  translate_to?: string;
  two_way?: boolean;
  tags?: string[];
  decisions?: Decision[];
  action_items?: ActionItem[];
  terms?: Record<string, string>;
  summary?: string;
  notes?: string[];
  refined?: boolean | string;
  refined_with?: string;
  imported?: boolean;
  speakers?: Record<string, string>;
  guests?: Guest[];
  me?: string;
  // The stretches without live lines, in time order; absent when there are none.
  live_gaps?: LiveGap[];
  // A running meeting's error, on its own answer (and the start answer): why
  // it records nothing now, or only one of its two inputs, named by
  // still_recording. Absent while it records, and for an ended meeting.
  capture_error?: string;
  capture_error_kind?: CaptureErrorKind;
  still_recording?: CaptureInput;
}

// PATCH /api/meetings/{id}: only the keys given change.
export interface MeetingPatch {
  title?: string;
  // Whole lists: they replace what is stored.
  tags?: string[];
  speakers?: Record<string, string>;
  guests?: Guest[];
  me?: string;
  // One change, applied to what is stored when the service writes it, so a
  // change made meanwhile in another page or by an assistant stays.
  project?: string;
  add_tags?: string[];
  remove_tags?: string[];
  add_guests?: Guest[];
  remove_guests?: Guest[];
}

// A change of a meeting's project or tags.
export type TagChange = Pick<MeetingPatch, "project" | "add_tags" | "remove_tags">;

// A change of a meeting's guests.
export type GuestChange = Pick<MeetingPatch, "add_guests" | "remove_guests">;

export interface Utterance {
  seq: number;
  at: string;
  speaker?: string;
  text: string;
  translated?: string;
  lang?: string;
  end?: string;
  source?: "mic" | "system";
  extra?: unknown;
}

export interface TranscriptAnswer {
  utterances: Utterance[];
  cursor: number;
  source: string;
  // While the meeting records: the lines after the stored ones that wait for
  // their translation, numbered as they will be stored.
  waiting?: Utterance[];
}

export interface Project {
  name: string;
  meetings: number;
  last_meeting_at?: string;
}

// GET /api/library/leftovers: folders that deleted meetings left and that
// could not be removed (tried again at each request), with why; and meetings
// left out of the list, with the path of their meeting.md and why: it cannot
// be read ("unreadable"), or it is gone while the meeting's transcript,
// recording or analysis stay ("no_document").
export interface Leftover {
  kind?: "unreadable" | "no_document";
  id?: string;
  path: string;
  error: string;
}
export interface LeftoversAnswer {
  leftovers: Leftover[];
}

export interface ActionItemRef extends ActionItem {
  meeting_id: string;
  meeting_title: string;
  meeting_project?: string;
  index: number;
}

export interface StatusAnswer {
  status: "ok";
}

export interface RenameProjectAnswer {
  renamed: number;
}

export interface GuestsAnswer {
  guests: Guest[] | null;
}

// ---- live recording ------------------------------------------------------

export type SourceMode = "mic" | "system" | "both";

// One input of a meeting.
export type CaptureInput = Exclude<SourceMode, "both">;

// The kinds of capture failure the service names in "capture_error_kind": why
// a capture never started, or, from "sound_server_lost" on, a running
// meeting's error (the sound server or an input went away and the meeting
// reconnects on its own, or a file of the meeting cannot be written), or that
// nothing captures the meeting at all.
export const captureErrorKinds = [
  "missing_api_key",
  "engine",
  "device_unavailable",
  "unsupported",
  "internal",
  "sound_server_lost",
  "mic_lost",
  "system_lost",
  "inputs_lost",
  "write_failed",
  "not_capturing",
] as const;

export type CaptureErrorKind = (typeof captureErrorKinds)[number];

export interface CaptureDevice {
  ID: string;
  Name: string;
  IsDefault: boolean;
}

export interface AudioSources {
  mic_devices: CaptureDevice[] | null;
  system: { supported: boolean; reason: string };
}

// POST /api/meetings. Without an engine the meeting is made without capture.
export interface StartMeetingRequest {
  title: string;
  device?: string;
  engine?: string;
  source?: SourceMode;
  lang?: string;
  translate_to?: string;
  two_way?: boolean;
  tags?: string[];
  project?: string;
}

// The started meeting, with what went wrong with its capture, if anything
// (capture_error and capture_error_kind, as in the meeting's answer).
export interface StartedMeeting extends Meeting {
  mic_error?: string;
}

// A meeting that a live pipeline records now. One whose document cannot be
// read is named by its id alone.
export interface RecordingMeeting {
  id: string;
  title?: string;
  started_at?: string;
}

// GET /api/live: what records now, newest first. A meeting without an end
// time that nothing records (its capture never started, or the program that
// recorded it was killed) is not among them.
export interface LiveState {
  recording: RecordingMeeting[];
}

export interface SourceSwitchAnswer {
  source: SourceMode;
  device: string;
}

export interface InputLevels {
  rms: number;
  peak: number;
  dropped_chunks: number;
  dropped_samples: number;
  no_signal?: true;
}

export interface LevelsAnswer {
  dropped_ticks: number;
  mic?: InputLevels;
  system?: InputLevels;
  // The engine's state; how far transcription is behind the recording, and
  // how much audio the service does not take, in milliseconds.
  // "reconnecting": the connection to the service was lost (the error says why) and is dialled again.
  engine?: {
    state: "streaming" | "error" | "reconnecting" | "";
    error?: string;
    behind_ms?: number;
    unsent_ms?: number;
  };
  // Why lines are saved untranslated right now (`error`: the translator
  // failed or gave no answer in time), and whether translation keeps up with
  // the speech (`behind`: lately lines were saved untranslated because the
  // translator was still busy; `untranslated`: how many so far).
  translator?: { error?: string; behind?: boolean; untranslated?: number };
  // The running meeting's error while it has one (see Meeting).
  capture_error?: string;
  capture_error_kind?: CaptureErrorKind;
  still_recording?: CaptureInput;
}

// ---- analysis ------------------------------------------------------------

export interface AnalysisTopic {
  id: string;
  title: string;
  key: string;
  evidence: number[] | null;
}

export interface AnalysisDecision {
  id: string;
  text: string;
  topic?: string;
  scope?: string;
  evidence: number[] | null;
}

export interface AnalysisAction {
  id: string;
  text: string;
  topic?: string;
  owner?: string;
  due?: string;
  due_text?: string;
  evidence: number[] | null;
}

export interface AnalysisPerson {
  key: string;
  name: string;
  aliases?: string[];
  speaker?: string;
}

export interface AnalysisEntity {
  key: string;
  name: string;
  kind: string;
  evidence: number[] | null;
}

export interface FlowStep {
  id: string;
  order: number;
  text: string;
  actor?: string;
  evidence: number[] | null;
  next?: { to: string; condition?: string }[];
}

export interface Flow {
  id: string;
  name: string;
  actor?: string;
  trigger?: string;
  evidence: number[] | null;
  steps: FlowStep[] | null;
}

export interface Analysis {
  version: number;
  generated: { at?: string; provider?: string; model?: string; transcript?: string; analysis_lang?: string };
  summary: string;
  topics: AnalysisTopic[] | null;
  decisions: AnalysisDecision[] | null;
  actions: AnalysisAction[] | null;
  people: AnalysisPerson[] | null;
  entities: AnalysisEntity[] | null;
  flows: Flow[] | null;
  issues: string[] | null;
}

export interface MindNode {
  label: string;
  // "topic:", "decision:" or "action:" followed by the item's id.
  ref?: string;
  children?: MindNode[];
}

// GET /api/meetings/{id}/analysis and POST /api/meetings/{id}/flows.
export interface AnalysisAnswer {
  analysis: Analysis;
  mindmap: MindNode;
}

// What a refine's translator could not do: its first reason, the lines that
// asked for a translation, those translated now, those that kept the earlier
// refine's translation and those left without one.
export interface TranslationFailed {
  error: string;
  lines: number;
  translated: number;
  kept: number;
  untranslated: number;
}

// The refined meeting; `summary_skipped` holds why no summary was made, and
// `translation_failed` is there when the translator failed.
export interface RefinedMeeting extends Meeting {
  summary_skipped?: string;
  translation_failed?: TranslationFailed;
}

export interface SummaryStatus {
  provider: string;
  ready: boolean;
  reason?: string;
  ollama: { reachable: boolean; model: string; installed: boolean };
  cloud: { logged_in: boolean; consent: boolean; remaining_today?: number; limit?: number; reset_at?: string };
  openai: { configured: boolean };
  system?: { total_ram_gb?: number; free_disk_gb?: number };
}

export type SelfhostVerdict = "good" | "slow" | "insufficient";

// GET /api/system: can this computer run the self-hosted set?
export interface Machine {
  total_ram_gb?: number;
  free_disk_gb?: number;
  cpu_cores: number;
  os: string;
  arch: string;
  apple_silicon: boolean;
  selfhost: SelfhostVerdict;
  selfhost_reasons: string[];
}

// ---- settings and providers ----------------------------------------------

export type CloudEngineId = "soniox" | "deepgram" | "elevenlabs" | "speechmatics" | "gladia";

type EngineKeyFlags = { [K in `${CloudEngineId}_api_key_set`]?: boolean };
type EngineKeys = { [K in `${CloudEngineId}_api_key`]?: string };

// The settings answer (GET and PUT /api/config). It never carries a stored
// API key, only whether each is set. The page reads every key as optional.
export interface Settings extends EngineKeyFlags {
  setup?: string;
  engine?: string;
  lang?: string;
  ui_language?: string;
  whisper_url?: string;
  soniox?: { url?: string };
  translate?: {
    provider?: string;
    google_api_key_set?: boolean;
    host?: string;
    live_model?: string;
    batch_model?: string;
  };
  llm?: {
    preset?: string;
    base_url?: string;
    account_id?: string;
    fast_model?: string;
    strong_model?: string;
    resolved?: { base_url?: string; fast_model?: string; strong_model?: string };
  };
  llm_api_key_set?: boolean;
  profile?: { name?: string; emails?: string[]; aliases?: string[] };
  summary?: { provider?: string; ollama_model?: string; cloud_consent?: boolean };
}

// A settings update (PUT /api/config): only the keys given change.
export interface SettingsUpdate extends EngineKeys {
  setup?: string;
  engine?: string;
  lang?: string;
  ui_language?: string;
  whisper_url?: string;
  soniox?: { url?: string };
  translate?: { provider?: string; google_api_key?: string; host?: string; live_model?: string; batch_model?: string };
  llm?: {
    preset?: string;
    base_url?: string;
    account_id?: string;
    fast_model?: string;
    strong_model?: string;
    api_key?: string;
  };
  profile?: { name?: string; emails?: string[]; aliases?: string[] };
  summary?: { provider?: string; ollama_model?: string; cloud_consent?: boolean };
}

export interface ModelState {
  name: string;
  installed: boolean;
}

export type TranslationStatus =
  | { provider: "llm" | "google" | "none"; ready: boolean; reason?: string }
  | { provider: "ollama"; ready: boolean; ollama_reachable: boolean; live_model: ModelState; batch_model: ModelState };

export type ModelTarget = "live" | "batch" | "summary";

// One line of the model download: progress, or the failure that ended it.
export type PullProgress = { status: string } | { error: string };

export interface TranslationTestRequest {
  text: string;
  target_lang: string;
  target?: ModelTarget;
}

export interface TranslationTestAnswer {
  translated: string;
}

export type VerifyAnswer = { ok: true } | { ok: false; error: string };

export interface EngineStatus {
  ready: boolean;
  reason?: string;
}

export type SttStatus = { default_engine: string; whisper: EngineStatus } & Record<CloudEngineId, EngineStatus>;

// ---- MCP -----------------------------------------------------------------

export interface McpSettings {
  enabled: boolean;
  allow_writes: boolean;
  http: { enabled: boolean; port: number; token: string; running: boolean; url: string; error: string };
  stdio: { command: string; args: string[] };
}

export interface McpSettingsUpdate {
  enabled?: boolean;
  allow_writes?: boolean;
  http_enabled?: boolean;
  port?: number;
}

// ---- cloud account -------------------------------------------------------

export interface CloudSignupAnswer {
  email: string;
  recovery_code: string;
  verification_required?: boolean;
}

export interface CloudLoginAnswer {
  email: string;
  // The account's recovery code, at the first sign-in to an account whose
  // sign-up was never confirmed (so its code may not have been seen).
  recovery_code?: string;
}

export interface CloudResendAnswer {
  resent: true;
}

export type CloudStatus =
  | {
      logged_in: true;
      email: string;
      logged_in_at: string;
      last_sync_at: string;
      api_base_url: string;
      account_stored: true;
      totp_enabled: boolean;
    }
  | { logged_in: false; api_base_url: string; account_stored: boolean };

// A meeting a sync pass left out, with the reason.
export interface SyncFailure {
  id: string;
  error: string;
}

// Meeting ids of one sync pass; `failed` only when the pass left meetings out
// (read as empty when absent or null).
export interface SyncResult {
  pushed: string[] | null;
  pulled: string[] | null;
  conflicted: string[] | null;
  failed?: SyncFailure[] | null;
}

export interface CloudRecoverAnswer {
  email: string;
  recovery_code: string;
  two_factor_disabled: boolean;
}

export interface ChangePasswordAnswer {
  signed_out: number;
}

export interface CloudSession {
  id: string;
  device_name: string;
  created_at: number;
  last_seen_at: number;
  current: boolean;
}

export interface CloudSessionsAnswer {
  sessions: CloudSession[] | null;
}

export interface RevokeSessionAnswer {
  status: "ok";
  // True when the session was this device's own.
  signed_out: boolean;
}

export interface RevokeOthersAnswer {
  revoked: number;
}

export interface TotpSetupAnswer {
  secret: string;
  otpauth_uri: string;
}

export interface TotpAnswer {
  totp_enabled: boolean;
}
