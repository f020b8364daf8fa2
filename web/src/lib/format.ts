// Dates and numbers in the page's locale.
import { currentLanguage, browserLanguages } from "@/i18n";

// The browser's language when it begins with the catalogue language (so
// "en-GB" keeps its own formats under English), else the catalogue language.
export function formatLocale(): string {
  const lang = currentLanguage();
  const browser = browserLanguages()[0] ?? "";
  if (browser && browser.toLowerCase().startsWith(lang)) return browser;
  return lang;
}

export function parseTimestamp(text: string | null | undefined): Date | null {
  if (!text) return null;
  const t = text.trim();
  // A date-time: an RFC 3339 / ISO 8601 text with a time part.
  if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(t)) return null;
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "YYYY-MM-DD" as that calendar day at local midnight; days that do not exist
// (the 30th of February) give null.
export function parseLocalDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const y = Number(m[1]);
  const mo = Number(m[2]);
  const d = Number(m[3]);
  const date = new Date(y, mo - 1, d);
  date.setFullYear(y);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date;
}

interface Formatters {
  dateTime: Intl.DateTimeFormat;
  day: Intl.DateTimeFormat;
  month: Intl.DateTimeFormat;
  time: Intl.DateTimeFormat;
}

let cached: { locale: string; f: Formatters } | null = null;

function formatters(): Formatters {
  const locale = formatLocale();
  if (cached && cached.locale === locale) return cached.f;
  let f: Formatters;
  try {
    f = makeFormatters(locale);
  } catch {
    f = makeFormatters("en");
  }
  cached = { locale, f };
  return f;
}

function makeFormatters(locale: string): Formatters {
  return {
    dateTime: new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }),
    day: new Intl.DateTimeFormat(locale, { dateStyle: "medium" }),
    month: new Intl.DateTimeFormat(locale, { month: "long", year: "numeric" }),
    time: new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }),
  };
}

export function formatDateTime(text: string | null | undefined): string {
  const d = parseTimestamp(text);
  return d ? formatters().dateTime.format(d) : (text ?? "");
}

export function formatDateTimeRange(start: string | null | undefined, end: string | null | undefined): string {
  const s = parseTimestamp(start);
  if (!s) return start ?? "";
  const e = parseTimestamp(end);
  if (!e || e.getTime() < s.getTime()) return formatDateTime(start);
  const f = formatters().dateTime as Intl.DateTimeFormat & { formatRange?: (a: Date, b: Date) => string };
  return typeof f.formatRange === "function" ? f.formatRange(s, e) : `${f.format(s)} – ${f.format(e)}`;
}

export function formatDay(text: string | null | undefined): string {
  const d = parseLocalDate(text) ?? parseTimestamp(text);
  return d ? formatters().day.format(d) : (text ?? "");
}

export function formatMonth(date: Date): string {
  return formatters().month.format(date);
}

// Local date and two-digit time, for default meeting titles.
export function formatLocalDate(date: Date): string {
  return formatters().day.format(date);
}

export function formatLocalTime(date: Date): string {
  return formatters().time.format(date);
}

export function formatNumber(n: number): string {
  try {
    return new Intl.NumberFormat(formatLocale()).format(n);
  } catch {
    return String(n);
  }
}

// Joins texts as an "or" list in the interface language.
export function formatOrList(items: readonly string[]): string {
  try {
    return new Intl.ListFormat(formatLocale(), { type: "disjunction" }).format(items);
  } catch {
    return items.join(", ");
  }
}
