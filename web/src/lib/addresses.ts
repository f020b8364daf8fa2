// Rules for the service addresses typed on the settings pages. Plain http and
// ws reach only this computer: the service refuses them for any other host
// when it uses the address, so the page refuses them when they are typed.

export type AddressKind = "whisper" | "soniox" | "ollama" | "llm";

const schemes: Record<AddressKind, { secure: string; plain: string }> = {
  whisper: { secure: "https:", plain: "http:" },
  ollama: { secure: "https:", plain: "http:" },
  llm: { secure: "https:", plain: "http:" },
  soniox: { secure: "wss:", plain: "ws:" },
};

// localhost, 127.x.x.x and ::1, as the service's loopback check accepts them.
export function isLoopbackHost(hostname: string): boolean {
  let h = hostname.toLowerCase();
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h === "localhost" || h === "::1" || h === "0:0:0:0:0:0:0:1") return true;
  return /^127\.\d+\.\d+\.\d+$/.test(h);
}

// True when the trimmed text is an address the service will use for `kind`.
export function addressAccepted(text: string, kind: AddressKind): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  if (url.host === "") return false;
  const { secure, plain } = schemes[kind];
  const scheme = url.protocol.toLowerCase();
  if (scheme !== secure && !(scheme === plain && isLoopbackHost(url.hostname))) return false;
  // A base URL gets paths appended: user info, a query or a fragment would not survive.
  if (kind === "llm" && (url.username || url.password || text.includes("?") || text.includes("#"))) return false;
  return true;
}
