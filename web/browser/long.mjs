// Long lists: a home with hundreds of meetings and a meeting of thousands of
// lines. The page draws what is in view, and still reaches every row.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { writeInstalledConfig, writeMeeting } from "./fixtures.mjs";

const longId = "10a910a910a910a9";
const lineCount = 3000;
const meetingCount = 300;

// The long meeting's lines are said by turns of 4 lines, or by one voice
// throughout (a Whisper meeting of one microphone: lines without speaker).
function writeLongHome(home, turns = true) {
  writeInstalledConfig(home);
  const start = Date.parse("2026-03-02T09:00:00Z");
  const lines = Array.from({ length: lineCount }, (_, i) => ({
    seq: i + 1,
    at: new Date(start + i * 1000).toISOString(),
    text: `Line ${i + 1} of the long meeting.`,
    translated: `Dòng ${i + 1}.`,
    ...(turns && { speaker: `spk_${(Math.floor(i / 4) % 3) + 1}` }),
  }));
  const dir = writeMeeting(home, {
    id: longId,
    title: "The long meeting",
    started_at: new Date(start).toISOString(),
    ended_at: new Date(start + lineCount * 1000).toISOString(),
    action_items: [{ text: "Early item" }, { text: "Late item" }],
  });
  writeFileSync(join(dir, "utterances.jsonl"), lines.map((l) => JSON.stringify(l) + "\n").join(""));
  writeFileSync(
    join(dir, "analysis.json"),
    JSON.stringify({
      version: 1,
      generated: { provider: "ollama", transcript: "live" },
      summary: "",
      topics: [],
      decisions: [],
      actions: [
        { id: "a1", text: "Early item", evidence: [3] },
        { id: "a2", text: "Late item", evidence: [lineCount - 10] },
      ],
      people: [],
      entities: [],
      flows: [],
      issues: [],
    }),
  );
  for (let i = 1; i < meetingCount; i++) {
    const at = start - i * 86_400_000;
    writeMeeting(home, {
      id: (0x2000000000000000n + BigInt(i)).toString(16),
      title: `Meeting number ${i}`,
      started_at: new Date(at).toISOString(),
      ended_at: new Date(at + 1_800_000).toISOString(),
      action_items: [{ text: `Item of meeting ${i}` }],
    });
  }
}

const inView = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  }, selector);

// Scrolls the page to its end.
const toEnd = (page) =>
  page.evaluate(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
  });

const transcriptTests = [
  { turns: true, what: "by turns" },
  { turns: false, what: "of one voice" },
].map(({ turns, what }) => ({
  name: `a transcript of 3,000 lines ${what} draws the lines in view; a Source link, scrolling and the keyboard reach any line`,
  home: (home) => writeLongHome(home, turns),
  async run({ page, base }) {
    await page.goto(`${base}/#/meetings/${longId}?tab=transcript`);
    await page.locator("#utt-1").waitFor();
    const drawn = await page.locator("[id^=utt-]").count();
    assert.ok(drawn < lineCount / 10, `${drawn} of ${lineCount} lines drawn at once`);
    // The list tells assistive technology how long it is: a turn every 4
    // lines, or one turn held in groups of 4 lines.
    assert.equal(await page.getByTestId("transcript").locator("li").first().getAttribute("aria-setsize"), "750");
    // The Source of the late item: its line is drawn, put in view and focused.
    await page.getByRole("tab", { name: "Overview" }).click();
    await page.getByTestId("detail-action").filter({ hasText: "Late item" }).getByRole("button").click();
    const late = `#utt-${lineCount - 10}`;
    await page.waitForFunction(
      (sel) => {
        const el = document.querySelector(sel);
        const r = el?.getBoundingClientRect();
        return r && r.top >= 0 && r.bottom <= window.innerHeight && document.activeElement === el;
      },
      late,
      { timeout: 8000 },
    );
    // And back to the first, which is drawn again.
    await page.getByRole("tab", { name: "Overview" }).click();
    await page.getByTestId("detail-action").filter({ hasText: "Early item" }).getByRole("button").click();
    await page.waitForFunction(() => document.activeElement?.id === "utt-3", null, { timeout: 8000 });
    assert.ok(await inView(page, "#utt-3"));

    // Text of a line far down is found, and the line put in view.
    await page.getByRole("searchbox", { name: "Find in the transcript" }).fill(`Line ${lineCount - 5} of`);
    await page.keyboard.press("Enter");
    await page.getByRole("search").getByText("1 of 1").waitFor();
    await page.waitForFunction(
      (sel) => {
        const r = document.querySelector(sel)?.getBoundingClientRect();
        return r && r.top >= 0 && r.bottom <= window.innerHeight;
      },
      `#utt-${lineCount - 5}`,
      { timeout: 8000 },
    );

    // Scrolled to its end: the last line.
    await page.keyboard.press("Escape");
    await toEnd(page);
    await page.locator(`#utt-${lineCount}`).waitFor({ timeout: 8000 });
    // What holds the focus in the view (a group's speaker, or a line of one
    // voice) keeps it while the list scrolls under it.
    const held = turns ? page.getByRole("button", { name: /^Name Speaker/ }).last() : page.locator(`#utt-${lineCount}`);
    await held.focus();
    const focused = () =>
      page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.id);
    const before = await focused();
    assert.match(before, turns ? /^Name Speaker/ : new RegExp(`^utt-${lineCount}$`));
    await page.evaluate(() => {
      window.scrollTo(0, 0);
    });
    await page.locator("#utt-1").waitFor();
    assert.equal(await focused(), before, "the focused element stays in the page");
  },
}));

export const longSuite = [
  ...transcriptTests,
  {
    name: "300 meetings and their action items: the lists draw the rows in view, and the last row is reached and ticked",
    home: writeLongHome,
    async run({ page, base }) {
      await page.goto(`${base}/#/meetings`);
      const list = page.getByTestId("meeting-list");
      await list.getByRole("button", { name: "Meeting number 1", exact: true }).waitFor();
      const cards = await list.getByRole("listitem").count();
      assert.ok(cards < meetingCount / 3, `${cards} of ${meetingCount} meetings drawn at once`);
      assert.equal(await list.getByRole("listitem").first().getAttribute("aria-setsize"), String(meetingCount));
      await toEnd(page);
      await list.getByRole("button", { name: `Meeting number ${meetingCount - 1}`, exact: true }).waitFor();

      await page.evaluate(() => {
        window.location.hash = "#/action-items";
      });
      await page.getByTestId("action-row").first().waitFor();
      const rows = await page.getByTestId("action-row").count();
      assert.ok(rows < meetingCount / 3, `${rows} of ${meetingCount + 1} items drawn at once`);
      await toEnd(page);
      const last = page.getByRole("checkbox", { name: `Item of meeting ${meetingCount - 1}` });
      await last.waitFor();
      await last.check();
      await page.waitForFunction(
        async (text) => {
          const items = await (await fetch("/api/action-items")).json();
          return items.some((i) => i.text === text && i.status === "done");
        },
        `Item of meeting ${meetingCount - 1}`,
      );
      assert.equal(await last.isChecked(), true);
    },
  },
];
