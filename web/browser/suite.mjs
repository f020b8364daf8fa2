// What a user meets in the page, against the real local API service.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  appendFileSync,
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startOllama, startWhisper } from "./fake-services.mjs";
import { canary, writeFixtures, writeInstalledConfig } from "./fixtures.mjs";
import { holdKey } from "./keys.mjs";
import { elsewhereSuite } from "./elsewhere.mjs";
import { focusSuite } from "./focus.mjs";
import { liveSuite } from "./live.mjs";
import { longSuite } from "./long.mjs";
import { stubDesktopWindow } from "./pages.mjs";
import { settingsSuite } from "./settings.mjs";

const pwned = (page) => page.evaluate(() => window.__pwned ?? null);

async function gotoApp(page, base, fragment = "") {
  await page.goto(`${base}/${fragment}`);
  await page.waitForSelector("aside.app-sidebar");
}

// Starts a meeting transcribed by the Whisper server at `whisperUrl` from the
// given audio source, with its capture running, and opens its live view.
async function startWhisperMeeting(page, base, whisperUrl, title, source) {
  await gotoApp(page, base, "#/meetings");
  assert.equal((await api(page, "PUT", "/api/config", { whisper_url: whisperUrl })).status, 200);
  const res = await api(page, "POST", "/api/meetings", { title, engine: "whisper", source });
  assert.equal(res.status, 200, res.body);
  const started = JSON.parse(res.body);
  assert.equal(started.capture_error, undefined, res.body);
  await page.evaluate((id) => {
    window.location.hash = `#/live/${id}`;
  }, started.id);
  return started;
}

async function api(page, method, path, body) {
  return page.evaluate(
    async ([method, path, body]) => {
      const res = await fetch(path, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, type: res.headers.get("content-type"), body: await res.text() };
    },
    [method, path, body],
  );
}

// A WAV file of `seconds` of silence, 16 kHz mono 16-bit.
function silentWav(seconds, rate = 16000) {
  const data = Buffer.alloc(seconds * rate * 2);
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVEfmt ", 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// Two seconds of a tone as sox writes it in an encoding ("ima-adpcm",
// "gsm-full-rate", ...).
function soxWav(encoding) {
  const dir = mkdtempSync(join(tmpdir(), "parlox-sox-"));
  try {
    const out = join(dir, "tone.wav");
    execFileSync("sox", ["-n", "-r", "16000", "-c", "1", "-e", encoding, out, "synth", "2", "sine", "440"]);
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A meeting the list leaves out is named above it, with its file and why,
// and lists again once mended: one whose meeting.md no longer reads, and one
// whose meeting.md is gone while its transcript stays.
function leftoverNoticeTests() {
  const cases = [
    {
      name: "a meeting whose file no longer reads is named above the list with its file and reason, and lists again once mended",
      // The second meeting, by a hand edit that leaves a quote open.
      index: 1,
      damage: (doc, m) =>
        writeFileSync(doc, readFileSync(doc, "utf8").replace(`title: "${m.title}"\n`, `title: "${m.title}\n`)),
      mend: (doc, m) =>
        writeFileSync(doc, readFileSync(doc, "utf8").replace(`title: "${m.title}\n`, `title: "${m.title}"\n`)),
      region: "A meeting cannot be read and is left out of the list",
      says: ["yaml: line", "Correct that file in a text editor"],
      testId: "unreadable-meetings",
      other: "meetings-without-document",
      shot: "meetings-unreadable",
    },
    {
      name: "a meeting whose meeting.md is gone while its transcript stays is named above the list, and lists again once it is back",
      // The first meeting, which has a transcript.
      index: 0,
      damage: (doc) => renameSync(doc, doc + ".backup"),
      mend: (doc) => renameSync(doc + ".backup", doc),
      region: "A meeting has lost its meeting.md and is left out of the list",
      says: ["meeting.md is missing; the folder still holds", "utterances.jsonl", "Put meeting.md back from a backup"],
      testId: "meetings-without-document",
      other: "unreadable-meetings",
      shot: "meetings-without-document",
    },
  ];
  return cases.map((c) => ({
    name: c.name,
    home: (dir) => {
      const fixtures = writeFixtures(dir);
      const m = fixtures.meetings[c.index];
      c.damage(join(dir, "meetings", m.id, "meeting.md"), m);
      return fixtures;
    },
    async run({ page, base, home, fixtures, shot }) {
      const left = fixtures.meetings[c.index];
      const listed = fixtures.meetings[1 - c.index];
      const doc = join(home, "meetings", left.id, "meeting.md");
      const asked = () => page.waitForResponse((r) => r.url().endsWith("/api/library/leftovers"));
      let answer = asked();
      await gotoApp(page, base, "#/meetings");
      await answer;
      const notice = page.getByRole("region", { name: c.region });
      await notice.waitFor();
      const text = await notice.innerText();
      assert.ok(text.includes(doc), text);
      for (const part of c.says) assert.ok(text.includes(part), text);
      assert.equal(await page.getByTestId("leftovers").count(), 0);
      assert.equal(await page.getByTestId(c.other).count(), 0);
      await page.getByText(listed.title).first().waitFor();
      assert.equal(await page.getByText(left.title).count(), 0);
      await shot(c.shot);

      // Mended: the next visit lists it and names nothing.
      c.mend(doc, left);
      answer = asked();
      await page.reload();
      assert.equal(await (await answer).text(), '{"leftovers":[]}\n');
      await page.getByText(left.title).first().waitFor();
      assert.equal(await page.getByTestId(c.testId).count(), 0);
    },
  }));
}

export const suite = [
  {
    name: "the page loads from the embedded files with correct media types",
    async run({ page, base, shot }) {
      const scripts = [];
      page.on("response", (r) => {
        if (r.url().endsWith(".js")) scripts.push(r.headers()["content-type"]);
      });
      const res = await page.goto(`${base}/`);
      assert.equal(res.status(), 200);
      assert.match(res.headers()["content-type"], /^text\/html; charset=utf-8/);
      await page.waitForSelector("aside.app-sidebar");
      assert.equal(await page.title(), "Parlox");
      assert.ok(scripts.length > 0);
      for (const t of scripts) assert.match(t, /^text\/javascript/);
      const favicon = await page.request.get(`${base}/favicon.png`);
      assert.equal(favicon.status(), 200);
      assert.equal(favicon.headers()["content-type"], "image/png");
      // A route typed as a path answers with the entry document.
      const deep = await page.request.get(`${base}/meetings/typed-as-a-path`);
      assert.equal(deep.status(), 200);
      assert.match(await deep.text(), /<div id="root"><\/div>/);
      await shot("meetings");
    },
  },
  {
    name: "fragments are made canonical in place",
    async run({ page, base }) {
      const cases = [
        ["#/nowhere", "#/meetings"],
        ["#/projects/extra", "#/meetings"],
        ["#/meetings/a/b", "#/meetings"],
        ["#/live/", "#/meetings"],
        ["#/meetings/%E0%A4%A", "#/meetings"],
        // The settings view rewrites a section it does not know to its first one.
        ["#/settings/whatever", "#/settings/setup"],
        ["#/meetings/a1b2c3d4e5f60718?tab=overview", "#/meetings/a1b2c3d4e5f60718"],
      ];
      for (const [given, want] of cases) {
        await gotoApp(page, base, given);
        await page.waitForFunction((w) => window.location.hash === w, want, { timeout: 5000 });
      }
      // Replaced, not added: going back leaves the app rather than revisiting the bad fragment.
      await page.goto(`${base}/#/meetings`);
      await page.waitForSelector("aside.app-sidebar");
      await page.evaluate(() => {
        window.location.hash = "#/bogus";
      });
      await page.waitForFunction(() => window.location.hash === "#/meetings");
      const length = await page.evaluate(() => window.history.length);
      await page.evaluate(() => {
        window.location.hash = "#/also-bogus";
      });
      await page.waitForFunction(() => window.location.hash === "#/meetings");
      assert.equal(await page.evaluate(() => window.history.length), length + 1);
    },
  },
  {
    name: "a settings address without a section this window shows names the first one, in place",
    async run({ page, base }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByRole("heading", { name: "Meetings", level: 1 }).waitFor();
      const settle = async () => {
        await page.waitForFunction(() => window.location.hash === "#/settings/setup");
        await page.locator('[data-section="setup"] h2').first().waitFor();
        // Nothing writes the old address back afterwards.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
        assert.equal(await page.evaluate(() => window.location.hash), "#/settings/setup");
      };
      const length = await page.evaluate(() => window.history.length);
      // Shortcuts belong to the desktop window only.
      for (const hash of ["#/settings/shortcuts", "#/settings/bogus"]) {
        await page.evaluate((h) => {
          window.location.hash = h;
        }, hash);
        await settle();
        await page.evaluate(() => {
          window.location.hash = "#/meetings";
        });
        await page.getByRole("heading", { name: "Meetings", level: 1 }).waitFor();
      }
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await settle();
      // Each visit added one entry; the rewrites replaced theirs.
      assert.equal(await page.evaluate(() => window.history.length), length + 5);
    },
  },
  {
    name: "in a window narrower than 640 px the sidebar starts collapsed and the page keeps its width",
    async run({ page, base, shot }) {
      await page.setViewportSize({ width: 600, height: 800 });
      await gotoApp(page, base, "#/meetings");
      await page.getByTestId("meeting-list").waitFor();
      const sidebarWidth = () => page.locator("aside.app-sidebar").evaluate((a) => a.getBoundingClientRect().width);
      // Wait for the width's animation to end.
      const settled = async (want) =>
        page.waitForFunction(
          (w) => Math.abs(document.querySelector("aside.app-sidebar").getBoundingClientRect().width - w) < 1,
          want,
        );
      await settled(64);
      const main = await page.locator("#main").evaluate((m) => m.getBoundingClientRect().width);
      assert.ok(main >= 600 - 64 - 1, `the page has ${main}px`);
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 600, "the page runs wider");
      await shot("narrow-meetings");
      // Expanded there, it stays expanded; a new visit in a narrow window starts collapsed again.
      await page.getByRole("button", { name: "Expand sidebar" }).click();
      await settled(224);
      assert.equal(Math.round(await sidebarWidth()), 224);
      await page.reload();
      await page.waitForSelector("aside.app-sidebar");
      await settled(64);
    },
  },
  {
    name: "the start form keeps to the main area, 16 px from the window's edge, or opens above the button",
    async run({ page, base, shot }) {
      const cases = [
        // width, sidebar expanded, where the form goes
        [1280, true, "beside"],
        [600, true, "beside"],
        [600, false, "beside"],
        [500, true, "above"],
      ];
      for (const [width, expanded, where] of cases) {
        const name = `${width} px, sidebar ${expanded ? "expanded" : "collapsed"}`;
        await page.setViewportSize({ width, height: 800 });
        // A page loaded afresh at this width: the page left at the same address
        // would only follow the fragment, and take the new width in its own
        // time, maybe after the sidebar's state was read below.
        await page.goto("about:blank");
        await gotoApp(page, base, "#/meetings");
        const toggle = page.getByRole("button", { name: expanded ? "Expand sidebar" : "Collapse sidebar" });
        if (await toggle.count()) await toggle.click();
        const aside = page.locator("aside.app-sidebar");
        await page.waitForFunction(
          (w) => Math.abs(document.querySelector("aside.app-sidebar").getBoundingClientRect().width - w) < 1,
          expanded ? 224 : 64,
        );
        const start = aside.getByRole("button", { name: "Start meeting" });
        await start.click();
        const form = page.getByRole("dialog", { name: "Start meeting" });
        await form.getByLabel("Title").waitFor();
        // The placement has settled: the same box in two frames in a row.
        await form.evaluate(
          (el) =>
            new Promise((done) => {
              const check = (before) =>
                requestAnimationFrame(() => {
                  const now = JSON.stringify(el.getBoundingClientRect());
                  if (now === before) done();
                  else check(now);
                });
              check(JSON.stringify(el.getBoundingClientRect()));
            }),
        );
        const box = await form.boundingBox();
        const side = await aside.boundingBox();
        const button = await start.boundingBox();
        const right = width - (box.x + box.width);
        assert.ok(right >= 15.5, `${name}: ${right}px from the window's right edge`);
        assert.ok(box.x >= 15.5, `${name}: ${box.x}px from the window's left edge`);
        if (where === "beside") {
          assert.ok(box.x >= side.x + side.width, `${name}: the form overlaps the sidebar`);
          assert.ok(box.width >= 288, `${name}: the form is ${box.width}px wide`);
        } else {
          assert.ok(box.y + box.height <= button.y, `${name}: the form covers the start button`);
        }
        await shot(`start-popover-${width}-${expanded ? "expanded" : "collapsed"}`);
        await page.keyboard.press("Escape");
        await form.waitFor({ state: "detached" });
      }
    },
  },
  {
    name: "navigation by the sidebar and by fragment",
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByRole("button", { name: "Action items" }).click();
      await page.waitForFunction(() => window.location.hash === "#/action-items");
      await page.getByRole("heading", { name: "Action items" }).waitFor();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      // The settings view names its first section in the address.
      await page.waitForFunction(() => window.location.hash === "#/settings/setup");
      await page.getByRole("heading", { name: "Settings" }).waitFor();
      await shot("settings");
      await page.goBack();
      await page.waitForFunction(() => window.location.hash === "#/action-items");
      const current = await page.getByRole("button", { name: "Action items" }).getAttribute("aria-current");
      assert.equal(current, "page");
      await page.evaluate(() => {
        window.location.hash = "#/meetings/a1b2c3d4e5f60718";
      });
      await page.getByTestId("meeting-title").waitFor();
      await shot("meeting-detail");
    },
  },
  {
    name: "an unknown meeting leads to the list with a notice",
    async run({ page, base }) {
      await gotoApp(page, base, "#/meetings/ffffffffffffffff");
      await page.waitForFunction(() => window.location.hash === "#/meetings");
      await page.getByText("Couldn’t open that meeting.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Dismiss" }).click();
      await page.getByText("Couldn’t open that meeting.", { exact: false }).waitFor({ state: "detached" });
    },
  },
  {
    name: "untrusted titles and transcript lines stay text",
    async run({ page, base, fixtures }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, "#/meetings");
      await page.getByTestId("meeting-list").waitFor();
      const listText = await page.getByTestId("meeting-list").innerText();
      assert.ok(listText.includes(m.title), "the title is shown literally");
      await page.evaluate((id) => {
        window.location.hash = `#/meetings/${id}`;
      }, m.id);
      await page.getByTestId("meeting-title").waitFor();
      assert.equal(await page.getByTestId("meeting-title").innerText(), m.title);
      await page.getByRole("tab", { name: "Transcript" }).click();
      await page.getByTestId("transcript").getByText("Welcome everyone", { exact: false }).waitFor();
      // Lines sit in content-visibility:auto items, whose innerText is empty until the browser
      // has painted them; textContent shows the line arrived as text all the same.
      const lines = await page.getByTestId("transcript").textContent();
      assert.ok(lines.includes(m.lines[0].text));
      assert.ok(lines.includes("Xin chào, chúng ta bắt đầu nhé."));
      assert.equal(await page.locator("main img[src='x'], main script").count(), 0);
      await page.waitForTimeout(200);
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "the running-meeting poll picks up a meeting started through the API",
    home: writeInstalledConfig,
    pulse: true,
    async run({ page, base, shot }) {
      const whisper = await startWhisper();
      try {
        await gotoApp(page, base, "#/meetings");
        assert.equal((await api(page, "PUT", "/api/config", { whisper_url: whisper.url })).status, 200);
        const title = `Stand-up ${"<b>"}now${"</b>"}`;
        const res = await api(page, "POST", "/api/meetings", { title, engine: "whisper", source: "mic" });
        assert.equal(res.status, 200, res.body);
        const started = JSON.parse(res.body);
        assert.equal(started.capture_error, undefined, res.body);
        // The sidebar's Live item takes the title of the meeting being recorded within one poll.
        const live = page.locator("nav button").filter({ hasText: title });
        await live.waitFor({ timeout: 8000 });
        assert.equal(await live.isDisabled(), false);
        await live.click();
        await page.waitForFunction((id) => window.location.hash === `#/live/${id}`, started.id);
        await shot("live");
        // Ended elsewhere (as the tray does): the live view turns into the detail within a poll.
        const end = await api(page, "POST", `/api/meetings/${started.id}/end`);
        assert.equal(end.status, 200, end.body);
        await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, started.id, {
          timeout: 8000,
        });
        await page.getByTestId("meeting-title").waitFor();
        assert.equal(await page.getByTestId("meeting-title").innerText(), title);
        await page.locator("nav button[disabled]").filter({ hasText: "Live" }).waitFor({ timeout: 8000 });
      } finally {
        await whisper.close();
      }
    },
  },
  {
    name: "a browser that prefers Vietnamese gets the Vietnamese interface",
    locale: "vi-VN",
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByRole("button", { name: "Bắt đầu họp" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "vi");
      await shot("meetings-vi");
    },
  },
  {
    name: "switching the language to Vietnamese and back",
    // The choice is saved in the settings, so it gets an installation of its own.
    home: writeFixtures,
    async run({ page, base }) {
      await gotoApp(page, base, "#/settings/appearance");
      await page.getByRole("radio", { name: "Tiếng Việt" }).click();
      await page.getByRole("button", { name: "Bắt đầu họp" }).waitFor();
      await page.getByRole("heading", { name: "Cài đặt" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "vi");
      await page.getByText("Đã lưu").waitFor();
      // A fresh page opens in the saved language.
      await page.reload();
      await page.getByRole("button", { name: "Bắt đầu họp" }).waitFor();
      await page.getByRole("radio", { name: "English" }).click();
      await page.getByRole("button", { name: "Start meeting" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      await page.getByText("Saved").waitFor();
      await page.reload();
      await page.getByRole("radio", { name: "English" }).waitFor();
      assert.equal(await page.getByRole("radio", { name: "English" }).getAttribute("aria-checked"), "true");
      assert.equal(JSON.parse((await api(page, "GET", "/api/config")).body).ui_language, "en");
    },
  },
  {
    name: "the dark theme is applied before the first paint",
    colorScheme: "light",
    async run({ page, context, base, shot }) {
      await context.addInitScript(() => {
        window.localStorage.setItem("parlox.theme", "dark");
        // Record the root's classes as soon as the body exists, before any module ran.
        new MutationObserver((_, obs) => {
          if (document.body && window.__firstPaintDark === undefined) {
            window.__firstPaintDark = document.documentElement.classList.contains("dark");
            window.__themeColor = document.querySelector('meta[name="theme-color"]')?.getAttribute("content");
            obs.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await gotoApp(page, base, "#/meetings");
      assert.equal(await page.evaluate(() => window.__firstPaintDark), true);
      assert.equal(await page.evaluate(() => window.__themeColor), "#1E1411");
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, "rgb(30, 20, 17)");
      await shot("meetings-dark");
    },
  },
  {
    name: "the theme follows a change made in another page",
    async run({ page, context, base }) {
      await gotoApp(page, base, "#/meetings");
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
      const other = await context.newPage();
      await other.goto(`${base}/#/settings`);
      await other.evaluate(() => window.localStorage.setItem("parlox.theme", "dark"));
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout: 5000 });
      await other.close();
    },
  },
  {
    name: "a fresh installation starts with set-up, in the language of the settings",
    home(dir) {
      mkdirSync(join(dir, "meetings"), { recursive: true, mode: 0o700 });
      writeFileSync(join(dir, "config.yaml"), 'setup: ""\nui_language: vi\n', { mode: 0o600 });
    },
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByRole("heading", { name: "Chào mừng bạn đến với Parlox" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "vi");
      await shot("first-run-vi");
      // Settings and live routes are not gated.
      await page.evaluate(() => {
        window.location.hash = "#/settings";
      });
      await page.getByRole("heading", { name: "Cài đặt" }).waitFor();
    },
  },
  {
    name: "action items: filter, tick, keep the tick, open the meeting",
    home: writeFixtures,
    async run({ page, base, fixtures, shot }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, "#/action-items");
      const rows = page.getByTestId("action-row");
      await rows.first().waitFor();
      assert.equal(await rows.count(), 3);
      assert.ok((await rows.first().innerText()).includes(m.action_items[0].text), "the item text is shown literally");
      await page.getByText("Overdue", { exact: true }).waitFor();
      await shot("action-items");
      await page.getByRole("group", { name: "Owner" }).getByRole("button", { name: "An", exact: true }).click();
      assert.equal(await rows.count(), 1);
      await page.getByRole("checkbox", { name: "Book the room" }).check();
      await page.getByText("All caught up", { exact: false }).waitFor();
      // The tick reached the meeting file: a fresh page shows it done.
      await page.reload();
      await rows.first().waitFor();
      assert.equal(await page.getByRole("checkbox", { name: "Book the room" }).isChecked(), true);
      await page.getByRole("radio", { name: "By due date" }).click();
      await rows.first().getByRole("button", { name: m.title }).click();
      await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, m.id);
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "action items in Vietnamese",
    locale: "vi-VN",
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/action-items");
      await page.getByTestId("action-row").first().waitFor();
      await page.getByText("Quá hạn", { exact: true }).waitFor();
      await shot("action-items-vi");
    },
  },
  {
    name: "live transcript grows from the meeting's file, then ending leads to the detail",
    home: writeInstalledConfig,
    async run({ page, base, home, shot, fixtures }) {
      await gotoApp(page, base, "#/meetings");
      const res = await api(page, "POST", "/api/meetings", { title: "Live check" });
      assert.equal(res.status, 200, res.body);
      const started = JSON.parse(res.body);
      await page.evaluate((id) => {
        window.location.hash = `#/live/${id}`;
      }, started.id);
      await page.getByTestId("meeting-title").getByText("Live check").waitFor();
      const file = join(home, "meetings", started.id, "utterances.jsonl");
      const write = (seq, text, extra = {}) =>
        appendFileSync(file, JSON.stringify({ seq, at: new Date().toISOString(), text, ...extra }) + "\n");
      write(1, `First line ${fixtures.canary}`, { speaker: "spk_1", source: "mic" });
      write(2, "Second line", { speaker: "spk_2", source: "system", translated: "Dòng thứ hai" });
      const log = page.getByRole("log", { name: "Live transcript" });
      await log.getByText("Second line").waitFor({ timeout: 8000 });
      assert.ok((await log.textContent()).includes(fixtures.canary), "a line is shown as text");
      assert.ok((await log.textContent()).includes("Speaker 2"));
      write(3, "Third line");
      await log.getByText("Third line").waitFor({ timeout: 8000 });
      assert.equal(await log.getByText("Second line").count(), 1, "each line shows once");
      await page.getByRole("timer").waitFor();
      await shot("live-transcript");
      await page.getByRole("button", { name: "End meeting" }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("End this meeting?").waitFor();
      await shot("live-end-dialog");
      await dialog.getByRole("button", { name: "End meeting" }).click();
      await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, started.id);
      await page.getByTestId("meeting-title").waitFor();
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "live transcript keeps a reader at its end: opened mid-meeting, a larger text, a reader who scrolled up",
    home: writeInstalledConfig,
    async run({ page, base, home }) {
      await gotoApp(page, base, "#/meetings");
      const started = JSON.parse((await api(page, "POST", "/api/meetings", { title: "Long meeting" })).body);
      const file = join(home, "meetings", started.id, "utterances.jsonl");
      const write = (seq, speaker) =>
        appendFileSync(
          file,
          JSON.stringify({ seq, at: new Date().toISOString(), text: `Line ${seq} of the meeting so far.`, speaker }) +
            "\n",
        );
      // Lines said before the view opens, by turns, so most of them sit in groups laid out lazily.
      for (let seq = 1; seq <= 40; seq++) write(seq, seq % 2 ? "spk_1" : "spk_2");
      await page.evaluate((id) => {
        window.location.hash = `#/live/${id}`;
      }, started.id);
      const log = page.getByRole("log", { name: "Live transcript" });
      await log.getByText("Line 40 of the meeting so far.").waitFor({ timeout: 8000 });
      const gap = () =>
        page.evaluate(() => {
          const box = document.querySelector("[data-testid=transcript-scroll]");
          return box.scrollHeight - box.scrollTop - box.clientHeight;
        });
      const atEnd = () =>
        page.waitForFunction(() => {
          const box = document.querySelector("[data-testid=transcript-scroll]");
          return box.scrollHeight - box.scrollTop - box.clientHeight <= 32;
        });
      await atEnd();
      await page.getByRole("button", { name: "Larger text" }).click();
      await page.getByRole("button", { name: "Larger text" }).click();
      await atEnd();
      // A reader who scrolled up keeps their place and is told of new lines.
      await page.evaluate(() => {
        document.querySelector("[data-testid=transcript-scroll]").scrollTop = 0;
      });
      await page.waitForFunction(() => document.querySelector("[data-testid=transcript-scroll]").scrollTop === 0);
      write(41, "spk_1");
      await page.getByRole("button", { name: "New lines" }).waitFor({ timeout: 8000 });
      assert.equal(await page.evaluate(() => document.querySelector("[data-testid=transcript-scroll]").scrollTop), 0);
      await page.getByRole("button", { name: "New lines" }).click();
      await atEnd();
      assert.ok((await gap()) <= 32);
      await api(page, "POST", `/api/meetings/${started.id}/end`);
    },
  },
  {
    name: "live view in Vietnamese and dark theme",
    locale: "vi-VN",
    colorScheme: "dark",
    home: () => {},
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      const res = await api(page, "POST", "/api/meetings", {
        title: "Họp giao ban với một tiêu đề rất dài không có chỗ ngắt",
      });
      const started = JSON.parse(res.body);
      await page.evaluate((id) => {
        window.location.hash = `#/live/${id}`;
      }, started.id);
      await page.getByRole("timer").waitFor();
      await shot("live-vi-dark");
      await api(page, "POST", `/api/meetings/${started.id}/end`);
    },
  },
  {
    name: "a meeting whose capture never started says so after a reload, and offers to end it",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      // No sound server answers: the microphone cannot be opened.
      const res = await api(page, "POST", "/api/meetings", { title: "No sound", engine: "whisper", source: "mic" });
      assert.equal(res.status, 200, res.body);
      const started = JSON.parse(res.body);
      assert.match(started.capture_error, /^Couldn't open microphone: /);
      await page.evaluate((id) => {
        window.location.hash = `#/live/${id}`;
      }, started.id);
      await page.getByTestId("meeting-title").getByText("No sound").waitFor();
      // A reload (or a second window) knows only what the service keeps with the meeting.
      await page.reload();
      const alert = page.getByRole("alert").filter({ hasText: "Not recording: Couldn't open microphone: " });
      await alert.waitFor();
      await page.getByRole("status").filter({ hasText: "Not recording" }).waitFor();
      await page.getByText("Not listening right now.", { exact: false }).waitFor();
      assert.equal(await page.getByText("Listening…", { exact: false }).count(), 0);
      assert.equal(await page.getByText("Recording", { exact: true }).count(), 0);
      assert.equal(await page.getByText("Not recording", { exact: true }).count(), 2, "the header and the badge");
      await shot("live-capture-never-started");
      await alert.getByRole("button", { name: "End this meeting" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "End meeting" }).click();
      await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, started.id);
    },
  },
  {
    name: "a meeting of both that loses its microphone says what is lost and that it still records the computer's audio",
    home: writeInstalledConfig,
    pulse: true,
    async run({ page, base, pulse, shot }) {
      const whisper = await startWhisper({ segments: [{ start: 0, end: 1, text: "Heard from the computer" }] });
      // The computer plays sound (silence is not sent to Whisper).
      const stopTone = pulse.playTone();
      try {
        const started = await startWhisperMeeting(page, base, whisper.url, "Both inputs", "both");
        const header = page.locator("p", { hasText: /^Recording/ });
        await page.getByText("Recording", { exact: true }).waitFor();
        const lines = page.getByRole("log").getByText("Heard from the computer");
        await lines.first().waitFor({ timeout: 15000 });

        await pulse.removeMic();
        await page
          .getByRole("alert")
          .filter({
            hasText: "Still recording computer audio: the microphone isn’t connected — waiting for it…",
          })
          .waitFor();
        assert.equal(await header.first().textContent(), "Recording computer audio only");
        assert.equal(await page.getByText("Disconnected", { exact: true }).count(), 1, "the microphone's meter");
        assert.equal(await page.getByText(/Not recording/).count(), 0);
        assert.equal(await page.getByText(/Not listening/).count(), 0);
        // The computer's audio is still transcribed: its lines keep coming.
        const before = await lines.count();
        for (let waited = 0; (await lines.count()) <= before; waited += 100) {
          assert.ok(waited < 15000, "no new line after the microphone was lost");
          await page.waitForTimeout(100);
        }
        await shot("live-microphone-lost");

        // The output goes too: nothing records, both losses are named, nothing is said to be transcribed.
        await pulse.removeOutput();
        await page
          .getByRole("alert")
          .filter({
            hasText:
              "Not recording: the microphone isn’t connected and the computer’s audio output was disconnected — waiting for them…",
          })
          .waitFor();
        await page.locator("p", { hasText: /^Not recording$/ }).waitFor();
        assert.equal(await page.getByText("Disconnected", { exact: true }).count(), 2, "both meters");
        assert.equal(await page.getByRole("status").filter({ hasText: "Transcribing" }).count(), 0);
        await page.getByRole("status").filter({ hasText: "Not recording" }).first().waitFor();
        await shot("live-both-inputs-lost");
        await pulse.addOutput();
        await page
          .getByRole("alert")
          .filter({ hasText: "Still recording computer audio: the microphone isn’t connected — waiting for it…" })
          .waitFor();

        await pulse.addMic();
        await page.getByText("Recording", { exact: true }).waitFor();
        assert.equal(await page.getByRole("alert").count(), 0);
        assert.equal(await page.getByText("Disconnected", { exact: true }).count(), 0);
        assert.equal((await api(page, "POST", `/api/meetings/${started.id}/end`)).status, 200);
      } finally {
        stopTone();
        await whisper.close();
      }
    },
  },
  {
    name: "a Whisper server that never answers: the live view says why, and the ended meeting names the stretches without live lines",
    home: writeInstalledConfig,
    pulse: true,
    async run({ page, base, pulse, shot }) {
      const whisper = await startWhisper({ stalling: true });
      const stopTone = pulse.playTone();
      try {
        // Sound from the meeting's first moment: silence is not sent, and has no stretch.
        await stopTone.started;
        const started = await startWhisperMeeting(page, base, whisper.url, "Stalled server", "system");
        // The first request gets no answer within its limit.
        await page
          .getByRole("alert")
          .filter({ hasText: "Transcription stopped working: whisper server: no answer within 10 s." })
          .waitFor({ timeout: 30000 });
        await shot("live-whisper-no-answer");
        await page.getByRole("button", { name: "End meeting" }).click();
        await page.getByRole("alertdialog").getByRole("button", { name: "End meeting" }).click();
        // The end waits for the requests still out, each within its own limit, and says so meanwhile.
        await page.getByText("Finishing the transcript: the last words are being transcribed…").waitFor();
        await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, started.id, {
          timeout: 90000,
        });
        const notice = page.locator("section", { hasText: "Parts of this meeting have no live transcript:" });
        await notice.waitFor();
        const items = await notice.getByRole("listitem").allTextContents();
        assert.ok(items.length >= 1, items.join(" | "));
        assert.match(
          items[0],
          /^0:00–0:\d\d: the transcription service failed \(whisper server: no answer within \d+ s\)$/,
        );
        for (const item of items) {
          assert.match(
            item,
            /: (the transcription service failed \(whisper server: no answer within \d+ s\)|the meeting ended before it was transcribed)$/,
          );
        }
        await notice.getByText("The recording keeps this audio", { exact: false }).waitFor();
        await shot("meeting-without-live-lines");
      } finally {
        stopTone();
        await whisper.close();
      }
    },
  },
  {
    name: "compact overlay in a stubbed desktop window: enter, subtitles, leave restores the window",
    home: () => {},
    async run({ page, base, home, shot }) {
      await stubDesktopWindow(page);
      await gotoApp(page, base, "#/meetings");
      const started = JSON.parse((await api(page, "POST", "/api/meetings", { title: "Overlay <b>check</b>" })).body);
      const file = join(home, "meetings", started.id, "utterances.jsonl");
      mkdirSync(join(home, "meetings", started.id), { recursive: true });
      const lines = Array.from({ length: 6 }, (_, i) => ({
        seq: i + 1,
        at: "2026-03-02T09:00:05.000Z",
        text: i === 5 ? `Last line ${'<img src=x onerror="window.__pwned=5">'}` : `Line ${i + 1} of the overlay`,
        source: i % 2 ? "system" : "mic",
      }));
      appendFileSync(file, lines.map((l) => JSON.stringify(l) + "\n").join(""));
      await page.evaluate((id) => {
        window.location.hash = `#/live/${id}`;
      }, started.id);
      await page.getByRole("button", { name: "Mini window" }).click();
      const overlay = page.locator("[data-compact-root]");
      await overlay.waitFor();
      assert.equal(await page.locator("aside.app-sidebar").count(), 0);
      const win = () => page.evaluate(() => window.__win);
      assert.deepEqual(await win(), { w: 480, h: 260, x: 40, y: 30, onTop: true });
      await page.setViewportSize({ width: 480, height: 260 });
      await overlay.getByText("Last line <img", { exact: false }).waitFor();
      await shot("compact-list");
      await overlay.getByRole("button", { name: "Subtitle layout" }).click();
      // The larger subtitles keep the latest line in view.
      const scroll = page.getByTestId("compact-scroll");
      await page.waitForFunction(() => {
        const box = document.querySelector("[data-testid=compact-scroll]");
        return box && box.scrollHeight - box.scrollTop - box.clientHeight <= 1;
      });
      assert.ok(await scroll.getByText("Last line <img", { exact: false }).isVisible());
      await shot("compact-subtitles");
      await overlay.getByRole("button", { name: "See-through window" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("compact-transparent")), true);
      await shot("compact-see-through");
      await overlay.getByRole("button", { name: "Back to the full window" }).click();
      await page.locator("aside.app-sidebar").waitFor();
      await page.waitForFunction(() => window.__calls.at(-1) === "SetCompactMode(false)");
      assert.deepEqual(await win(), { w: 1280, h: 800, x: 40, y: 30, onTop: false });
      assert.equal(
        await page.evaluate(() => document.documentElement.classList.contains("compact-transparent")),
        false,
      );
      assert.equal(await pwned(page), null);
      await api(page, "POST", `/api/meetings/${started.id}/end`);
    },
  },
  {
    name: "start a meeting from the popover, then it records (or says why not)",
    home: writeFixtures,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByTestId("meeting-list").waitFor();
      const form = page.getByRole("dialog", { name: "Start meeting" });
      // No Whisper server answers at the configured address: the form says so and holds the start back.
      await page.getByRole("button", { name: "Start meeting" }).first().click();
      await form.getByText("Transcription isn’t ready.", { exact: false }).waitFor();
      assert.equal(await form.getByRole("button", { name: "Start meeting" }).isDisabled(), true);
      await shot("start-popover-not-ready");
      await page.keyboard.press("Escape");
      await form.waitFor({ state: "detached" });
      // With a Whisper server answering, the engine is ready.
      const whisper = await startWhisper();
      try {
        const put = await api(page, "PUT", "/api/config", { whisper_url: whisper.url });
        assert.equal(put.status, 200, put.body);
        await page.getByRole("button", { name: "Start meeting" }).first().click();
        const title = form.getByLabel("Title");
        await title.waitFor();
        await page.waitForFunction(() => document.activeElement?.id === "start-title");
        await shot("start-popover");
        await title.fill("Popover start <i>x</i>");
        await form.getByRole("combobox", { name: "Project", exact: true }).click();
        await page.getByRole("option", { name: "Apollo", exact: true }).click();
        await form.getByRole("button", { name: "Start meeting" }).click();
        await page.waitForFunction(() => window.location.hash.startsWith("#/live/"));
        await page.getByTestId("meeting-title").getByText("Popover start <i>x</i>").waitFor();
        // Without a sound server the start answer carries the capture error, shown as an alert.
        const alert = page.getByRole("alert").filter({ hasText: "Not recording:" });
        if (await alert.count()) await shot("live-capture-alert");
        await page.getByRole("button", { name: "End meeting" }).click();
        await page.getByRole("alertdialog").getByRole("button", { name: "End meeting" }).click();
        await page.waitForFunction(() => window.location.hash.startsWith("#/meetings/"));
      } finally {
        await whisper.close();
      }
      // The project went with the start: the list filtered by it shows the meeting.
      await page.evaluate(() => {
        window.location.hash = "#/meetings?project=Apollo";
      });
      await page.getByTestId("meeting-list").getByText("Popover start <i>x</i>").waitFor();
    },
  },
  {
    name: "meeting list: tag filter, grouping by project, rename a project",
    home: writeFixtures,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      const list = page.getByTestId("meeting-list");
      await list.waitFor();
      await page.getByRole("radio", { name: "Project" }).click();
      await list.getByRole("heading", { name: /No project/ }).waitFor();
      await shot("meetings-by-project");
      await page.getByRole("group", { name: "Filter by tag" }).getByRole("button", { name: "planning" }).click();
      assert.equal(await list.getByRole("listitem").count(), 1);
      await page.getByRole("button", { name: "planning" }).click();
      await page.getByRole("button", { name: "Projects", exact: true }).click();
      await page.getByRole("button", { name: "Rename project Apollo" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("New name").fill("  Apollo   Two ");
      await shot("rename-project");
      await dialog.getByRole("button", { name: "Rename" }).click();
      await page.getByText("Renamed to Apollo Two: 1 meeting moved.").waitFor();
      await page.getByTestId("project-list").getByRole("button", { name: "Apollo Two", exact: true }).click();
      await page.getByTestId("meeting-list").waitFor();
      assert.equal(await page.getByTestId("meeting-list").getByRole("listitem").count(), 1);
    },
  },
  {
    name: "meeting list and start popover in Vietnamese",
    locale: "vi-VN",
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByTestId("meeting-list").waitFor();
      await page.getByRole("button", { name: "Bắt đầu họp" }).first().click();
      await page.getByRole("dialog").waitFor();
      await shot("start-popover-vi");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Dự án", exact: true }).first().click();
      await page.getByTestId("project-list").waitFor();
      await shot("projects-vi");
    },
  },
  {
    name: "import a recording: saved but not transcribed opens the meeting; transcribed opens with its lines; not translated says so",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      const dialog = page.getByRole("dialog", { name: "Import a recording" });
      const file = { name: "Weekly sync.wav", mimeType: "audio/wav", buffer: silentWav(90) };
      const importFile = async () => {
        await page.getByRole("button", { name: "Import recording" }).click();
        await page.waitForFunction(() => document.activeElement?.id === "import-file");
        await dialog.getByLabel("Audio file").setInputFiles(file);
        assert.equal(await dialog.getByLabel("Title").inputValue(), "Weekly sync");
        await dialog.getByText("About 2 min long.", { exact: false }).waitFor();
      };
      // A Whisper server that fails every transcription: the meeting is kept without lines.
      const broken = await startWhisper({ failing: true });
      try {
        assert.equal((await api(page, "PUT", "/api/config", { whisper_url: broken.url })).status, 200);
        await importFile();
        await shot("import-dialog");
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await dialog.getByText("The recording was saved as a meeting but couldn’t be transcribed:").waitFor();
        await shot("import-saved-not-transcribed");
        await dialog.getByRole("button", { name: "Open meeting" }).click();
        await page.waitForFunction(() => /^#\/meetings\/[0-9a-f]{16}/.test(window.location.hash));
        await page.getByTestId("meeting-title").getByText("Weekly sync").waitFor();
      } finally {
        await broken.close();
      }
      const whisper = await startWhisper({ segments: [{ start: 1, end: 4, text: `Imported line ${canary}` }] });
      try {
        assert.equal((await api(page, "PUT", "/api/config", { whisper_url: whisper.url })).status, 200);
        await importFile();
        await dialog.getByLabel("Title").fill("Weekly sync, transcribed");
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await page.getByTestId("meeting-title").getByText("Weekly sync, transcribed").waitFor();
        await dialog.waitFor({ state: "detached" });
        await page.getByRole("tab", { name: "Transcript" }).click();
        await page.getByTestId("transcript").getByText("Imported line", { exact: false }).waitFor();
        assert.ok((await page.getByTestId("transcript").textContent()).includes(canary));
        // A translator that does not translate (this Ollama has no model to
        // answer with): the meeting is kept with its lines, and the dialog
        // says it was not translated instead of opening it as if all went well.
        const ollama = await startOllama();
        try {
          const translator = { translate: { provider: "ollama", host: ollama.url } };
          assert.equal((await api(page, "PUT", "/api/config", translator)).status, 200);
          await importFile();
          await dialog.getByLabel("Title").fill("Weekly sync, untranslated");
          await dialog.getByLabel("Translate into").selectOption({ label: "Vietnamese" });
          await dialog.getByRole("button", { name: "Import", exact: true }).click();
          await dialog
            .getByText("The meeting was imported and transcribed, but not translated.", { exact: false })
            .waitFor();
          await shot("import-not-translated");
          await dialog.getByRole("button", { name: "Open meeting" }).click();
          await page.getByTestId("meeting-title").getByText("Weekly sync, untranslated").waitFor();
          await page.getByRole("tab", { name: "Transcript" }).click();
          await page.getByTestId("transcript").getByText("Imported line", { exact: false }).waitFor();
        } finally {
          await ollama.close();
        }
      } finally {
        await whisper.close();
      }
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "get-started card: what is not ready leads to its settings; hidden, it stays hidden",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      const card = page.getByRole("region", { name: "Get started" });
      const transcription = card
        .getByRole("listitem")
        .filter({ has: page.getByRole("heading", { name: "Transcription" }) });
      await transcription.getByText("Not ready").waitFor();
      await transcription.getByText("isn't responding", { exact: false }).waitFor();
      await shot("get-started");
      await transcription.getByRole("button", { name: "Set up transcription" }).click();
      await page.waitForFunction(() => window.location.hash === "#/settings/transcription");
      await page.goBack();
      await card.getByRole("button", { name: "Hide the get-started card" }).click();
      await card.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "q");
      await page.reload();
      await page.getByText("No meetings yet").waitFor();
      assert.equal(await card.count(), 0);
    },
  },
  {
    name: "import dialog: a file that is not what its name says is dropped with the reason; a WAV the engine cannot read says why",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      const whisper = await startWhisper({ segments: [{ start: 0, end: 1, text: "never asked" }] });
      try {
        await gotoApp(page, base, "#/meetings");
        assert.equal((await api(page, "PUT", "/api/config", { whisper_url: whisper.url })).status, 200);
        await page.reload();
        const dialog = page.getByRole("dialog", { name: "Import a recording" });
        await page.getByRole("button", { name: "Import recording" }).click();
        await page.waitForFunction(() => document.activeElement?.id === "import-file");
        const field = dialog.getByLabel("Audio file");
        await field.setInputFiles({ name: "Notes.wav", mimeType: "audio/wav", buffer: Buffer.from("meeting notes\n") });
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await dialog
          .getByText(
            "The file is named .wav but is not a WAV recording: it does not begin with a RIFF/WAVE header. " +
              "Choose another file.",
          )
          .waitFor();
        await shot("import-wrong-kind");
        assert.equal(await dialog.getByText("Try again", { exact: false }).count(), 0);
        assert.equal(await field.evaluate((el) => el.files.length), 0);
        await page.waitForFunction(() => document.activeElement?.id === "import-file");
        assert.equal(await dialog.getByRole("button", { name: "Import", exact: true }).isDisabled(), true);

        // A real WAV in IMA ADPCM, which the Whisper server cannot read.
        await field.setInputFiles({ name: "Dictaphone.wav", mimeType: "audio/wav", buffer: soxWav("ima-adpcm") });
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await dialog
          .getByText("The file is a WAV in IMA ADPCM, which the Whisper server cannot read", { exact: false })
          .waitFor();
        await shot("import-engine-cannot-read");
        assert.equal(await dialog.getByText("Try again", { exact: false }).count(), 0);
        const listed = JSON.parse((await api(page, "GET", "/api/meetings")).body);
        assert.ok(!listed || listed.length === 0, "no meeting is made");
      } finally {
        await whisper.close();
      }
    },
  },
  {
    name: "get-started card and import dialog in Vietnamese",
    locale: "vi-VN",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      await page.getByRole("region", { name: "Bắt đầu" }).getByText("Chưa sẵn sàng").first().waitFor();
      await shot("get-started-vi");
      // The empty list offers the import as well as the sidebar.
      await page.locator("#main").getByRole("button", { name: "Nhập bản ghi âm", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Nhập bản ghi âm" });
      await dialog.getByRole("combobox").first().waitFor();
      await dialog.locator("#import-file").setInputFiles({
        name: "Cuộc họp giao ban hằng tuần của nhóm sản phẩm.mp3",
        mimeType: "audio/mpeg",
        buffer: Buffer.from("ID3"),
      });
      await shot("import-dialog-vi");
    },
  },
  {
    name: "meeting detail without a summary: the set-up card, Try anyway, the consent asked by Use Parlox Cloud, improving with a keyed cloud engine",
    home: writeFixtures,
    async run({ page, base, fixtures, shot }) {
      const m = fixtures.meetings[1];
      await gotoApp(page, base, `#/meetings/${m.id}`);
      const card = page.getByRole("region", { name: "Set up summaries" });
      await card.getByText("On this computer", { exact: true }).waitFor();
      await card.getByText("Parlox Cloud", { exact: true }).waitFor();
      await shot("detail-summary-setup");
      // The fixture meeting has no recording: the service says so.
      await card.getByRole("button", { name: "Try anyway" }).click();
      await page.getByText("This meeting has no saved recording", { exact: false }).first().waitFor();
      await card.getByRole("button", { name: "Use Parlox Cloud" }).click();
      const consent = page.getByRole("alertdialog", { name: "Send transcripts to Parlox Cloud?" });
      await consent.waitFor();
      await shot("detail-cloud-consent");
      await consent.getByRole("button", { name: "Don’t send" }).click();
      await consent.waitFor({ state: "detached" });
      // With a Soniox key the meeting can be transcribed again in the cloud.
      assert.equal((await api(page, "PUT", "/api/config", { soniox_api_key: "test-key" })).status, 200);
      await page.reload();
      await page.getByRole("button", { name: "Transcribe again with Cloud (Soniox)" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Transcribe the recording again?" });
      await dialog.getByText("Estimated cost: about $0.05 ($0.10 per hour).", { exact: false }).waitFor();
      await shot("detail-improve-dialog");
      await dialog.getByRole("button", { name: "Transcribe again with Cloud (Soniox)" }).click();
      await dialog.getByText("This meeting has no saved recording", { exact: false }).waitFor();
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
    },
  },
  {
    name: "meeting detail without a summary in Vietnamese: the set-up card and the improve dialog",
    locale: "vi-VN",
    home: (home) => {
      writeFixtures(home);
      appendFileSync(join(home, "config.yaml"), "soniox:\n  api_key: test-key\n");
    },
    async run({ page, base, fixtures, shot }) {
      await gotoApp(page, base, `#/meetings/${fixtures.meetings[1].id}`);
      await page.getByRole("region", { name: "Thiết lập tóm tắt" }).getByRole("listitem").nth(1).waitFor();
      await shot("detail-summary-setup-vi");
      await page.getByRole("button", { name: /Đám mây \(Soniox\)/ }).click();
      await page.getByRole("alertdialog").waitFor();
      await shot("detail-improve-dialog-vi");
      // Under 640 px the card, the row and the dialog's buttons wrap instead of overflowing.
      await page.setViewportSize({ width: 400, height: 800 });
      await shot("detail-improve-dialog-vi-narrow");
      await page.keyboard.press("Escape");
      const clipped = await page.evaluate(() => {
        const main = document.getElementById("main").getBoundingClientRect();
        return [...document.querySelectorAll("#main button")]
          .filter((b) => {
            const r = b.getBoundingClientRect();
            return r.width > 0 && (r.right > main.right + 1 || b.scrollWidth > b.clientWidth + 1);
          })
          .map((b) => b.textContent);
      });
      assert.deepEqual(clipped, [], "buttons cut off at the edge");
    },
  },
  {
    name: "a narrow window in Vietnamese: cards and rows wrap their text, nothing crosses the edge",
    locale: "vi-VN",
    home: writeFixtures,
    async run({ page, base, fixtures, shot }) {
      await page.setViewportSize({ width: 600, height: 800 });
      const views = [
        [
          "#/meetings",
          page
            .getByTestId("get-started")
            .getByRole("button", { name: /^Thiết lập/ })
            .first(),
          "meetings",
        ],
        [
          `#/meetings/${fixtures.meetings[0].id}`,
          page.getByRole("region", { name: "Thiết lập tóm tắt" }).getByRole("listitem").nth(1),
          "detail",
        ],
        ["#/action-items", page.getByTestId("action-row").first(), "action-items"],
      ];
      for (const [fragment, ready, name] of views) {
        await gotoApp(page, base, fragment);
        await ready.waitFor();
        await shot(`narrow-${name}-vi`);
        const faults = await page.evaluate(() => {
          const main = document.getElementById("main").getBoundingClientRect();
          const found = [];
          for (const el of document.querySelectorAll("#main *")) {
            const r = el.getBoundingClientRect();
            if (r.width > 0 && r.right > main.right + 1) found.push(`past the edge: ${el.textContent.slice(0, 40)}`);
          }
          // A sentence squeezed into a sliver beside its buttons reads a word a line.
          for (const el of document.querySelectorAll("#main h1, #main h3, #main p, #main label")) {
            const r = el.getBoundingClientRect();
            if (el.textContent.trim().length >= 24 && r.width > 0 && r.width < main.width * 0.4)
              found.push(`squeezed to ${Math.round(r.width)} px: ${el.textContent.slice(0, 40)}`);
          }
          return found;
        });
        assert.deepEqual(faults, [], name);
      }
    },
  },
  {
    name: "dialogs and popovers give the focus back to the control that opened them",
    home: writeFixtures,
    async run({ page, base, fixtures }) {
      const detail = `#/meetings/${fixtures.meetings[0].id}`;
      const cases = [
        ["#/meetings", "Start meeting", "dialog"],
        ["#/meetings", "Import recording", "dialog"],
        ["#/projects", "Rename project Apollo", "dialog"],
        [detail, "Rename meeting", "dialog"],
        [detail, "Delete", "alertdialog"],
        [detail, "Paste guest list", "dialog"],
      ];
      for (const [fragment, opener, role] of cases) {
        await gotoApp(page, base, fragment);
        const button = page.getByRole("button", { name: opener, exact: true }).first();
        await button.focus();
        await page.keyboard.press("Enter");
        const dialog = page.getByRole(role);
        await dialog.waitFor();
        await page.waitForFunction(() =>
          document.querySelector("[role=dialog], [role=alertdialog]")?.contains(document.activeElement),
        );
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await page
          .waitForFunction(() => document.activeElement !== document.body, null, { timeout: 3000 })
          .catch(() => {});
        assert.equal(await button.evaluate((b) => b === document.activeElement), true, `focus back on ${opener}`);
      }
    },
  },
  {
    name: "an unbroken title or project name stays inside the dialogs and popovers, their buttons in reach",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await gotoApp(page, base, "#/meetings");
      const project = "P".repeat(78);
      const res = await api(page, "POST", "/api/meetings", { title: `Họp${"x".repeat(150)}`, project });
      const started = JSON.parse(res.body);
      await api(page, "POST", `/api/meetings/${started.id}/end`);
      const cases = [
        [`#/meetings/${started.id}`, "Delete", "alertdialog", "Delete meeting"],
        [`#/meetings/${started.id}`, "Rename meeting", "dialog", "Rename"],
        ["#/projects", `Rename project ${project}`, "dialog", "Rename"],
        ["#/meetings", "Start meeting", "dialog", "Start meeting"],
        ["#/meetings", "Import recording", "dialog", "Import"],
      ];
      for (const [fragment, opener, role, action] of cases) {
        await gotoApp(page, base, fragment);
        await page.getByRole("button", { name: opener, exact: true }).first().click();
        const dialog = page.getByRole(role);
        await dialog.waitFor();
        if (opener === "Start meeting") {
          await dialog.getByRole("combobox", { name: "Project", exact: true }).click();
          await page.getByRole("option", { name: project, exact: true }).click();
          await page.getByRole("listbox").waitFor({ state: "detached" });
        }
        await shot(`unbroken-${opener.split(" ")[0].toLowerCase()}-${role}`);
        const outside = await dialog.evaluate((d) => {
          const box = d.getBoundingClientRect();
          return [...d.querySelectorAll("*")]
            .filter((el) => {
              const r = el.getBoundingClientRect();
              return r.width > 0 && r.right > box.right + 1;
            })
            .map((el) => `${el.tagName} ${el.textContent.slice(0, 30)}`);
        });
        assert.deepEqual(outside, [], `${opener}: past the dialog's edge`);
        const button = await dialog.getByRole("button", { name: action, exact: true }).boundingBox();
        const viewport = page.viewportSize();
        assert.ok(button.x >= 0 && button.x + button.width <= viewport.width, `${opener}: ${action} out of reach`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
      // The pages that show the project's name wrap it too, in a narrow window as well.
      await page.setViewportSize({ width: 600, height: 800 });
      const pages = [
        ["#/projects", page.locator("#main").getByRole("button", { name: project, exact: true })],
        [`#/meetings?project=${project}`, page.getByRole("button", { name: "Rename project" })],
        ["#/meetings", page.getByRole("radio", { name: "Project" })],
      ];
      for (const [fragment, ready] of pages) {
        await gotoApp(page, base, fragment);
        await ready.waitFor();
        if (fragment === "#/meetings") {
          await ready.click();
          await page.locator("#main").getByRole("button", { name: project, exact: true }).waitFor();
        }
        const past = await page.evaluate(() => {
          const main = document.getElementById("main").getBoundingClientRect();
          return [...document.querySelectorAll("#main *")]
            .filter((el) => {
              const r = el.getBoundingClientRect();
              return r.width > 0 && r.right > main.right + 1;
            })
            .map((el) => `${el.tagName} ${el.textContent.slice(0, 30)}`);
        });
        assert.deepEqual(past, [], `${fragment}: past the edge`);
      }
    },
  },
  {
    name: "meeting detail: rename, tick, export, tabs, delete",
    home: writeFixtures,
    async run({ page, context, base, fixtures, shot }) {
      const m = fixtures.meetings[0];
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
      await gotoApp(page, base, `#/meetings/${m.id}`);
      await page.getByTestId("meeting-title").waitFor();
      await shot("detail-overview");
      // Tick an item; a fresh page shows it done.
      await page.getByRole("checkbox", { name: "Book the room" }).check();
      await page.waitForTimeout(300);
      await page.reload();
      await page.getByRole("checkbox", { name: "Book the room" }).waitFor();
      assert.equal(await page.getByRole("checkbox", { name: "Book the room" }).isChecked(), true);
      // Rename.
      await page.getByRole("button", { name: "Rename meeting" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Title").fill(`Renamed ${fixtures.canary}`);
      await shot("detail-rename");
      await dialog.getByRole("button", { name: "Rename" }).click();
      await page.getByTestId("meeting-title").getByText("Renamed", { exact: false }).waitFor();
      // Project and tags.
      await page.getByRole("button", { name: "Project", exact: true }).click();
      await page.getByRole("combobox", { name: "Find or create a project" }).fill("Mars");
      await shot("detail-project-combobox");
      await page.keyboard.press("Enter");
      await page.getByText("Moved to Mars.").waitFor();
      await page.getByLabel("Add tag").fill("  budget   talk ");
      await page.keyboard.press("Enter");
      await page.getByText("Tag added.").waitFor();
      const stored = JSON.parse((await api(page, "GET", `/api/meetings/${m.id}`)).body);
      assert.deepEqual(stored.tags, ["project:Mars", "planning", "budget talk"]);
      // Export: copy, then download with the service's file name.
      await page.getByRole("button", { name: "Export" }).click();
      await shot("detail-export-menu");
      await page.getByRole("menuitem", { name: "Copy as text" }).click();
      await page.getByText("Copied to the clipboard.").waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(copied.includes("Renamed"), copied.slice(0, 200));
      await page.getByRole("button", { name: "Export" }).click();
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.getByRole("menuitem", { name: "Download Markdown (.md)" }).click(),
      ]);
      assert.match(download.suggestedFilename(), /\.md$/);
      // Tabs.
      for (const [tab, name] of [
        ["Mind map", "detail-mindmap"],
        ["Processes", "detail-flows"],
        ["Transcript", "detail-transcript"],
      ]) {
        await page.getByRole("tab", { name: tab }).click();
        await page.waitForTimeout(200);
        await shot(name);
      }
      await page.getByTestId("transcript").getByText("Welcome everyone", { exact: false }).waitFor();
      // Delete.
      await page.getByRole("button", { name: "Delete", exact: true }).click();
      await shot("detail-delete");
      await page.getByRole("alertdialog").getByRole("button", { name: "Delete meeting" }).click();
      await page.waitForFunction(() => window.location.hash === "#/meetings");
      const gone = await api(page, "GET", `/api/meetings/${m.id}`);
      assert.equal(gone.status, 404);
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "mind map and flows: fold by keyboard, follow an item and a step to the transcript",
    async run({ page, base, fixtures, shot }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, `#/meetings/${m.id}?tab=mindmap`);
      const map = page.getByRole("group", { name: /^Mind map of / });
      const topic = map.getByRole("button", { name: /^Topic: Budget <img/ });
      await topic.waitFor();
      await shot("detail-mindmap");
      assert.equal(await topic.getAttribute("aria-expanded"), "true");
      const decision = map.getByRole("button", { name: "Decision: Approve the budget" });
      await decision.waitFor();
      const action = map.getByRole("button", { name: /^Action item: Send the budget\. Owner: Lan\. Due / });
      await action.waitFor();
      // Enter folds the topic, Space unfolds it.
      await topic.focus();
      await page.keyboard.press("Enter");
      await decision.waitFor({ state: "detached" });
      assert.equal(await topic.getAttribute("aria-expanded"), "false");
      assert.match(await topic.innerText(), /2 items/);
      await page.keyboard.press(" ");
      await decision.waitFor();
      // Edges are not read out.
      assert.equal(await map.locator(".react-flow__edges").getAttribute("aria-hidden"), "true");
      // An item leads to the transcript line behind it, and back.
      await decision.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.location.hash.endsWith("?tab=transcript"));
      const nav = page.getByTestId("source-navigator");
      await nav.getByText("Source", { exact: true }).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === "utt-2");
      await shot("detail-source-navigator");
      await nav.getByRole("button", { name: "Back to Mind map" }).click();
      await page.waitForFunction(() => window.location.hash.endsWith("?tab=mindmap"));
      // The list view says the same, with its source links.
      await page.getByRole("button", { name: "List view" }).click();
      const list = page.getByTestId("mindmap-list");
      await list.getByText("Decision: Approve the budget").waitFor();
      assert.match(await list.innerText(), /Action item: Send the budget · Lan · Due /);

      await page.getByRole("tab", { name: "Processes" }).click();
      const steps = page.getByRole("group", { name: /^Steps of Approving a budget <img/ });
      const second = steps.getByRole("button", { name: "Step 2: Finance signs off (Lan)" });
      await second.waitFor();
      await shot("detail-flows");
      // Steps are drawn left to right by their order.
      const box = async (name) => (await steps.getByRole("button", { name }).boundingBox()).x;
      assert.ok((await box(/^Step 1: /)) < (await box(/^Step 2: /)));
      // The way back from step 2 to step 1 runs under both steps, its condition with it,
      // not over the way forward between them.
      const below = async (name) => {
        const b = await steps.getByRole("button", { name }).boundingBox();
        return b.y + b.height;
      };
      const rejected = await steps.locator(".react-flow__edge-text", { hasText: "rejected" }).boundingBox();
      assert.ok(rejected.y > Math.max(await below(/^Step 1: /), await below(/^Step 2: /)), "the way back goes round");
      const approved = await steps.locator(".react-flow__edge-text", { hasText: "approved" }).boundingBox();
      assert.ok(approved.y < (await below(/^Step 2: /)), "the way forward stays level");
      await page.getByRole("button", { name: "List view" }).click();
      const flowList = page.getByTestId("flow-list");
      await flowList.getByText("If approved, go to step 3").waitFor();
      await flowList.getByText("If rejected, go to step 1").waitFor();
      assert.doesNotMatch(await flowList.innerText(), /Then step 2/);
      await shot("detail-flows-list");
      await second.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.id === "utt-2");
      await nav.getByRole("button", { name: "Back to Processes" }).waitFor();
      // A step without lines of its own leads to those of its flow.
      await page.getByRole("tab", { name: "Processes" }).click();
      await steps.getByRole("button", { name: /^Step 3: / }).click();
      await page.waitForFunction(() => document.activeElement?.id === "utt-1");
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "the source navigator keeps the focus at either end and says where it is, by keys",
    // The topic is said in both lines.
    home: (dir) => writeFixtures(dir, (a) => (a.topics[0].evidence = [1, 2])),
    async run({ page, base, fixtures }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, `#/meetings/${m.id}?tab=mindmap`);
      await page.getByRole("button", { name: "List view" }).click();
      const list = page.getByTestId("mindmap-list");
      await list.getByRole("button", { name: "Show where this is said in the transcript" }).first().focus();
      await holdKey(page, "Enter", () => page.waitForFunction(() => window.location.hash.endsWith("?tab=transcript")));
      const nav = page.getByTestId("source-navigator");
      const position = nav.getByRole("status");
      await position.getByText("Source 1 of 2").waitFor();
      const prev = nav.getByRole("button", { name: "Previous source" });
      const next = nav.getByRole("button", { name: "Next source" });
      const focused = (button) => button.evaluate((b) => b === document.activeElement);
      await next.focus();
      // At the last source Next turns disabled; the focus is on Previous, not on the page.
      await holdKey(page, "Enter", () => position.getByText("Source 2 of 2").waitFor());
      assert.equal(await next.isDisabled(), true);
      assert.equal(await focused(prev), true);
      await holdKey(page, "Enter", () => position.getByText("Source 1 of 2").waitFor());
      assert.equal(await prev.isDisabled(), true);
      assert.equal(await focused(next), true);
      // Tab goes on from the navigator, not from the top of the page.
      await page.keyboard.press("Tab");
      assert.equal(await focused(nav.getByRole("button", { name: "Back to Mind map" })), true);
    },
  },
  {
    name: "meeting detail: name a speaker, paste and remove guests",
    home: writeFixtures,
    async run({ page, base, fixtures, shot }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, `#/meetings/${m.id}?tab=transcript`);
      await page.getByRole("button", { name: "Name Others" }).click();
      const field = page.getByLabel("Name", { exact: true });
      await field.fill(`  Lan   ${fixtures.canary} `);
      await shot("detail-speaker-popover");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      const named = page.getByRole("button", { name: `Name Lan ${fixtures.canary}` });
      await named.waitFor();
      let stored = JSON.parse((await api(page, "GET", `/api/meetings/${m.id}`)).body);
      assert.deepEqual(stored.speakers, { others: `Lan ${fixtures.canary}` });

      await page.getByRole("tab", { name: "Overview" }).click();
      await page.getByRole("button", { name: "Paste guest list" }).click();
      const dialog = page.getByRole("dialog", { name: "Add guests" });
      await dialog.getByLabel("Guest list").fill("Lan Nguyễn <lan@example.com>, bao@example.com");
      await dialog.getByRole("button", { name: "Read list" }).click();
      await dialog.getByTestId("guest-preview").getByText("lan@example.com").waitFor();
      await shot("detail-guests-preview");
      await dialog.getByRole("button", { name: "Add 2 guests" }).click();
      await dialog.waitFor({ state: "detached" });
      const guests = page.getByRole("list", { name: "Guests" });
      await guests.getByText("Lan Nguyễn").waitFor();
      // A chip's name and address stand apart.
      const name = await guests.getByText("Lan Nguyễn", { exact: true }).boundingBox();
      const address = await guests.getByText("lan@example.com", { exact: true }).boundingBox();
      assert.ok(address.x >= name.x + name.width + 4, "the name and the address run together");
      await shot("detail-guests");
      await page.getByRole("button", { name: "Remove Bao" }).click();
      await page.waitForFunction(() => !document.querySelector("[aria-label='Remove Bao']"));
      stored = JSON.parse((await api(page, "GET", `/api/meetings/${m.id}`)).body);
      assert.deepEqual(
        stored.guests.map((g) => g.email),
        ["lan@example.com"],
      );
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "meeting detail: a guest pasted as a bare address takes the name pasted later",
    home: writeFixtures,
    async run({ page, base, fixtures }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, `#/meetings/${m.id}`);
      const paste = async (text) => {
        await page.getByRole("button", { name: "Paste guest list" }).click();
        const dialog = page.getByRole("dialog", { name: "Add guests" });
        await dialog.getByLabel("Guest list").fill(text);
        await dialog.getByRole("button", { name: "Read list" }).click();
        await dialog.getByRole("button", { name: "Add 1 guest" }).click();
        await dialog.waitFor({ state: "detached" });
      };
      const stored = async () => JSON.parse((await api(page, "GET", `/api/meetings/${m.id}`)).body).guests;
      await paste("12345@example.com");
      // The address holds no name, and the service leaves the empty name out.
      assert.deepEqual(await stored(), [{ email: "12345@example.com" }]);
      await paste("Lan Trần <12345@example.com>");
      assert.deepEqual(await stored(), [{ name: "Lan Trần", email: "12345@example.com" }]);
      await page.getByRole("list", { name: "Guests" }).getByText("Lan Trần", { exact: true }).waitFor();
    },
  },
  {
    name: "the zoom buttons of the mind map and of a flow leave every card clear",
    // Beside the fixtures, a meeting whose one process starts in two places, so
    // that two cards stand in the first column, the lower one near the canvas's
    // bottom left where the buttons are.
    home(dir) {
      writeFixtures(dir);
      const id = "5e5e5e5e5e5e5e5e";
      const meetingDir = join(dir, "meetings", id);
      mkdirSync(meetingDir, { recursive: true, mode: 0o700 });
      writeFileSync(
        join(meetingDir, "meeting.md"),
        `---\nschema_version: 1\nid: ${id}\ntitle: "Hiring"\nstarted_at: 2026-03-03T09:00:00Z\nended_at: 2026-03-03T09:30:00Z\nrefined: true\n---\n\n# Hiring\n`,
        { mode: 0o600 },
      );
      const steps = [
        { id: "s1", text: "Post the role", next: [{ to: "s3" }] },
        { id: "s2", text: "Ask for referrals", next: [{ to: "s3" }] },
        { id: "s3", text: "Meet the people" },
      ];
      const analysis = {
        version: 1,
        generated: { provider: "ollama", transcript: "live" },
        summary: "Hiring.",
        topics: [1, 2, 3, 4, 5].map((n) => ({ id: `t${n}`, title: `Topic ${n}`, key: `t${n}`, evidence: [] })),
        decisions: [],
        actions: [],
        people: [],
        entities: [],
        flows: [
          {
            id: "f1",
            name: "Hiring",
            evidence: [],
            steps: steps.map((step, i) => ({ ...step, order: i + 1, evidence: [] })),
          },
        ],
        issues: [],
      };
      writeFileSync(join(meetingDir, "analysis.json"), JSON.stringify(analysis), { mode: 0o600 });
    },
    async run({ page, base }) {
      for (const [tab, testId] of [
        ["mindmap", "mindmap-canvas"],
        ["flows", "flow-canvas"],
      ]) {
        await gotoApp(page, base, `#/meetings/5e5e5e5e5e5e5e5e?tab=${tab}`);
        const canvas = page.getByTestId(testId).first();
        await canvas.locator(".react-flow__node").first().waitFor();
        // The first view is placed once the cards are measured: wait until it holds still.
        await canvas.evaluate(
          (root) =>
            new Promise((done) => {
              const view = root.querySelector(".react-flow__viewport");
              let last = "";
              let still = 0;
              const look = () => {
                const now = view.style.transform;
                still = now === last && now !== "translate(0px, 0px) scale(1)" ? still + 1 : 0;
                last = now;
                if (still >= 5) done();
                else requestAnimationFrame(look);
              };
              look();
            }),
        );
        const covered = await canvas.evaluate((root) => {
          const c = root.querySelector(".react-flow__controls").getBoundingClientRect();
          return [...root.querySelectorAll(".react-flow__node")]
            .filter((n) => {
              const r = n.getBoundingClientRect();
              return r.left < c.right && r.right > c.left && r.top < c.bottom && r.bottom > c.top;
            })
            .map((n) => n.textContent);
        });
        assert.deepEqual(covered, [], `${tab}: the zoom buttons cover cards`);
      }
    },
  },
  {
    name: "meeting detail in Vietnamese, mind map and flows in the dark theme",
    locale: "vi-VN",
    colorScheme: "dark",
    async run({ page, base, fixtures, shot }) {
      const m = fixtures.meetings[0];
      await gotoApp(page, base, `#/meetings/${m.id}`);
      await page.getByTestId("meeting-title").waitFor();
      await shot("detail-overview-vi-dark");
      await page.getByRole("tab").nth(1).click();
      await page.getByTestId("mindmap-canvas").locator(".react-flow__node").nth(3).waitFor();
      assert.ok((await page.getByTestId("mindmap-canvas").innerText()).includes("<img src=x onerror="));
      await shot("detail-mindmap-vi-dark");
      await page.getByRole("tab").nth(2).click();
      await page.getByTestId("flow-canvas").locator(".react-flow__node").nth(2).waitFor();
      await shot("detail-flows-vi-dark");
      assert.equal(await pwned(page), null);
    },
  },
  {
    name: "files a deleted meeting left that cannot be removed are shown above the list until they go",
    // As root the service could remove them whatever their modes.
    ordinaryUser: true,
    home: (dir) => {
      writeInstalledConfig(dir);
      const left = join(dir, "meetings", ".deleted-0011223344556677");
      mkdirSync(join(left, "kept"), { recursive: true });
      writeFileSync(join(left, "meeting.md"), "---\nid: x\n---\n");
      writeFileSync(join(left, "kept", "notes.txt"), "mine");
      chmodSync(join(left, "kept"), 0o555);
    },
    async run({ page, base, home, shot }) {
      const left = join(home, "meetings", ".deleted-0011223344556677");
      const asked = () => page.waitForResponse((r) => r.url().endsWith("/api/library/leftovers"));
      let answer = asked();
      await gotoApp(page, base, "#/meetings");
      await answer;
      const notice = page.getByRole("region", { name: "The files of a deleted meeting could not be removed" });
      await notice.waitFor();
      const text = await notice.innerText();
      assert.ok(text.includes(left), text);
      assert.ok(text.includes("remove .deleted-0011223344556677/kept/notes.txt: Permission denied"), text);
      assert.ok(text.includes("Remove that folder yourself"), text);
      await shot("meetings-leftovers");

      // Allowed now: the next visit of the list removes it, and nothing shows.
      chmodSync(join(left, "kept"), 0o755);
      answer = asked();
      await page.reload();
      await page.waitForSelector("aside.app-sidebar");
      assert.equal(await (await answer).text(), '{"leftovers":[]}\n');
      assert.equal(existsSync(left), false);
      assert.equal(await page.getByTestId("leftovers").count(), 0);
    },
  },
  ...leftoverNoticeTests(),
  {
    name: "a delete that the meeting's files refuse says why and that nothing was deleted, and the meeting stays",
    // As root the service could remove them whatever their modes.
    ordinaryUser: true,
    home: (dir) => {
      const { meetings } = writeFixtures(dir);
      const kept = join(dir, "meetings", meetings[1].id, "kept");
      mkdirSync(kept);
      writeFileSync(join(kept, "notes.txt"), "mine");
      chmodSync(kept, 0o555);
    },
    async run({ page, base, home, fixtures, shot }) {
      const m = fixtures.meetings[1];
      await gotoApp(page, base, `#/meetings/${m.id}`);
      await page.getByTestId("meeting-title").waitFor();
      await page.getByRole("button", { name: "Delete", exact: true }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByRole("button", { name: "Delete meeting" }).click();
      await dialog
        .getByText(`delete meeting ${m.id}: cannot empty ${m.id}/kept: Permission denied. Nothing was deleted.`)
        .waitFor();
      await shot("detail-delete-refused");
      assert.equal(await dialog.getByText(/Try again/).count(), 0);
      assert.equal((await api(page, "GET", `/api/meetings/${m.id}`)).status, 200);
      assert.equal(readFileSync(join(home, "meetings", m.id, "kept", "notes.txt"), "utf8"), "mine");
      assert.ok(existsSync(join(home, "meetings", m.id, "meeting.md")));
    },
  },
];

suite.push(...settingsSuite);
suite.push(...focusSuite);
suite.push(...elsewhereSuite);
suite.push(...longSuite);
suite.push(...liveSuite);
