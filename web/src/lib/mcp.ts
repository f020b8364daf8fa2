// The launch settings of the MCP server for AI apps, and the port rule.
// Every function here is pure.
import type { McpSettings } from "./types";

export type McpApp = "claude-desktop" | "claude-code" | "cursor";

export function launchCommand(mcp: McpSettings | null | undefined): { command: string; args: string[] } {
  const args = mcp?.stdio.args ?? [];
  return { command: mcp?.stdio.command || "parlox", args: args.length ? args : ["mcp"] };
}

// Two-space JSON, except that a list of one text stays on one line.
export function prettyJson(value: unknown): string {
  return JSON.stringify(value, null, 2).replace(/\[\n\s*("(?:[^"\\]|\\.)*")\n\s*\]/g, "[$1]");
}

export function launchJson(mcp: McpSettings | null | undefined): string {
  const { command, args } = launchCommand(mcp);
  return prettyJson({ mcpServers: { parlox: { command, args } } });
}

// Quotes a command for a terminal. A Windows path is quoted as it is; any
// other text has its quotes, backslashes, dollar signs and backticks escaped.
export function quoteCommand(command: string): string {
  if (/^[A-Za-z]:[\\/]/.test(command) || command.startsWith("\\\\")) return `"${command}"`;
  return `"${command.replace(/["\\$`]/g, (c) => `\\${c}`)}"`;
}

export function claudeCodeLine(mcp: McpSettings | null | undefined): string {
  const { command, args } = launchCommand(mcp);
  return `claude mcp add parlox -- ${quoteCommand(command)} ${args.join(" ")}`;
}

export function httpJson(mcp: McpSettings | null | undefined, token: string): string {
  const url = mcp?.http.url || `http://127.0.0.1:${mcp?.http.port ?? 4655}/mcp`;
  return prettyJson({ mcpServers: { parlox: { url, headers: { Authorization: `Bearer ${token}` } } } });
}

// The port typed: digits only, from 1024 to 65535; else undefined.
export function parsePort(text: string): number | undefined {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return undefined;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : undefined;
}
