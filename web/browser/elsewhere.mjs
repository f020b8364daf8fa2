// A meeting changed elsewhere while a page shows it: in a second page, by an
// assistant or through the API. What the page then changes keeps what was
// changed elsewhere, and what the user typed in it is never dropped unseen.
import assert from "node:assert/strict";
import { writeInstalledConfig, writeMeeting } from "./fixtures.mjs";
import { injectFakeBridge } from "./fake-routes.mjs";
import { startWhisper } from "./fake-services.mjs";
import { api, endedMeeting, open } from "./pages.mjs";

// A meeting left open by a program that was killed: it has no end time, and
// nothing records it.
const leftOpen = {
  id: "9a8b7c6d5e4f3a2b",
  title: "Left open by a killed program",
  started_at: "2026-03-02T08:00:00.000Z",
};

function writeLeftOpen(home) {
  writeInstalledConfig(home);
  writeMeeting(home, leftOpen);
}

async function addTag(page, tag) {
  await page.getByLabel("Add tag").fill(tag);
  await page.keyboard.press("Enter");
  await page.getByText("Tag added.").waitFor();
}

// The tags the page shows beside the project, in order.
function shownTags(page) {
  return page
    .getByRole("button", { name: /^Remove tag / })
    .evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label").replace(/^Remove tag /, "")));
}

async function pasteGuests(page, text, count) {
  await page.getByRole("button", { name: "Paste guest list" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("textbox").fill(text);
  await dialog.getByRole("button", { name: "Read list" }).click();
  await dialog.getByRole("button", { name: count === 1 ? "Add 1 guest" : `Add ${count} guests` }).click();
  await dialog.waitFor({ state: "detached" });
}

export const elsewhereSuite = [
  {
    name: "two pages of one meeting: tags, a project move and guests changed in each, and by an assistant, all stay",
    home: writeInstalledConfig,
    async run({ page, context, base, shot }) {
      await open(page, base, "#/meetings");
      const id = await endedMeeting(page, "Two tabs");
      const stored = async () => api(page, "GET", `/api/meetings/${id}`);
      const second = await context.newPage();
      // Both pages read the meeting before either changes it.
      for (const p of [page, second]) {
        await open(p, base, `#/meetings/${id}`);
        await p.getByTestId("meeting-title").getByText("Two tabs").waitFor();
      }
      await addTag(page, "alpha");
      await addTag(second, "beta");
      assert.deepEqual((await stored()).tags, ["alpha", "beta"]);
      // The second page shows what is stored, the first page's tag included.
      assert.deepEqual(await shownTags(second), ["alpha", "beta"]);

      // An assistant replaces the tags (keeping the project) as its tool does.
      await api(page, "PATCH", `/api/meetings/${id}`, { tags: ["alpha", "beta", "gamma"] });
      await page.getByRole("button", { name: "Project", exact: true }).click();
      await page.getByRole("combobox", { name: "Find or create a project" }).fill("Apollo");
      await page.keyboard.press("Enter");
      await page.getByText("Moved to Apollo.").waitFor();
      assert.deepEqual((await stored()).tags, ["project:Apollo", "alpha", "beta", "gamma"]);
      await second.getByRole("button", { name: "Remove tag alpha" }).click();
      await second.getByText("Tag removed.").waitFor();
      assert.deepEqual((await stored()).tags, ["project:Apollo", "beta", "gamma"]);
      assert.deepEqual(await shownTags(second), ["beta", "gamma"]);
      await second.getByRole("button", { name: "Project", exact: true }).getByText("Apollo").waitFor();

      // Guests: each page adds some, then one removes a guest the other added.
      await pasteGuests(page, "Ann Lee <ann@example.com>", 1);
      await pasteGuests(second, "Bob Tran <bob@example.com>\nCleo Pham <cleo@example.com>", 2);
      assert.deepEqual((await stored()).guests, [
        { name: "Ann Lee", email: "ann@example.com" },
        { name: "Bob Tran", email: "bob@example.com" },
        { name: "Cleo Pham", email: "cleo@example.com" },
      ]);
      await second.getByRole("button", { name: "Remove Ann Lee" }).click();
      await second.getByRole("button", { name: "Remove Ann Lee" }).waitFor({ state: "detached" });
      // The first page still shows Ann; its next change shows what is stored.
      await pasteGuests(page, "Dan Vo <dan@example.com>", 1);
      assert.equal(await page.getByRole("button", { name: "Remove Ann Lee" }).count(), 0);
      await page.getByRole("button", { name: "Remove Bob Tran" }).click();
      await page.getByRole("button", { name: "Remove Bob Tran" }).waitFor({ state: "detached" });
      assert.deepEqual((await stored()).guests, [
        { name: "Cleo Pham", email: "cleo@example.com" },
        { name: "Dan Vo", email: "dan@example.com" },
      ]);
      await page.getByRole("button", { name: "Remove Cleo Pham" }).waitFor();
      await shot("two-pages-organize");
      await second.close();
    },
  },
  {
    name: "a note typed in the live view when the meeting is ended through the API is offered on its page and added",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await open(page, base, "#/meetings");
      // Started through the API: no sound server answers, so it is open and records nothing.
      const m = await api(page, "POST", "/api/meetings", { title: "Ended elsewhere" });
      await open(page, base, `#/live/${m.id}`);
      const typed = "Ask Linh about the <b>budget</b>\nand the room";
      await page.getByLabel("Note", { exact: true }).fill(typed);

      await api(page, "POST", `/api/meetings/${m.id}/end`);
      // The frame notices the end and shows the meeting's page, with the note kept.
      await page.waitForFunction((id) => window.location.hash === `#/meetings/${id}`, m.id);
      const offer = page.getByTestId("unsent-note");
      await offer.getByText("You were typing a note when the meeting ended.", { exact: false }).waitFor();
      assert.equal(await offer.getByLabel("Note not yet added").inputValue(), typed);
      await shot("unsent-note-offered");
      await offer.getByRole("button", { name: "Add to the meeting" }).click();
      await page.getByText("Note added to the meeting.").waitFor();
      assert.equal(await offer.count(), 0);
      assert.deepEqual((await api(page, "GET", `/api/meetings/${m.id}`)).notes, [typed]);
      await page.getByRole("listitem").filter({ hasText: "Ask Linh about the <b>budget</b>" }).waitFor();

      // Offered once: the meeting opened again in this page has nothing more to add.
      await page.evaluate(() => {
        window.location.hash = "#/meetings";
      });
      await page.getByRole("heading", { name: "Meetings", exact: true }).waitFor();
      await page.evaluate((id) => {
        window.location.hash = `#/meetings/${id}`;
      }, m.id);
      await page.getByTestId("meeting-title").getByText("Ended elsewhere").waitFor();
      assert.equal(await page.getByTestId("unsent-note").count(), 0);
    },
  },
  {
    name: "the compact view's shortcut on another page opens the meeting being recorded in the mini window, or says none is",
    home: writeLeftOpen,
    pulse: true,
    async run({ page, base, shot }) {
      const whisper = await startWhisper();
      try {
        // A desktop window, whose shell sends the shortcut (or the tray item) as an event.
        await injectFakeBridge(page);
        const shortcut = () => page.evaluate(() => window.__parloxBridge.emit("tray:toggle-compact"));
        const none = page.getByText(
          "No meeting is being recorded, so there’s no live meeting to show in the mini window.",
        );
        const overlay = page.locator("[data-compact-root]");
        await open(page, base, "#/meetings");
        await api(page, "PUT", "/api/config", { whisper_url: whisper.url });
        // Only a meeting left open by a program that was killed: nothing records it.
        await page.getByTestId("meeting-list").getByRole("button", { name: leftOpen.title, exact: true }).waitFor();
        await shortcut();
        await none.waitFor();
        await shot("compact-shortcut-none");
        assert.equal(await page.evaluate(() => window.location.hash), "#/meetings");
        assert.equal(await overlay.count(), 0);
        // Nor on that meeting's own page.
        await open(page, base, `#/live/${leftOpen.id}`);
        await page.getByTestId("meeting-title").getByText(leftOpen.title).waitFor();
        await shortcut();
        await none.waitFor();
        assert.equal(await overlay.count(), 0);
        assert.equal(await page.evaluate(() => window.location.hash), `#/live/${leftOpen.id}`);

        const m = await api(page, "POST", "/api/meetings", {
          title: "Shortcut from elsewhere",
          engine: "whisper",
          source: "mic",
        });
        assert.equal(m.capture_error, undefined, JSON.stringify(m));
        await open(page, base, "#/action-items");
        await shortcut();
        await overlay.waitFor();
        assert.equal(await page.evaluate(() => window.location.hash), `#/live/${m.id}`);
        assert.equal(await page.locator("aside.app-sidebar").count(), 0);
        // Again: back to the full live view.
        await shortcut();
        await page.locator("aside.app-sidebar").waitFor();
        await page.getByTestId("meeting-title").getByText("Shortcut from elsewhere").waitFor();
        assert.equal(await overlay.count(), 0);
        await api(page, "POST", `/api/meetings/${m.id}/end`);
      } finally {
        await whisper.close();
      }
    },
  },
  {
    name: "the sidebar and the update confirmation name the meeting being recorded, not one left open that nothing records",
    home: writeLeftOpen,
    pulse: true,
    async run({ page, base, shot }) {
      const whisper = await startWhisper();
      try {
        await injectFakeBridge(page);
        await open(page, base, "#/meetings");
        await api(page, "PUT", "/api/config", { whisper_url: whisper.url });
        await page.getByTestId("meeting-list").getByRole("button", { name: leftOpen.title, exact: true }).waitFor();
        // An update downloaded and waiting for the user's go-ahead.
        await page.evaluate(() =>
          window.__parloxBridge.emit("update:available", {
            currentVersion: "1.4.0",
            latestVersion: "1.5.0",
            updateAvailable: true,
            selfInstall: true,
          }),
        );
        const banner = page.getByRole("region", { name: "App update" });
        await banner.getByRole("button", { name: "Download update" }).click();
        await banner.getByText("Install version 1.5.0?").waitFor();
        const sidebar = page.locator("aside.app-sidebar");
        const said = () => banner.locator("p").first().textContent();

        // A meeting recording: the sidebar and the confirmation name it.
        const m = await api(page, "POST", "/api/meetings", {
          title: "Recording now",
          engine: "whisper",
          source: "mic",
        });
        assert.equal(m.capture_error, undefined, JSON.stringify(m));
        await sidebar.getByRole("button", { name: /^Recording now ?\(recording\)$/ }).waitFor();
        await banner.getByText("Recording of “Recording now” stops when Parlox quits", { exact: false }).waitFor();
        await shot("live-state-recording");

        // Ended: only the meeting left open has no end, and nothing records it.
        await api(page, "POST", `/api/meetings/${m.id}/end`);
        await page.waitForFunction(
          () => !document.querySelector("aside.app-sidebar")?.textContent?.includes("Recording now"),
        );
        await page.waitForFunction(
          () => !document.querySelector("[aria-label='App update'] p")?.textContent?.includes("Recording now"),
        );
        await shot("live-state-left-open");
        const live = sidebar.getByRole("button", { name: "Live", exact: true });
        assert.equal(await live.count(), 1, await sidebar.locator("nav").innerText());
        assert.equal(await live.isDisabled(), true);
        assert.equal(await sidebar.getByText("(recording)", { exact: false }).count(), 0);
        // The list says so of the meeting left open.
        const card = page.getByRole("listitem").filter({ hasText: leftOpen.title });
        await card.getByText("Not recording", { exact: true }).waitFor();
        assert.equal(await card.getByText("Live", { exact: true }).count(), 0);
        assert.equal(
          await said(),
          "Install version 1.5.0? Parlox will quit to update and then start again on its own, without asking for permission. Your meetings and settings are untouched.",
        );
      } finally {
        await whisper.close();
      }
    },
  },
];
