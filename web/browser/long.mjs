// Long lists: a home with hundreds of meetings, a year's home of 2,005, and a
// meeting of thousands of lines. The page draws what is in view, and still
// reaches every row.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { rareWord, writeHome } from "../../bench/web/homes.mjs";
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

// Waits until the element is whole on the screen and holds the focus.
const underKeyboard = (page, selector) =>
  page.waitForFunction(
    (sel) => {
      const el = document.querySelector(sel);
      const r = el?.getBoundingClientRect();
      return r && r.top >= 0 && r.bottom <= window.innerHeight && document.activeElement === el;
    },
    selector,
    { timeout: 8000 },
  );

// Scrolls the page to its end.
const toEnd = (page) =>
  page.evaluate(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
  });

// Holds the page's animation frames until released, then runs them and
// waits for a few more: what a page on a busy machine sees.
const holdFrames = (page) =>
  page.evaluate(() => {
    const held = new Map();
    const pass = { request: window.requestAnimationFrame, cancel: window.cancelAnimationFrame };
    let next = 0;
    window.__frames = { held, pass };
    window.requestAnimationFrame = (f) => {
      held.set(--next, f);
      return next;
    };
    window.cancelAnimationFrame = (id) => (id < 0 ? held.delete(id) : pass.cancel.call(window, id));
  });
const releaseFrames = (page) =>
  page.evaluate(async () => {
    const { held, pass } = window.__frames;
    window.requestAnimationFrame = pass.request;
    window.cancelAnimationFrame = pass.cancel;
    const now = performance.now();
    const due = [...held.values()];
    held.clear();
    for (const f of due) f(now);
    for (let i = 0; i < 3; i++) await new Promise((r) => window.requestAnimationFrame(r));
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

    // Text of a line far down is found: the line is put in view, takes the
    // focus and is said with its text.
    const find = page.getByRole("searchbox", { name: "Find in the transcript" });
    await find.fill(`Line ${lineCount - 5} of`);
    await page.keyboard.press("Enter");
    const found = `#utt-${lineCount - 5}`;
    await underKeyboard(page, found);
    assert.equal(
      await page.getByRole("search").getByRole("status").textContent(),
      `1 of 1: Line ${lineCount - 5} of the long meeting.`,
    );
    // The next Tab goes on from the line, among the lines in view, not back
    // to the top: to the speaker of a later group. (Of one voice, no group
    // after the first has a speaker to reach, and the Tab leaves the list.)
    if (turns) {
      await page.keyboard.press("Tab");
      const next = await page.evaluate((sel) => {
        const line = document.querySelector(sel);
        const el = document.activeElement;
        const r = el?.getBoundingClientRect();
        return {
          inList: Boolean(el?.closest("[data-testid=transcript]")),
          afterLine: Boolean(line && el && line.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING),
          inView: Boolean(r && r.top >= 0 && r.bottom <= window.innerHeight),
        };
      }, found);
      assert.deepEqual(next, { inList: true, afterLine: true, inView: true }, "the Tab after the line found");
    }
    // Shift+Tab from the line found, or Ctrl+F, goes back to the field; Enter there goes on.
    await page.keyboard.press("Control+f");
    assert.equal(await find.evaluate((el) => el === document.activeElement), true, "Ctrl+F reaches the field");
    await page.keyboard.press("Enter");
    await underKeyboard(page, found);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await find.evaluate((el) => el === document.activeElement), true, "Shift+Tab reaches the field");

    // Scrolled to its end: the last line. The frames are held as the find
    // is emptied, as on a busy machine, so the Source's line is drawn only
    // once the reader has scrolled back to it and focused something else.
    await holdFrames(page);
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
    await releaseFrames(page);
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
  {
    name: "a year of meetings: the first action items show on the first screen a few Tabs from the heading; a meeting is found by typing, items by their text",
    home: (dir) => writeHome(dir, "year"),
    async run({ page, base }) {
      await page.goto(`${base}/#/meetings`);
      await page.getByTestId("meeting-list").getByRole("listitem").first().waitFor({ timeout: 60000 });
      await page.getByRole("navigation").getByRole("button", { name: "Action items" }).click();
      const first = page.getByTestId("action-row").first();
      await first.waitFor({ timeout: 60000 });
      const box = await first.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 800, `the first item stands at ${box?.y} px`);
      // The controls above the list are a few, whatever the number of meetings.
      const pressable = await page.locator("main [aria-pressed]").count();
      assert.ok(pressable <= 12, `${pressable} filter chips`);
      // From the page's heading, a few Tabs reach the first item.
      await page.getByRole("heading", { name: "Action items", level: 1 }).focus();
      let tabs = 0;
      for (; tabs < 40; tabs++) {
        if (await first.evaluate((row) => row.contains(document.activeElement))) break;
        await page.keyboard.press("Tab");
      }
      assert.ok(tabs <= 12, `${tabs} Tabs from the heading to the first item`);

      // The meeting field offers the most recent at hand and finds the others as one types.
      const meeting = page.getByRole("combobox", { name: "Meeting" });
      await meeting.click();
      const options = page.getByRole("listbox", { name: "Meeting" }).getByRole("option");
      assert.deepEqual(await options.allTextContents(), [
        "Quarterly planning, all afternoon",
        "Design review #1",
        "Customer call #2",
        "Planning #3",
        "Retrospective #4",
      ]);
      await meeting.pressSequentially(rareWord.toLowerCase(), { delay: 20 });
      await page.waitForFunction(() => document.querySelectorAll("[role=listbox] [role=option]").length === 5, null, {
        timeout: 8000,
      });
      const titles = await options.allTextContents();
      assert.ok(
        titles.every((t) => t.includes(rareWord)),
        titles.join(", "),
      );
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      assert.equal(await meeting.inputValue(), titles[1]);
      await page.waitForFunction(
        (title) => {
          const rows = [...document.querySelectorAll("[data-testid=action-row]")];
          return rows.length > 0 && rows.every((r) => r.textContent.includes(title));
        },
        titles[1],
        { timeout: 8000 },
      );
      await page.getByRole("button", { name: `Stop filtering by ${titles[1]}` }).click();

      // Items are found by their text.
      await page.getByRole("searchbox", { name: "Search action items" }).fill("(1607.2)");
      await page.waitForFunction(
        () => {
          const rows = [...document.querySelectorAll("[data-testid=action-row]")];
          return rows.length === 1 && rows[0].textContent.includes("(1607.2)");
        },
        null,
        { timeout: 8000 },
      );
    },
  },
];
