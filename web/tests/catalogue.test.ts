import { describe, expect, it } from "vitest";
import { i18n, type MessageKey } from "@/i18n";
import en from "@/i18n/en.json";
import vi from "@/i18n/vi.json";

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

const enTexts = flatten(en);
const viTexts = flatten(vi);

// The parts of a text that code relies on: placeholders, references and tags.
function shape(text: string): string[] {
  const parts = [
    ...[...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => `{{${m[1].replace(/\s+/g, "")}}}`),
    ...[...text.matchAll(/\$t\(([^)]+)\)/g)].map((m) => `$t(${m[1]})`),
    ...[...text.matchAll(/<\/?([a-z]+)>/g)].map((m) => m[0]),
  ];
  return parts.sort();
}

describe("message catalogue", () => {
  it("holds the whole key list in both languages", () => {
    expect(enTexts.size).toBe(1215);
    expect([...viTexts.keys()].sort()).toEqual([...enTexts.keys()].sort());
  });

  it("speaks of this platform: no text names Windows or its keys", () => {
    const named = [...enTexts, ...viTexts].filter(([, text]) => /Windows|\bWin\b/.test(text)).map(([key]) => key);
    expect(named).toEqual([]);
  });

  it("has 26 top-level groups", () => {
    expect(Object.keys(en)).toHaveLength(26);
    expect(Object.keys(vi).sort()).toEqual(Object.keys(en).sort());
  });

  it("uses the same placeholders, references and tags in both languages", () => {
    const mismatched: string[] = [];
    for (const [key, text] of enTexts) {
      if (JSON.stringify(shape(text)) !== JSON.stringify(shape(viTexts.get(key) ?? ""))) mismatched.push(key);
    }
    expect(mismatched).toEqual([]);
  });

  it("has no empty text", () => {
    for (const [key, text] of [...enTexts, ...viTexts]) expect(text.trim(), key).not.toBe("");
  });

  it("comes in complete plural pairs", () => {
    const pairs = new Set<string>();
    for (const key of enTexts.keys()) {
      const m = /^(.*)_(one|other)$/.exec(key);
      if (!m) continue;
      pairs.add(m[1]);
      expect(enTexts.has(`${m[1]}_one`) && enTexts.has(`${m[1]}_other`), key).toBe(true);
    }
    expect(pairs.size).toBe(28);
  });

  it("words each Vietnamese count so that it reads right for one: the language has no singular form, so one takes the plural text", () => {
    const t = i18n.getFixedT("vi");
    const stems = [...viTexts.keys()].flatMap((k) => /^(.*)_other$/.exec(k)?.slice(1) ?? []);
    expect(stems).not.toEqual([]);
    // "các" and "những" make a noun plural: "các thư mục đó" is "those folders".
    const plural = stems.filter((stem) => /(^|\s)(các|những)\s/iu.test(t(stem as MessageKey, { count: 1 })));
    expect(plural).toEqual([]);
  });

  it("refers only to keys that exist", () => {
    for (const table of [enTexts, viTexts]) {
      for (const [key, text] of table) {
        for (const m of text.matchAll(/\$t\(([^)]+)\)/g)) expect(table.has(m[1]), `${key} -> ${m[1]}`).toBe(true);
      }
    }
  });

  it("carries no markup beyond the three rich-text tags, each closed", () => {
    for (const [key, text] of [...enTexts, ...viTexts]) {
      const tags = [...text.matchAll(/<\/?([^>]*)>/g)].map((m) => m[1]);
      for (const t of tags) expect(["ext", "code", "kbd"], key).toContain(t.replace(/^\//, ""));
      for (const t of ["ext", "code", "kbd"]) {
        expect(text.split(`<${t}>`).length, key).toBe(text.split(`</${t}>`).length);
      }
    }
  });

  it("uses code in ten texts, ext in four and kbd in one", () => {
    for (const table of [enTexts, viTexts]) {
      const count = (tag: string) => [...table.values()].filter((t) => t.includes(`<${tag}>`)).length;
      expect([count("code"), count("ext"), count("kbd")]).toEqual([10, 4, 1]);
    }
  });

  it("writes Vietnamese with its diacritics", () => {
    const vietnamese = /[ăâđêôơưáàảãạấầẩẫậắằẳẵặéèẻẽẹếềểễệíìỉĩịóòỏõọốồổỗộớờởỡợúùủũụứừửữựýỳỷỹỵ]/i;
    const prose = [...viTexts.entries()].filter(([, t]) => t.split(/\s+/).length >= 4);
    const marked = prose.filter(([, t]) => vietnamese.test(t));
    expect(marked.length / prose.length).toBeGreaterThan(0.97);
    // Translated, not copied: long texts differ from English.
    const copied = prose.filter(([k, t]) => t === enTexts.get(k)).map(([k]) => k);
    expect(copied).toEqual([]);
  });

  it("gives a reason that ends a sentence of its own no second stop", () => {
    const cases = [
      { reason: "You’re not logged in to Parlox Cloud.", shown: "You’re not logged in to Parlox Cloud." },
      { reason: "Is the server running?", shown: "Is the server running?" },
      { reason: "Wait…", shown: "Wait…" },
      { reason: "status 502", shown: "status 502." },
    ];
    for (const [lng, table] of [
      ["en", enTexts],
      ["vi", viTexts],
    ] as const) {
      const t = i18n.getFixedT(lng);
      // Every text that puts the reason before a stop of its own.
      const keys = [...table].filter(([, text]) => text.includes("{{error}}.")).map(([key]) => key as MessageKey);
      expect(keys, lng).not.toEqual([]);
      for (const key of keys) {
        for (const c of cases) {
          const text = t(key, { error: c.reason });
          expect(text, `${lng} ${key}: ${c.reason}`).toContain(c.shown);
          expect(text, `${lng} ${key}: ${c.reason}`).not.toContain(`${c.shown}.`);
        }
      }
    }
  });

  it("keeps the texts the product states word for word", () => {
    expect(enTexts.get("errors.meetingActive")).toBe("This meeting is still recording. End it first.");
    expect(enTexts.get("errors.requestFailed")).toBe("Request failed (status {{status}}).");
    expect(enTexts.get("app.missingMeeting")).toBe(
      "Couldn’t open that meeting. It may have been deleted; pick one from the list instead.",
    );
  });
});
