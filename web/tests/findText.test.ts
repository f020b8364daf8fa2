import { describe, expect, it } from "vitest";
import { foundText, lineKey, linesFound, pickChoices, queryKey, searchKey } from "@/lib/findText";

// "dòng" with the grave accent as its own character (as some keyboards and pastes give it).
const decomposed = "do\u0300ng";
const composed = "d\u00f2ng";

describe("text compared in one case and one Unicode form", () => {
  const lines = [
    { seq: 1, text: `Dòng ${composed} một.` },
    { seq: 2, text: "Line two.", translated: `Dòng hai: ${decomposed}.` },
    { seq: 3, text: "The BUDGET is agreed." },
    { seq: 4, text: "Nothing here." },
  ];
  const keys = lines.map(lineKey);

  it.each([
    { name: "decomposed finds composed and decomposed", typed: decomposed, want: [1, 2] },
    { name: "composed finds composed and decomposed", typed: composed, want: [1, 2] },
    { name: "capitals, decomposed", typed: "DO\u0300NG", want: [1, 2] },
    { name: "any case", typed: "budget", want: [3] },
    { name: "blanks around what is typed are not sought", typed: "  budget ", want: [3] },
    { name: "the translation too", typed: "hai", want: [2] },
    { name: "nothing typed finds nothing", typed: "   ", want: [] },
    { name: "text in no line", typed: "nowhere", want: [] },
  ])("$name", ({ typed, want }) => {
    expect(linesFound(lines, keys, queryKey(typed))).toEqual(want);
  });

  it("gives one form whatever form it is given", () => {
    expect(searchKey(`ĐÃ ${decomposed.toUpperCase()}`)).toBe(`đã ${composed}`);
    expect(searchKey(`ĐÃ ${decomposed.toUpperCase()}`)).toBe(searchKey(`đã ${composed}`));
  });

  it("says a line found by the part that holds the text: its text, else its translation", () => {
    expect(foundText(lines[1], queryKey(composed))).toBe(`Dòng hai: ${decomposed}.`);
    expect(foundText(lines[1], queryKey("line"))).toBe("Line two.");
    expect(foundText(lines[0], queryKey(decomposed))).toBe(`Dòng ${composed} một.`);
  });
});

describe("choices offered for what is typed", () => {
  // Newest first, as the meetings come.
  const titles = Array.from({ length: 1603 }, (_, i) => `Weekly sync #${1603 - i}`);
  titles.splice(3, 0, `Họp ${composed}`, "Design review #12");
  const keyOf = (t: string) => searchKey(t);

  it.each([
    { name: "nothing typed: the few most recent", typed: "", shown: titles.slice(0, 5), more: titles.length - 5 },
    { name: "blanks only count as nothing", typed: "  ", shown: titles.slice(0, 5), more: titles.length - 5 },
    { name: "typed: those holding it, newest first", typed: "REVIEW", shown: ["Design review #12"], more: 0 },
    { name: "decomposed finds composed", typed: decomposed, shown: [`Họp ${composed}`], more: 0 },
    { name: "none holds it", typed: "zephyr", shown: [], more: 0 },
    {
      name: "many hold it: the first ones, and how many more",
      typed: "sync #1",
      shown: titles.filter((t) => t.includes("sync #1")).slice(0, 50),
      more: titles.filter((t) => t.includes("sync #1")).length - 50,
    },
  ])("$name", ({ typed, shown, more }) => {
    const got = pickChoices(titles, keyOf, typed);
    expect(got.shown).toEqual(shown);
    expect(got.more).toBe(more);
  });
});
