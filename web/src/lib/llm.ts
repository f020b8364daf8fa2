// The presets of an OpenAI-compatible AI provider, in menu order. The service
// resolves each preset's address and default models.
import type { MessageKey } from "@/i18n";

export interface LlmPreset {
  id: string;
  // The name shown; the custom preset's comes from the catalogue.
  name?: string;
  noteKey?: MessageKey;
  keyPage?: string;
}

export const llmPresets: readonly LlmPreset[] = [
  { id: "openai", name: "OpenAI", keyPage: "https://platform.openai.com/api-keys" },
  {
    id: "gemini",
    name: "Google Gemini",
    noteKey: "settings.llm.noteGemini",
    keyPage: "https://aistudio.google.com/apikey",
  },
  { id: "openrouter", name: "OpenRouter", keyPage: "https://openrouter.ai/settings/keys" },
  {
    id: "anthropic",
    name: "Anthropic",
    noteKey: "settings.llm.noteAnthropic",
    keyPage: "https://console.anthropic.com/settings/keys",
  },
  { id: "groq", name: "Groq", keyPage: "https://console.groq.com/keys" },
  { id: "deepseek", name: "DeepSeek", keyPage: "https://platform.deepseek.com/api_keys" },
  { id: "zai", name: "Z.ai (GLM)", noteKey: "settings.llm.noteZai", keyPage: "https://z.ai/manage-apikey/apikey-list" },
  {
    id: "cloudflare",
    name: "Cloudflare Workers AI",
    noteKey: "settings.llm.noteCloudflare",
    keyPage: "https://dash.cloudflare.com/profile/api-tokens",
  },
  { id: "custom" },
];

export function llmPresetOf(id: string | null | undefined): LlmPreset | undefined {
  return llmPresets.find((p) => p.id === id);
}

// An address without its trailing slashes, for comparing base URLs.
export function withoutTrailingSlashes(text: string): string {
  return text.replace(/\/+$/u, "");
}

// Changing the endpoint asks first only when that removes a stored key.
export function endpointChangeNeedsConfirm(keySet: boolean | undefined, resolvedBase: string | undefined): boolean {
  return keySet === true && Boolean(resolvedBase);
}
