// Rules for the service addresses typed on the settings pages. A Whisper,
// Ollama or OpenAI-compatible server may run on this computer or on another
// machine of the network, over plain http or https (Soniox: ws or wss); the
// page accepts what the service will use.

export type AddressKind = "whisper" | "soniox" | "ollama" | "llm";

const schemes: Record<AddressKind, readonly string[]> = {
  whisper: ["https:", "http:"],
  ollama: ["https:", "http:"],
  llm: ["https:", "http:"],
  soniox: ["wss:", "ws:"],
};

// True when the trimmed text is an address the service will use for `kind`.
export function addressAccepted(text: string, kind: AddressKind): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  if (url.host === "") return false;
  if (!schemes[kind].includes(url.protocol.toLowerCase())) return false;
  // A base URL gets paths appended: user info, a query or a fragment would not survive.
  if (kind === "llm" && (url.username || url.password || text.includes("?") || text.includes("#"))) return false;
  return true;
}
