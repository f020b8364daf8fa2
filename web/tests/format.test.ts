import { describe, expect, it } from "vitest";
import { pickLanguage, setUiLanguage, translate, i18n } from "@/i18n";
import {
  formatDateTime,
  formatDateTimeRange,
  formatDay,
  formatLocale,
  formatMonth,
  parseLocalDate,
  parseTimestamp,
} from "@/lib/format";

describe("time zone of the test run", () => {
  it("is west of UTC", () => {
    expect(new Date(2026, 0, 15).getTimezoneOffset()).toBeGreaterThan(0);
  });
});

describe("dates", () => {
  it("keeps a date-only day on that day west of UTC", () => {
    const d = parseLocalDate("2026-03-01");
    expect(d?.getFullYear()).toBe(2026);
    expect(d?.getMonth()).toBe(2);
    expect(d?.getDate()).toBe(1);
    expect(formatDay("2026-03-01")).toBe("Mar 1, 2026");
    expect(formatDay(" 2026-12-31 ")).toBe("Dec 31, 2026");
  });

  it.each(["2026-02-30", "2026-13-01", "2026-2-3", "20260301", "", "soon"])("leaves %j unchanged", (text) => {
    expect(parseLocalDate(text)).toBeNull();
    expect(formatDay(text)).toBe(text);
  });

  it("formats date-times in the local zone", () => {
    expect(parseTimestamp("not a time")).toBeNull();
    expect(parseTimestamp("")).toBeNull();
    // 2026-03-02 09:00 UTC is 01:00 in Los Angeles (UTC-8).
    expect(formatDateTime("2026-03-02T09:00:00Z")).toBe("Mar 2, 2026, 1:00 AM");
    expect(formatDateTime("garbage")).toBe("garbage");
    expect(formatDay("2026-03-02T06:00:00Z")).toBe("Mar 1, 2026");
  });

  it("shows only the start when the end is missing, bad or earlier", () => {
    const start = "2026-03-02T09:00:00Z";
    const only = formatDateTime(start);
    expect(formatDateTimeRange(start, undefined)).toBe(only);
    expect(formatDateTimeRange(start, "later")).toBe(only);
    expect(formatDateTimeRange(start, "2026-03-02T08:00:00Z")).toBe(only);
    expect(formatDateTimeRange("bad", "2026-03-02T08:00:00Z")).toBe("bad");
    const range = formatDateTimeRange(start, "2026-03-02T10:05:00Z");
    expect(range).toContain("1:00");
    expect(range).toContain("2:05");
  });

  it("names months in the interface language", () => {
    expect(formatMonth(new Date(2026, 2, 5))).toBe("March 2026");
    setUiLanguage("vi");
    expect(formatLocale()).toBe("vi");
    expect(formatMonth(new Date(2026, 2, 5)).toLowerCase()).toContain("3");
  });
});

describe("interface language", () => {
  it.each([
    [["fr-FR", "vi-VN"], "vi"],
    [["fr-FR"], "en"],
    [["VI"], "vi"],
    [[], "en"],
  ])("picks a language for the system choice from %j", (langs, want) => {
    expect(pickLanguage("system", langs)).toBe(want);
    expect(pickLanguage("whatever", langs)).toBe(want);
    expect(pickLanguage("en", ["vi"])).toBe("en");
  });

  it("marks the document's language and follows browser changes only for system", () => {
    setUiLanguage("vi");
    expect(document.documentElement.lang).toBe("vi");
    setUiLanguage("en");
    expect(document.documentElement.lang).toBe("en");

    const original = Object.getOwnPropertyDescriptor(Navigator.prototype, "languages");
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["fr-FR", "vi-VN"] });
    try {
      window.dispatchEvent(new Event("languagechange"));
      expect(i18n.language).toBe("en");
      setUiLanguage("system");
      expect(i18n.language).toBe("vi");
      Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["fr-FR"] });
      window.dispatchEvent(new Event("languagechange"));
      expect(i18n.language).toBe("en");
    } finally {
      delete (navigator as unknown as Record<string, unknown>).languages;
      if (original) Object.defineProperty(Navigator.prototype, "languages", original);
    }
  });

  it("picks plural forms by language", () => {
    expect(translate("common.meetingCount", { count: 1 })).toBe("1 meeting");
    expect(translate("common.meetingCount", { count: 0 })).toBe("0 meetings");
    setUiLanguage("vi");
    expect(translate("common.meetingCount", { count: 1 })).toBe("1 cuộc họp");
    expect(translate("common.meetingCount", { count: 0 })).toBe("0 cuộc họp");
  });

  it("resolves references, formats counts and falls back to the key", () => {
    expect(translate("errors.whisperWavOnly")).toBe(
      "On this computer only reads .wav files. Use a cloud engine for other formats.",
    );
    expect(translate("settings.cloudSync.breachedWarning", { count: 12345 })).toContain("12,345 known data breaches");
    // @ts-expect-error -- not a catalogue key: refused by the compiler, shown as the key at run time
    expect(translate("no.such.key")).toBe("no.such.key");
    // Values go in unchanged: the catalogue never escapes them into HTML.
    expect(translate("errors.requestFailed", { status: "<b>" })).toBe("Request failed (status <b>).");
  });
});
