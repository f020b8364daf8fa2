// The live view and the mini window of a meeting that has gone on for a
// while: each opens at the latest line and follows new ones, and each draws
// the lines in view however long one voice speaks.
import assert from "node:assert/strict";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { writeInstalledConfig } from "./fixtures.mjs";
import { api, open, stubDesktopWindow } from "./pages.mjs";

const text = (seq) => `Line ${seq} of the meeting so far.`;

// Lines by speaker turns of 4 lines, or of one voice throughout (as a
// Whisper meeting of one microphone has: no speaker).
function writeLines(file, from, to, turns) {
  let out = "";
  for (let seq = from; seq <= to; seq++) {
    const line = { seq, at: new Date().toISOString(), text: text(seq) };
    if (turns) line.speaker = `spk_${(Math.floor((seq - 1) / 4) % 3) + 1}`;
    out += JSON.stringify(line) + "\n";
  }
  appendFileSync(file, out);
}

// Waits until the box shows the end of the list with line `seq` in it and
// no "New lines" button; says where the box is when it does not.
async function atLatest(page, box, seq) {
  const state = () =>
    page.evaluate(
      ([box, want]) => {
        const el = document.querySelector(`[data-testid=${box}]`);
        if (!el) return { shown: false };
        const line = [...el.querySelectorAll("li p")].find((p) => p.textContent === want);
        const r = line?.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        return {
          fromEnd: Math.round(el.scrollHeight - el.scrollTop - el.clientHeight),
          lineInView: Boolean(r && r.top >= b.top - 1 && r.bottom <= b.bottom + 1),
          newLines: [...document.querySelectorAll("button")].some((x) => x.textContent === "New lines"),
        };
      },
      [box, text(seq)],
    );
  const ok = (s) => s.shown !== false && s.fromEnd <= 32 && s.lineInView && !s.newLines;
  for (const started = Date.now(); !ok(await state());) {
    if (Date.now() - started > 8000) assert.fail(`${box} not at line ${seq}: ${JSON.stringify(await state())}`);
    await page.waitForTimeout(50);
  }
}

// The lines the transcript draws.
const drawn = (page) => page.getByTestId("transcript").locator("li p").count();

export const liveSuite = [
  {
    name: "the mini window opens at the latest line and follows new ones, at any length, by turns or with one voice throughout",
    home: writeInstalledConfig,
    async run({ page, base, home }) {
      await stubDesktopWindow(page);
      await open(page, base, "#/meetings");
      for (const [count, turns] of [
        [14, true],
        [30, true],
        [300, true],
        [14, false],
        [30, false],
        [300, false],
        [5200, false],
      ]) {
        const what = `${count} lines ${turns ? "by turns" : "of one voice"}`;
        const m = await api(page, "POST", "/api/meetings", { title: what });
        mkdirSync(join(home, "meetings", m.id), { recursive: true });
        const file = join(home, "meetings", m.id, "utterances.jsonl");
        writeLines(file, 1, count, turns);
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.evaluate((id) => {
          window.location.hash = `#/live/${id}`;
        }, m.id);
        await atLatest(page, "transcript-scroll", count);
        // However long one voice speaks, what is drawn is what is in view and a margin.
        assert.ok((await drawn(page)) <= 200, `${what}: ${await drawn(page)} lines drawn in the live view`);

        await page.getByRole("button", { name: "Mini window" }).click();
        await page.locator("[data-compact-root]").waitFor();
        // The window takes the mini window's size.
        await page.setViewportSize({ width: 480, height: 260 });
        await atLatest(page, "compact-scroll", count);
        assert.ok((await drawn(page)) <= 200, `${what}: ${await drawn(page)} lines drawn in the mini window`);
        writeLines(file, count + 1, count + 1, turns);
        await atLatest(page, "compact-scroll", count + 1);
        await page.getByRole("button", { name: "Subtitle layout" }).click();
        await atLatest(page, "compact-scroll", count + 1);

        // Back in the full window, at the latest line again.
        await page.getByRole("button", { name: "Back to the full window" }).click();
        await page.setViewportSize({ width: 1280, height: 800 });
        await atLatest(page, "transcript-scroll", count + 1);
        await api(page, "POST", `/api/meetings/${m.id}/end`);
        await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, m.id);
        await page.evaluate(() => localStorage.removeItem("parlox.compact.layout"));
      }
    },
  },
];
