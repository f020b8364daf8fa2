// A meeting changed elsewhere while a page shows it: in a second page, by an
// assistant or through the API. What the page then changes keeps what was
// changed elsewhere, and what the user typed in it is never dropped unseen.
import assert from "node:assert/strict";
import { writeInstalledConfig } from "./fixtures.mjs";
import { injectFakeBridge } from "./fake-routes.mjs";
import { api, endedMeeting, open } from "./pages.mjs";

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
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      // A desktop window, whose shell sends the shortcut (or the tray item) as an event.
      await injectFakeBridge(page);
      const shortcut = () => page.evaluate(() => window.__parloxBridge.emit("tray:toggle-compact"));
      await open(page, base, "#/meetings");
      await shortcut();
      await page
        .getByText("No meeting is being recorded, so there’s no live meeting to show in the mini window.")
        .waitFor();
      await shot("compact-shortcut-none");
      assert.equal(await page.evaluate(() => window.location.hash), "#/meetings");

      const m = await api(page, "POST", "/api/meetings", { title: "Shortcut from elsewhere" });
      await open(page, base, "#/action-items");
      await shortcut();
      const overlay = page.locator("[data-compact-root]");
      await overlay.waitFor();
      assert.equal(await page.evaluate(() => window.location.hash), `#/live/${m.id}`);
      assert.equal(await page.locator("aside.app-sidebar").count(), 0);
      // Again: back to the full live view.
      await shortcut();
      await page.locator("aside.app-sidebar").waitFor();
      await page.getByTestId("meeting-title").getByText("Shortcut from elsewhere").waitFor();
      assert.equal(await overlay.count(), 0);
      await api(page, "POST", `/api/meetings/${m.id}/end`);
    },
  },
];
