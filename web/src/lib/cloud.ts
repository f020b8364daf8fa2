// Rules of the cloud account page that need no page: checks of typed fields,
// the clean-up of a typed recovery code, the grouping of a two-factor secret
// and the texts of a code step's reasons. Pure.
import type { MessageKey } from "@/i18n";

// A recovery code as the service hands it out: groups of five joined by "-".
// A pasted or typed code may carry blanks, line feeds, lower case or dashes
// in other places; the service compares the text as sent, so it gets the
// code in that form. Passwords are never touched this way.
export function cleanRecoveryCode(text: string): string {
  const bare = text.replace(/[\s-]+/gu, "").toUpperCase();
  return (bare.match(/.{1,5}/gu) ?? []).join("-");
}

// A typed one-time code without its blanks.
export function cleanOneTimeCode(text: string): string {
  return text.replace(/\s+/gu, "");
}

// The problem with a typed e-mail, if any; the service judges the rest.
export function emailProblem(text: string): MessageKey | undefined {
  const email = text.trim();
  if (!email) return "settings.cloudSync.emailRequired";
  if (!email.includes("@")) return "settings.cloudSync.emailInvalid";
  return undefined;
}

// A two-factor secret in groups of four for reading aloud or typing.
export function groupSecret(secret: string): string {
  return (secret.match(/.{1,4}/gu) ?? []).join(" ");
}

export type CodeKind = "email_code" | "totp";

// The text for the reason of a new challenge, or none.
export function challengeReasonKey(kind: CodeKind, reason: string): MessageKey | undefined {
  if (reason === "invalid_code")
    return kind === "totp" ? "settings.cloudSync.totpInvalid" : "settings.cloudSync.codeInvalid";
  if (reason === "code_expired" || reason === "expired") return "settings.cloudSync.codeExpired";
  return undefined;
}

// A time of the service, or none: empty and the zero time count as none.
export function cloudTime(text: string | null | undefined): string | undefined {
  if (!text || text === "0001-01-01T00:00:00Z") return undefined;
  return text;
}

// Seconds a resend must wait: the service's retry_after when it is a positive
// number, else none.
export function retryAfterOf(body: Readonly<Record<string, unknown>> | undefined): number | undefined {
  const v = body?.retry_after;
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.ceil(v) : undefined;
}
