// Records of the local API as the page reads them.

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

export interface Guest {
  name: string;
  email?: string;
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
  capture_error?: string;
  capture_error_kind?: string;
  mic_error?: string;
}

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
}

export interface CaptureDevice {
  ID: string;
  Name: string;
  IsDefault: boolean;
}

export interface AudioSources {
  mic?: { supported?: boolean; reason?: string; devices?: CaptureDevice[] };
  system?: { supported?: boolean; reason?: string };
  [key: string]: unknown;
}

export interface Project {
  name: string;
  meetings: number;
  last_meeting_at?: string;
}

export interface ActionItemRef extends ActionItem {
  meeting_id: string;
  meeting_title: string;
  meeting_project?: string;
  index: number;
}

// The settings answer (GET /api/config): open-ended, read key by key.
export interface Settings {
  setup?: string;
  engine?: string;
  ui_language?: string;
  translate?: { provider?: string; google_api_key_set?: boolean; [key: string]: unknown };
  summary?: { provider?: string; [key: string]: unknown };
  llm_api_key_set?: boolean;
  [key: string]: unknown;
}
