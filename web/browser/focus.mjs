// The keyboard alone, against the real service (and its fake cloud): dialogs
// and forms keep the focus while their request runs, so after a failure Enter
// tries again; a dialog holds the focus until it closes; a form, a row or a
// view that goes away hands the focus to the control or heading that follows
// it; a choice group's Home and End choose; errors are given to a screen
// reader to say. A failure is the one answer a test writes itself: the request
// is held on its way to the service, then answered with a service error, and
// the try after it goes to the real service.
import assert from "node:assert/strict";
import { writeFixtures, writeInstalledConfig } from "./fixtures.mjs";
import { chosen, holdKey } from "./keys.mjs";
import { open, signUpInPage, startSignUp } from "./pages.mjs";

// What holds the focus, for a failure's message.
function focusNow(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page's body";
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} "${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 40)}"`;
  });
}

// Waits until the control (a locator, or the element itself where its name
// changes meanwhile) has the focus.
async function focused(control, what, page = control.page?.()) {
  const el = control.elementHandle ? await control.elementHandle() : control;
  try {
    await page.waitForFunction((e) => e === document.activeElement, el, { timeout: 10000 });
  } catch {
    assert.fail(`${what}: the focus is on ${await focusNow(page)}`);
  }
}

// Presses Tab until the control has the focus (at most `most` times).
async function tabTo(page, locator, what, most = 12) {
  const el = await locator.elementHandle();
  for (let i = 0; i < most; i++) {
    if (await el.evaluate((e) => e === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`${what}: Tab never reached it; the focus is on ${await focusNow(page)}`);
}

// Holds the next `method` request to `path` (a path, or a RegExp over the
// path) until the test answers it with a service error (`fail`) or lets the
// service answer (`pass`).
async function holdNext(page, method, path) {
  let arrived;
  const seen = new Promise((r) => (arrived = r));
  let release;
  const answer = new Promise((r) => (release = r));
  let used = false;
  let sent = 0;
  await page.route(
    (url) => (path instanceof RegExp ? path.test(url.pathname) : url.pathname === path),
    async (route) => {
      if (route.request().method() !== method) return route.fallback();
      sent++;
      if (used) return route.fallback();
      used = true;
      arrived();
      const failure = await answer;
      if (failure) await route.fulfill({ status: 500, json: { error: failure } });
      else await route.fallback();
    },
  );
  return { seen, fail: (text) => release(text), pass: () => release(undefined), sent: () => sent };
}

// Waits for the held request, at most 30 s.
async function arrival(held, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(what)), 30000)));
  try {
    await Promise.race([held.seen, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Records what a screen reader is given to say: the text of a live region
// (aria-live, or the role alert, status or log) already in the page whose
// content changes, and the text of an alert as it appears. Installed before
// the page loads.
export async function recordAnnouncements(page) {
  await page.addInitScript(() => {
    const said = (window.__announced = []);
    const live = "[aria-live]:not([aria-live=off]), [role=alert], [role=status], [role=log]";
    const known = new WeakSet();
    const scan = () => document.querySelectorAll(live).forEach((el) => known.add(el));
    const say = (text) => {
      if (text.trim()) said.push(text.trim());
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const region = el?.closest(live);
        if (region && known.has(region)) {
          say(region.textContent);
          continue;
        }
        for (const n of r.addedNodes) {
          if (n.nodeType !== Node.ELEMENT_NODE) continue;
          for (const a of [n, ...n.querySelectorAll("[role=alert]")]) if (a.matches("[role=alert]")) say(a.textContent);
        }
      }
      scan();
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

// Waits until a screen reader has been given the text to say.
export async function announced(page, text, what) {
  try {
    await page.waitForFunction((t) => window.__announced.some((s) => s.includes(t)), text, { timeout: 30000 });
  } catch {
    const said = await page.evaluate(() => window.__announced);
    assert.fail(`${what}: "${text}" was never announced; announced: ${JSON.stringify(said)}`);
  }
}

// How many times a screen reader has been given the text to say so far.
function timesAnnounced(page, text) {
  return page.evaluate((t) => window.__announced.filter((s) => s.includes(t)).length, text);
}

// Waits until the text has been given to say more than `before` times.
async function announcedAgain(page, text, before, what) {
  try {
    await page.waitForFunction(([t, n]) => window.__announced.filter((s) => s.includes(t)).length > n, [text, before], {
      timeout: 15000,
    });
  } catch {
    const said = await page.evaluate(() => window.__announced);
    assert.fail(`${what}: "${text}" was not announced again; announced: ${JSON.stringify(said)}`);
  }
}

// Enter on `control` sends a request that fails: while it runs, the control
// keeps the focus and the button that sent it (`busy`, the control itself
// unless Enter was pressed in a field) is marked busy; after the failure the
// control (or `after`, the field whose text is to be corrected) has the focus,
// and Enter tries again, this time through to the service.
async function failThenEnterAgain(page, locator, method, path, what, options = {}) {
  // The elements themselves: a busy button says what it is doing.
  const control = await locator.elementHandle();
  const after = options.after ? await options.after.elementHandle() : control;
  const busy = options.busy ? await options.busy.elementHandle() : control;
  const held = await holdNext(page, method, path);
  await focused(control, `${what}, before Enter`, page);
  await page.keyboard.press("Enter");
  await arrival(held, `${what}: Enter sent no request`);
  await focused(control, `${what}, while its request runs`, page);
  assert.equal(await busy.getAttribute("aria-busy"), "true", `${what}: the request's button is marked busy`);
  // Enter again meanwhile sends nothing more.
  await page.keyboard.press("Enter");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal(held.sent(), 1, `${what}: Enter while busy sent the request again`);
  held.fail("The service is down for a moment.");
  await page.getByText("The service is down for a moment.", { exact: false }).first().waitFor();
  assert.equal(await busy.getAttribute("aria-busy"), null, `${what}: the request's button is no longer busy`);
  await focused(after, `${what}, after the failure`, page);
  await page.keyboard.press("Enter");
}

const password = "a long enough password";

export const focusSuite = [
  {
    name: "keyboard: dialogs keep the focus while they submit, and Enter after a failure tries again",
    home: writeFixtures,
    async run({ page, base, fixtures }) {
      const id = fixtures.meetings[0].id;

      // The project rename, submitted from its field: the field keeps the
      // focus and the typed name.
      await open(page, base, "#/projects");
      await page.getByRole("button", { name: "Rename project Apollo", exact: true }).focus();
      await page.keyboard.press("Enter");
      const rename = page.getByRole("dialog", { name: "Rename project" });
      const name = rename.getByLabel("New name");
      await focused(name, "the rename dialog opens on its field");
      await name.fill("Apollo Two");
      await failThenEnterAgain(page, name, "POST", "/api/projects/rename", "the project's new name", {
        busy: rename.getByRole("button", { name: "Rename", exact: true }),
      });
      await rename.waitFor({ state: "detached" });
      await page.getByText("Renamed to Apollo Two: 1 meeting moved.").waitFor();
      // The button that opened the dialog went with the old name: the focus
      // goes on to the renamed project's.
      await focused(
        page.getByRole("button", { name: "Rename project Apollo Two", exact: true }),
        "the renamed project's Rename after the rename",
      );

      // The guest list: read, then add, each from its submit button.
      await open(page, base, `#/meetings/${id}`);
      await page.getByRole("button", { name: "Paste guest list" }).focus();
      await page.keyboard.press("Enter");
      const guests = page.getByRole("dialog", { name: "Add guests" });
      await focused(guests.getByLabel("Guest list"), "the guest dialog opens on its field");
      await page.keyboard.type("Lan Nguyễn <lan@example.com>, bao@example.com");
      const read = guests.getByRole("button", { name: "Read list" });
      await tabTo(page, read, "Read list");
      await failThenEnterAgain(page, read, "POST", "/api/guests/parse", "Read list");
      await guests.getByTestId("guest-preview").getByText("lan@example.com").waitFor();
      const add = guests.getByRole("button", { name: "Add 2 guests" });
      await failThenEnterAgain(page, add, "PATCH", `/api/meetings/${id}`, "Add 2 guests");
      await guests.waitFor({ state: "detached" });
      await page.getByRole("list", { name: "Guests" }).getByText("Lan Nguyễn").waitFor();

      // The delete confirmation opens on Cancel; its confirm button keeps the focus.
      await page.getByRole("button", { name: "Delete", exact: true }).focus();
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("alertdialog");
      await focused(confirm.getByRole("button", { name: "Cancel" }), "the delete confirmation opens on Cancel");
      await page.keyboard.press("Tab");
      const remove = confirm.getByRole("button", { name: "Delete meeting" });
      await failThenEnterAgain(page, remove, "DELETE", `/api/meetings/${id}`, "Delete meeting");
      await focused(
        page.getByRole("heading", { name: "Meetings", level: 1 }),
        "the meeting list's heading after the delete",
      );
      assert.equal(
        await page.evaluate(async (m) => (await fetch(`/api/meetings/${m}`)).status, id),
        404,
        "the meeting is gone",
      );
    },
  },
  {
    name: "keyboard: the set-up's finish keeps the focus, and Enter after a failed save finishes",
    home: () => {},
    async run({ page, base }) {
      await open(page, base, "#/meetings");
      const main = page.locator("main");
      await main.getByRole("button", { name: "Continue" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "How do you want to run Parlox?" }).waitFor();
      await main.getByRole("button", { name: "Continue" }).focus();
      await page.keyboard.press("Enter");
      const finish = main.getByRole("button", { name: "Add a key later" });
      await finish.focus();
      await failThenEnterAgain(page, finish, "PUT", "/api/config", "Add a key later");
      await page.getByRole("heading", { name: "Meetings", level: 1 }).waitFor();
      assert.equal((await page.evaluate(async () => (await fetch("/api/config")).json())).setup, "cloud");
    },
  },
  {
    name: "keyboard: choice groups choose on Home and End, and Tab leaves with the choice",
    home: writeInstalledConfig,
    async run({ page, base }) {
      await open(page, base, "#/settings/appearance");
      // The page whole: the language group after the theme's comes with the
      // settings, and one drawn between a Tab and a Shift+Tab would take the
      // focus coming back from past the page's end.
      await page.getByRole("radiogroup", { name: "Language" }).waitFor();
      const theme = page.getByRole("radiogroup", { name: "Theme" });
      const light = theme.getByRole("radio", { name: "Light" });
      const system = theme.getByRole("radio", { name: "System" });
      await system.focus();
      await holdKey(page, "Home", () => chosen(light));
      await focused(light, "Home");
      assert.equal(await page.evaluate(() => window.localStorage.getItem("parlox.theme")), "light");
      // Tab leaves the group from the choice made, and Shift+Tab comes back to it.
      await page.keyboard.press("Tab");
      await page.keyboard.press("Shift+Tab");
      await focused(light, "back into the group after Home");
      await holdKey(page, "End", () => chosen(system));
      await focused(system, "End");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Shift+Tab");
      await focused(system, "back into the group after End");
      assert.equal(await page.evaluate(() => window.localStorage.getItem("parlox.theme")), "system");
    },
  },
  {
    name: "keyboard: cloud sign-up, the recovery code dialog holding the focus, log-out, log-in and sync, each trying again after a failure",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base }) {
      await open(page, base, "#/settings/cloud");
      const section = page.locator('[data-section="cloud"]');
      const email = section.getByLabel("Email");
      await section.getByRole("button", { name: "Create account" }).focus();
      await page.keyboard.press("Enter");
      // The form that takes the place of the button's gets the focus.
      await focused(email, "the sign-up form after Create account");
      await page.keyboard.type("keys@example.com");
      await page.keyboard.press("Tab");
      await page.keyboard.type(password);
      const signUp = section.getByRole("button", { name: "Sign up" });
      await tabTo(page, signUp, "Sign up");
      await failThenEnterAgain(page, signUp, "POST", "/api/cloud/signup", "Sign up");

      // The recovery code dialog opens on its one button and keeps Tab inside.
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      const saved = dialog.getByRole("button", { name: "I’ve saved it" });
      await focused(saved, "the recovery code dialog opens");
      await page.getByTestId("cloud-email").waitFor({ timeout: 60000 });
      for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        assert.equal(
          await page.evaluate(() => !!document.activeElement?.closest("[role=alertdialog]")),
          true,
          `after ${key} the focus left the dialog for ${await focusNow(page)}`,
        );
      }
      await saved.focus();
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      // Signed in: the focus is on the account, and Enter there logs nobody out.
      const account = page.getByTestId("cloud-email").locator("..");
      await focused(account, "the account after the recovery code dialog");
      await page.keyboard.press("Enter");
      const logOut = section.getByRole("button", { name: "Log out" });
      await tabTo(page, logOut, "Log out");
      await failThenEnterAgain(page, logOut, "POST", "/api/cloud/logout", "Log out");

      // Signed out: the log-in form, on its e-mail field.
      await focused(email, "the log-in form after Log out");
      await page.keyboard.type("keys@example.com");
      await page.keyboard.press("Tab");
      await page.keyboard.type(password);
      const logIn = section.getByRole("button", { name: "Log in" });
      await tabTo(page, logIn, "Log in");
      await failThenEnterAgain(page, logIn, "POST", "/api/cloud/login", "Log in");
      await focused(account, "the account after Log in");

      const sync = section.getByRole("button", { name: "Sync now" });
      await tabTo(page, sync, "Sync now");
      await failThenEnterAgain(page, sync, "POST", "/api/cloud/sync", "Sync now");
      await page.getByText(/^Uploaded \d+ meetings? · Downloaded \d+ meetings?/).waitFor({ timeout: 60000 });
      await focused(sync, "Sync now after the sync");
    },
  },
  {
    name: "keyboard: the security forms hand the focus back when they close, and Choose another clears the breached password",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base }) {
      await signUpInPage(page, base, "security@example.com", password);
      const section = page.locator('[data-section="cloud"]');

      // A password change refused as breached: Choose another empties the new
      // password and puts the focus there; the change that follows closes the
      // form and gives the focus back to its button.
      const change = section.getByRole("button", { name: "Change password" });
      await change.focus();
      await page.keyboard.press("Enter");
      await focused(section.getByLabel("Current password"), "the password form opens");
      await page.keyboard.type(password);
      const next = section.getByLabel("New password", { exact: true });
      await page.keyboard.press("Tab");
      await page.keyboard.type("breached but long");
      await page.keyboard.press("Tab");
      await page.keyboard.type("breached but long");
      await page.keyboard.press("Enter");
      await section.getByText("This password has appeared in 3 known data breaches", { exact: false }).waitFor();
      await section.getByRole("button", { name: "Choose another" }).focus();
      await page.keyboard.press("Enter");
      await focused(next, "the new password after Choose another");
      assert.equal(await next.inputValue(), "", "the breached password is gone");
      assert.equal(await section.getByLabel("Type the new password again").inputValue(), "");
      await page.keyboard.type("another long password");
      await page.keyboard.press("Tab");
      await page.keyboard.type("another long password");
      const submit = section.getByRole("button", { name: "Change password" });
      await tabTo(page, submit, "the form's Change password");
      await failThenEnterAgain(page, submit, "POST", "/api/cloud/change-password", "the form's Change password");
      await section.getByText("Password changed.", { exact: false }).waitFor({ timeout: 60000 });
      await focused(change, "Change password after the change");

      // Two-factor on, then off: each form hands the focus back to the row's button.
      const setUp = section.getByRole("button", { name: "Set up", exact: true });
      await tabTo(page, setUp, "Set up");
      await page.keyboard.press("Enter");
      await focused(section.getByLabel("Code from the app"), "the two-factor set-up opens");
      await page.keyboard.type("246810");
      const turnOn = section.getByRole("button", { name: "Turn on" });
      await tabTo(page, turnOn, "Turn on");
      const appCode = section.getByLabel("Code from the app");
      await failThenEnterAgain(page, turnOn, "POST", "/api/cloud/totp/enable", "Turn on", { after: appCode });
      await section.getByText("Two-factor authentication is on.").waitFor({ timeout: 60000 });
      const turnOff = section.getByRole("button", { name: "Turn off" });
      await focused(turnOff, "the row's Turn off after turning on");
      await page.keyboard.press("Enter");
      await focused(section.getByLabel("Authenticator code"), "the turn-off form opens");
      await page.keyboard.type("246810");
      const off = section.locator("form").getByRole("button", { name: "Turn off" });
      await tabTo(page, off, "the form's Turn off");
      const offCode = section.getByLabel("Authenticator code");
      await failThenEnterAgain(page, off, "POST", "/api/cloud/totp/disable", "the form's Turn off", {
        after: offCode,
      });
      await section.getByText("Two-factor authentication is off.").waitFor({ timeout: 60000 });
      await focused(setUp, "the row's Set up after turning off");
    },
  },
  {
    name: "keyboard: the code step's Back, Forgot password? and the recovery form's Back give the focus to the form that follows",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud }) {
      assert.equal((await fetch(`${cloud}/test/require-verification`, { method: "POST" })).status, 200);
      await open(page, base, "#/settings/cloud");
      const section = page.locator('[data-section="cloud"]');
      await section.getByRole("button", { name: "Create account" }).click();
      const email = section.getByLabel("Email");
      await email.fill("step@example.com");
      await section.getByLabel("Password").fill(password);
      await section.getByRole("button", { name: "Sign up" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      const code = section.getByLabel("Code from your email");
      await focused(code, "the code step after the recovery code dialog");
      const stepBack = section.getByRole("button", { name: "Back" });
      await tabTo(page, stepBack, "the code step's Back");
      await page.keyboard.press("Enter");
      await section.getByRole("button", { name: "Log in" }).waitFor();
      await focused(email, "the log-in form after the code step's Back");

      // The log-in form's Forgot password? and the recovery form's Back.
      const forgot = section.getByRole("button", { name: "Forgot password?" });
      await tabTo(page, forgot, "Forgot password?");
      await page.keyboard.press("Enter");
      await section.getByRole("button", { name: "Reset password" }).waitFor();
      await focused(email, "the recovery form after Forgot password?");
      const back = section.getByRole("button", { name: "Back" });
      await tabTo(page, back, "Back");
      await page.keyboard.press("Enter");
      await section.getByRole("button", { name: "Log in" }).waitFor();
      await focused(email, "the log-in form after Back");
    },
  },
  {
    name: "keyboard: a meeting opened from the list, ended, or left for the list puts the focus on the heading of the view that follows",
    home: writeFixtures,
    async run({ page, base, fixtures }) {
      await open(page, base, "#/meetings");
      const started = await page.evaluate(async () => {
        const res = await fetch("/api/meetings", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ title: "Stand-up" }),
        });
        return res.json();
      });
      await page.reload();
      const list = page.getByTestId("meeting-list");
      const heading = page.getByTestId("meeting-title");

      // The running meeting: its live view.
      await list.getByRole("button", { name: "Stand-up", exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "End meeting", exact: true }).waitFor();
      await focused(heading, "the live view's heading after Enter on the running meeting");
      assert.equal(await heading.innerText(), "Stand-up");

      // Ended from the keyboard: its page.
      await tabTo(page, page.getByRole("button", { name: "End meeting", exact: true }), "End meeting");
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("alertdialog");
      await focused(confirm.getByRole("button", { name: "Cancel" }), "the end confirmation opens on Cancel");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.getByRole("tab", { name: "Overview" }).waitFor({ timeout: 30000 });
      await focused(heading, "the meeting's heading after End meeting");
      assert.equal(await heading.innerText(), "Stand-up");
      assert.ok((await page.evaluate(async (id) => (await fetch(`/api/meetings/${id}`)).json(), started.id)).ended_at);

      // Back to the list, and another meeting opened from it.
      await page.getByRole("button", { name: "Back to meetings" }).focus();
      await page.keyboard.press("Enter");
      await focused(page.getByRole("heading", { name: "Meetings", level: 1 }), "the list's heading after Back");
      const other = fixtures.meetings[1];
      await list.getByRole("button", { name: other.title, exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("tab", { name: "Overview" }).waitFor();
      await focused(heading, "the meeting's heading after Enter on an ended meeting");
      assert.equal(await heading.innerText(), other.title);
    },
  },
  {
    name: "keyboard: the project picker and Export → Copy as text give the focus back to their buttons, saved or failed, and are busy meanwhile",
    home: writeFixtures,
    async run({ page, context, base, fixtures }) {
      const id = fixtures.meetings[1].id;
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
      await open(page, base, `#/meetings/${id}`);
      // The meeting's own view, as it stays: a picker opened in a view still
      // being replaced would go with it, and the Enter with it.
      await page.getByRole("tab", { name: "Overview" }).waitFor({ timeout: 30000 });
      const picker = page.getByRole("button", { name: "Project", exact: true });
      const trigger = await picker.elementHandle();

      // A project chosen by keyboard: the save fails, then goes through.
      for (const outcome of ["fail", "pass"]) {
        await trigger.focus();
        await page.keyboard.press("Enter");
        const combobox = page.getByRole("combobox", { name: "Find or create a project" });
        await focused(combobox, `the picker opens (${outcome})`);
        await page.keyboard.type("Zeus");
        // The Enter takes the entry the list shows chosen: it waits for the
        // list to show the typed name so.
        await page.getByRole("option", { selected: true }).filter({ hasText: "Zeus" }).waitFor({ timeout: 30000 });
        await focused(combobox, `the picker keeps the focus while a name is typed (${outcome})`);
        const held = await holdNext(page, "PATCH", `/api/meetings/${id}`);
        await page.keyboard.press("Enter");
        await arrival(held, "choosing a project sent no request");
        await focused(trigger, `the picker's button while the choice is saved (${outcome})`, page);
        assert.equal(await trigger.getAttribute("aria-busy"), "true", "the picker's button is busy meanwhile");
        if (outcome === "fail") {
          held.fail("The service is down for a moment.");
          await page.getByText("Couldn’t save the change: The service is down for a moment.").waitFor();
        } else {
          held.pass();
          await page.getByText("Moved to Zeus.").waitFor();
        }
        assert.equal(await trigger.getAttribute("aria-busy"), null, "the picker's button is no longer busy");
        await focused(trigger, `the picker's button after the save (${outcome})`, page);
      }
      await page.unrouteAll({ behavior: "wait" });

      // Export → Copy as text: the export fails, then is copied.
      const exportButton = await page.getByRole("button", { name: "Export" }).elementHandle();
      for (const outcome of ["fail", "pass"]) {
        await exportButton.focus();
        await page.keyboard.press("Enter");
        await focused(page.getByRole("menuitem", { name: "Copy as text" }), `the export menu opens (${outcome})`);
        const held = await holdNext(page, "GET", `/api/meetings/${id}/export`);
        await page.keyboard.press("Enter");
        await arrival(held, "Copy as text sent no request");
        await focused(exportButton, `Export while it copies (${outcome})`, page);
        assert.equal(await exportButton.getAttribute("aria-busy"), "true", "Export is busy meanwhile");
        // Enter meanwhile opens no menu.
        await page.keyboard.press("Enter");
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
        assert.equal(await page.getByRole("menu").count(), 0, "the export menu opened while busy");
        if (outcome === "fail") {
          held.fail("The service is down for a moment.");
          await page.getByText("Couldn’t export the meeting:", { exact: false }).waitFor();
        } else {
          held.pass();
          await page.getByText("Copied to the clipboard.").waitFor();
          const copied = await page.evaluate(() => navigator.clipboard.readText());
          assert.ok(copied.includes(fixtures.meetings[1].title), copied.slice(0, 200));
        }
        assert.equal(await exportButton.getAttribute("aria-busy"), null, "Export is no longer busy");
        await focused(exportButton, `Export after the copy (${outcome})`, page);
      }
    },
  },
  {
    name: "keyboard: a device signed out gives the focus to the next row, a failed one keeps it, and Sign out all other devices keeps it on its button",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, startService }) {
      const email = "devices@example.com";
      await signUpInPage(page, base, email, password);
      // Three other computers signed in to the same account.
      for (let i = 0; i < 3; i++) {
        const other = await startService(writeInstalledConfig);
        const call = (path, method, body) =>
          fetch(`${other.base}${path}`, {
            method,
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(body),
          });
        assert.equal((await call("/api/cloud/server", "PUT", { api_base_url: cloud })).status, 200);
        const login = await call("/api/cloud/login", "POST", { email, password });
        assert.equal(login.status, 200, await login.text());
      }
      await page.reload();
      const rows = page.getByRole("list", { name: "Devices" }).getByRole("listitem");
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Devices"] > li').length === 4);
      const buttonOf = (i) => rows.nth(i).getByRole("button").elementHandle();

      // The second row: a failure keeps the focus on its button, and Enter
      // again signs it out; the focus goes on to the row that follows.
      let row = await buttonOf(1);
      let next = await buttonOf(2);
      await row.focus();
      await failThenEnterAgain(
        page,
        rows.nth(1).getByRole("button"),
        "DELETE",
        /^\/api\/cloud\/sessions\/[^/]+$/,
        "a device's Sign out",
      );
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Devices"] > li').length === 3);
      await focused(next, "the next row's Sign out after a device was signed out", page);

      // The last row: the focus goes to the row before it.
      row = await buttonOf(2);
      const before = await buttonOf(1);
      await row.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelectorAll('[aria-label="Devices"] > li').length === 2);
      await focused(before, "the row before's Sign out after the last row was signed out", page);

      // Sign out all other devices: the confirmation gives the focus back to its button.
      const others = page.getByRole("button", { name: "Sign out all other devices" });
      await tabTo(page, others, "Sign out all other devices");
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("alertdialog", { name: "Sign out all other devices?" });
      await focused(confirm.getByRole("button", { name: "Cancel" }), "the confirmation opens on Cancel");
      await page.keyboard.press("Tab");
      await failThenEnterAgain(
        page,
        confirm.getByRole("button", { name: "Sign out others" }),
        "POST",
        "/api/cloud/sessions/revoke-others",
        "Sign out others",
      );
      await page.getByText("Signed out 1 other device.").waitFor({ timeout: 60000 });
      await confirm.waitFor({ state: "detached" });
      await focused(others, "Sign out all other devices after signing them out");
      assert.equal(await others.getAttribute("aria-disabled"), "true", "no other device is left to sign out");
      assert.equal(await rows.count(), 1);
    },
  },
  {
    name: "screen reader: the cloud forms' errors under their fields are announced as the others are",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud }) {
      const email = "heard@example.com";
      assert.equal((await fetch(`${cloud}/test/require-verification`, { method: "POST" })).status, 200);
      await recordAnnouncements(page);
      const { section, dialog } = await startSignUp(page, base, email, password);
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();

      // The e-mailed code, wrong.
      const code = section.getByLabel("Code from your email");
      await code.fill("000000");
      await code.press("Enter");
      await announced(page, "That code isn’t right. Check it, then try again.", "a wrong code");
      const codes = await (await fetch(`${cloud}/test/codes?email=${encodeURIComponent(email)}`)).json();
      await code.fill(codes.at(-1));
      await code.press("Enter");
      await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
      await section.getByRole("button", { name: "Log out" }).click();

      // A wrong password.
      await section.getByLabel("Email").fill(email);
      await section.getByLabel("Password").fill("not the password at all");
      await section.getByRole("button", { name: "Log in" }).click();
      await announced(page, "Wrong email or password.", "a log-in with a wrong password");

      // An account that exists already.
      await section.getByRole("button", { name: "Create account" }).click();
      await section.getByLabel("Password").fill(password);
      await section.getByRole("button", { name: "Sign up" }).click();
      await announced(page, "An account with this email already exists.", "a sign-up with a taken e-mail");
    },
  },
  {
    name: "screen reader: every wrong code is announced and its text selected for the next, in the e-mailed code step and the two-factor set-up",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud }) {
      await recordAnnouncements(page);
      const section = page.locator('[data-section="cloud"]');
      const cases = [
        {
          what: "the two-factor set-up's code",
          path: "/api/cloud/totp/enable",
          text: "That code isn’t right. Check it, then try again.",
          async open() {
            await signUpInPage(page, base, "twice-totp@example.com", password);
            await section.getByRole("button", { name: "Set up", exact: true }).click();
            return section.getByLabel("Code from the app");
          },
        },
        {
          what: "the e-mailed code of a sign-up",
          path: "/api/cloud/login",
          text: "That code isn’t right. Check it, then try again.",
          async open() {
            await section.getByRole("button", { name: "Log out" }).click();
            assert.equal((await fetch(`${cloud}/test/require-verification`, { method: "POST" })).status, 200);
            const { dialog } = await startSignUp(page, base, "twice-email@example.com", password);
            await dialog.getByRole("button", { name: "I’ve saved it" }).click();
            return section.getByLabel("Code from your email");
          },
        },
      ];
      for (const c of cases) {
        const field = await c.open();
        // Two wrong codes typed, then the last one sent again as it stands.
        for (const [i, wrong] of ["000000", "111111", null].entries()) {
          const what = `${c.what}, wrong code ${i + 1}`;
          const before = await timesAnnounced(page, c.text);
          const answered = page.waitForResponse((r) => new URL(r.url()).pathname === c.path);
          if (wrong !== null) await field.fill(wrong);
          await field.press("Enter");
          await answered;
          await announcedAgain(page, c.text, before, what);
          // The refused code is selected, so the next one typed replaces it.
          const el = await field.elementHandle();
          await page
            .waitForFunction(
              (e) => e === document.activeElement && e.selectionStart === 0 && e.selectionEnd === e.value.length,
              el,
              { timeout: 10000 },
            )
            .catch(async () =>
              assert.fail(
                `${what}: the field is not selected (${JSON.stringify(
                  await el.evaluate((e) => [e === document.activeElement, e.selectionStart, e.selectionEnd, e.value]),
                )})`,
              ),
            );
        }
      }
    },
  },
  {
    name: "screen reader: Export's outcome is announced, copied or failed",
    home: writeFixtures,
    async run({ page, context, base, fixtures }) {
      const id = fixtures.meetings[1].id;
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
      await recordAnnouncements(page);
      await open(page, base, `#/meetings/${id}`);
      const copy = async () => {
        await page.getByRole("button", { name: "Export" }).click();
        await page.getByRole("menuitem", { name: "Copy as text" }).click();
      };
      await copy();
      await announced(page, "Copied to the clipboard.", "a copied export");

      const held = await holdNext(page, "GET", `/api/meetings/${id}/export`);
      await copy();
      await arrival(held, "Copy as text sent no request");
      held.fail("The service is down for a moment.");
      await announced(page, "Couldn’t export the meeting: The service is down for a moment.", "a failed export");
    },
  },
  {
    name: "screen reader: a project renamed from its own meeting list says so there, and the list follows the new name",
    home: writeFixtures,
    async run({ page, base }) {
      await recordAnnouncements(page);
      await open(page, base, "#/meetings?project=Apollo");
      await page.getByRole("heading", { name: "Apollo", level: 1 }).waitFor();
      await page.getByRole("button", { name: "Rename project", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Rename project" });
      await dialog.getByLabel("New name").fill("Apollo Two");
      await dialog.getByRole("button", { name: "Rename", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      await page.getByRole("heading", { name: "Apollo Two", level: 1 }).waitFor();
      assert.equal(new URL(page.url()).hash, "#/meetings?project=Apollo%20Two");
      await page.getByText("Renamed to Apollo Two: 1 meeting moved.").waitFor({ timeout: 10000 });
      await announced(page, "Renamed to Apollo Two: 1 meeting moved.", "the rename");
      // The list of the new name is a new list: its rows come with its answer.
      const rows = page.getByTestId("meeting-list").getByRole("listitem");
      await rows.first().waitFor();
      assert.equal(await rows.count(), 1);
    },
  },
];
