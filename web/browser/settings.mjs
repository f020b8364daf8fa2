// The settings view and the first-run set-up in a real browser against the
// real service, each test that changes settings in an installation of its
// own. Only what the service cannot give here is answered in the page: a key
// check by a provider outside this machine, and this machine's memory, disk
// and self-hosting verdict (see fake-routes.mjs); Ollama is a loopback
// stand-in (fake-services.mjs).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { answerKeyCheck, editServedAnswer, fakeUnservedRoutes, injectFakeBridge } from "./fake-routes.mjs";
import { startOllama } from "./fake-services.mjs";
import { writeInstalledConfig } from "./fixtures.mjs";
import { chosen, holdKey } from "./keys.mjs";
import { api, endedMeeting, open, signUpInPage, startSignUp } from "./pages.mjs";

// The settings as the service holds them.
// The signed-in password reset: Forgot password? in the security section, the
// recovery code and a new password typed twice, then Reset password.
async function resetPassword(page, recoveryCode) {
  await page.getByRole("button", { name: "Forgot password?" }).click();
  await page.getByLabel("Recovery code").fill(recoveryCode);
  await page.getByLabel("New password", { exact: true }).fill("another password");
  await page.getByLabel("Type the new password again").fill("another password");
  await page.getByRole("button", { name: "Reset password" }).click();
}

async function settings(page) {
  return page.evaluate(async () => (await fetch("/api/config")).json());
}

async function putSettings(page, body) {
  const status = await page.evaluate(
    async (b) =>
      (await fetch("/api/config", { method: "PUT", headers: { "Content-Type": "application/json" }, body: b })).status,
    JSON.stringify(body),
  );
  assert.equal(status, 200);
}

const sections = ["setup", "recording", "transcription", "translation", "summaries", "cloud", "mcp", "appearance"];

function screenshotsIn(locale, lang) {
  return {
    name: `every settings section and first-run step renders in ${lang}`,
    locale,
    async run({ page, base, shot }) {
      await fakeUnservedRoutes(page, (s) => {
        s.settings.setup = "custom";
        s.settings.translate.provider = "ollama";
      });
      for (const section of sections) {
        await open(page, base, `#/settings/${section}`);
        await page.waitForSelector(`[data-section="${section}"] h2`);
        await page.waitForLoadState("networkidle");
        await shot(`settings-${section}-${lang}`);
        // Nothing runs off the side at a narrow width either.
        await page.setViewportSize({ width: 600, height: 900 });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 1, `${section} is ${overflow}px too wide at 600px`);
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    },
  };
}

export const settingsSuite = [
  {
    name: "MCP on and off, HTTP with a port and a new token, all kept after a reload",
    async run({ page, base, shot }) {
      await open(page, base, "#/settings/mcp");
      const enabled = page.getByRole("switch", { name: "Turn on MCP" });
      await enabled.waitFor();
      if ((await enabled.getAttribute("aria-checked")) !== "true") await enabled.click();
      await page.waitForFunction(() => document.querySelector("#mcp-writes")?.hasAttribute("disabled") === false);
      await page.getByRole("button", { name: "Connect over HTTP (advanced)" }).click();
      const port = 40000 + Math.floor(Math.random() * 20000);
      const portField = page.getByRole("textbox", { name: "Port" });
      await portField.fill("80");
      await portField.press("Enter");
      await page.getByText("Use a port from 1024 to 65535.").waitFor();
      await portField.fill(String(port));
      await portField.press("Enter");
      await page.getByRole("switch", { name: "HTTP endpoint" }).click();
      await page.getByRole("button", { name: "New token" }).click();
      const before = await page.locator("#mcp-token").inputValue();
      await page.getByRole("button", { name: "Make new token" }).click();
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
      const token = await page.locator("#mcp-token").inputValue();
      assert.notEqual(token, before);
      assert.equal(await page.locator("#mcp-token").getAttribute("type"), "password");
      await shot("settings-mcp-http-en");
      await page.reload();
      await page.getByRole("switch", { name: "Turn on MCP" }).waitFor();
      assert.equal(await page.getByRole("switch", { name: "Turn on MCP" }).getAttribute("aria-checked"), "true");
      assert.equal(await page.getByRole("switch", { name: "HTTP endpoint" }).getAttribute("aria-checked"), "true");
      assert.equal(await page.getByRole("textbox", { name: "Port" }).inputValue(), String(port));
      assert.equal(await page.locator("#mcp-token").inputValue(), token);
      await page.getByRole("switch", { name: "Turn on MCP" }).click();
      await page.waitForFunction(() => document.querySelector("#mcp-writes")?.hasAttribute("disabled") === true);
      await page.reload();
      await page.getByRole("switch", { name: "Turn on MCP" }).waitFor();
      assert.equal(await page.getByRole("switch", { name: "Turn on MCP" }).getAttribute("aria-checked"), "false");
    },
  },
  {
    name: "the shortcuts section in a plain browser lands on Setup",
    async run({ page, base }) {
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await open(page, base, "#/settings/shortcuts");
      await page.waitForFunction(() => window.location.hash === "#/settings/setup");
      assert.equal(await page.getByRole("button", { name: "Shortcuts" }).count(), 0);
    },
  },
  {
    name: "set-up cards, a key added and checked, an address refused, each change kept after a reload",
    home: writeInstalledConfig,
    async run({ page, base, home, shot }) {
      await answerKeyCheck(page, "deepgram", ["dg-good"]);
      await open(page, base, "#/settings/setup");
      await page.locator("#setup-transcription-deepgram").click();
      await page.getByText("Add your Deepgram API key.").waitFor();
      await page.reload();
      await page.getByText("Add your Deepgram API key.").waitFor();
      await page.getByRole("button", { name: "Add key" }).click();
      await page.waitForFunction(() => window.location.hash === "#/settings/transcription");
      await page.getByRole("button", { name: "Add key" }).first().click();
      await page.keyboard.type("dg-good");
      await page.getByRole("button", { name: "Check key" }).click();
      await page.getByText("The key works.").waitFor();
      await page.getByRole("button", { name: "Save key" }).click();
      await page.getByRole("button", { name: "Replace key" }).waitFor();
      assert.equal((await settings(page)).deepgram_api_key_set, true);
      assert.ok(readFileSync(join(home, "config.yaml"), "utf8").includes("dg-good"), "the key is in the settings file");
      assert.ok(!(await page.content()).includes("dg-good"));
      await page.getByRole("button", { name: "Server addresses" }).click();
      const whisper = page.getByRole("textbox", { name: "Whisper server address" });
      await whisper.fill("ftp://10.0.0.5:8080");
      await whisper.blur();
      await page.getByText(/starts with http:\/\/ or https:\/\//).waitFor();
      await shot("settings-transcription-key-en");
      await page.reload();
      await page.getByRole("button", { name: "Replace key" }).waitFor();
      assert.equal((await settings(page)).whisper_url, "http://127.0.0.1:8080");
    },
  },
  {
    name: "an Ollama summary model downloads with streamed progress",
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await editServedAnswer(page, "/api/summary/status", (s) => {
        s.system = { total_ram_gb: 16, free_disk_gb: 200 };
      });
      const ollama = await startOllama();
      try {
        await open(page, base, "#/meetings");
        await putSettings(page, { setup: "selfhost", translate: { host: ollama.url } });
        await open(page, base, "#/settings/summaries");
        await page.getByText("Recommended for this computer").waitFor();
        await page.getByRole("button", { name: "Download" }).click();
        await page
          .getByText("Summaries are ready.", { exact: false })
          .or(page.getByText("Done").nth(1))
          .first()
          .waitFor();
        await page.getByRole("button", { name: "Download" }).waitFor({ state: "detached" });
        assert.deepEqual(ollama.pulled, ["qwen3.5:9b"]);
        await shot("settings-summaries-ready-en");
      } finally {
        await ollama.close();
      }
    },
  },
  {
    name: "first run by the cloud way ends on the meeting list",
    home: () => {},
    async run({ page, base, shot }) {
      await open(page, base, "#/meetings");
      await page.getByRole("heading", { name: "Welcome to Parlox" }).waitFor();
      await shot("first-run-1-en");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("heading", { name: "How do you want to run Parlox?" }).waitFor();
      await shot("first-run-2-en");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.locator("#ob-engine-deepgram").click();
      await shot("first-run-3-cloud-en");
      await page.getByRole("button", { name: "Add a key later" }).click();
      await page.getByRole("heading", { name: "Meetings" }).waitFor();
      const saved = await settings(page);
      assert.equal(saved.setup, "cloud");
      assert.equal(saved.engine, "deepgram");
    },
  },
  {
    name: "first run: the languages chosen in set-up are in the start form at once",
    home: () => {},
    async run({ page, base }) {
      await open(page, base, "#/meetings");
      await page.getByRole("heading", { name: "Welcome to Parlox" }).waitFor();
      await page.locator("#ob-meeting-lang").selectOption("vi");
      await page.getByRole("radio", { name: "Yes" }).click();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("heading", { name: "How do you want to run Parlox?" }).waitFor();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("button", { name: "Add a key later" }).click();
      await page.getByRole("heading", { name: "Meetings" }).waitFor();
      // No reload in between: the form reads what set-up stored.
      await page.locator("aside").getByRole("button", { name: "Start meeting" }).click();
      const form = page.getByRole("dialog", { name: "Start meeting" });
      await form.getByText("Vietnamese → English", { exact: false }).waitFor();
    },
  },
  {
    name: "first run: the arrow keys move through the set-up cards",
    home: () => {},
    async run({ page, base }) {
      await open(page, base, "#/meetings");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("heading", { name: "How do you want to run Parlox?" }).waitFor();
      await page.locator("#setup-choice-cloud").focus();
      for (const want of ["selfhost", "custom", "cloud"]) {
        // The group moves the focus, then the card under it is chosen.
        await holdKey(page, "ArrowDown", () => chosen(page.locator(`#setup-choice-${want}`)));
        assert.equal(await page.evaluate(() => document.activeElement?.id), `setup-choice-${want}`);
      }
    },
  },
  {
    name: "choice groups: the arrow keys make the choice they move to, and Tab leaves with it",
    home: writeInstalledConfig,
    async run({ page, base }) {
      await open(page, base, "#/settings/appearance");
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      const theme = page.getByRole("radiogroup", { name: "Theme" });
      await theme.getByRole("radio", { name: "System" }).focus();
      await holdKey(page, "ArrowLeft", () => chosen(theme.getByRole("radio", { name: "Dark" })));
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      assert.equal(await focused(), "Dark");
      // Tab leaves the group from the new choice.
      await page.keyboard.press("Tab");
      const language = page.getByRole("radiogroup", { name: "Language" });
      assert.equal(
        await language.getByRole("radio", { name: "System" }).evaluate((r) => r === document.activeElement),
        true,
      );
      await holdKey(page, "ArrowRight", () => chosen(language.getByRole("radio", { name: "English" })));
      await holdKey(page, "ArrowRight", () => chosen(page.getByRole("radio", { name: "Tiếng Việt" })));
      // The page speaks the new language and the focus stayed on the choice.
      await page.getByRole("radiogroup", { name: "Ngôn ngữ" }).waitFor();
      assert.equal(await focused(), "Tiếng Việt");
      await page.waitForFunction(() =>
        fetch("/api/config")
          .then((r) => r.json())
          .then((s) => s.ui_language === "vi"),
      );
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(), "Tối");
      assert.equal(await page.evaluate(() => window.localStorage.getItem("parlox.theme")), "dark");
    },
  },
  {
    name: "first run: the arrow keys answer “Translate meetings?”, and Tab goes on to the language to translate into",
    home: () => {},
    async run({ page, base }) {
      await open(page, base, "#/meetings");
      const translate = page.getByRole("radiogroup", { name: "Translate meetings?" });
      await translate.getByRole("radio", { name: "No" }).focus();
      await holdKey(page, "ArrowRight", () => chosen(translate.getByRole("radio", { name: "Yes" })));
      await page.keyboard.press("Tab");
      await page.waitForFunction(() => document.activeElement?.id === "ob-translate-to");
      await page.keyboard.press("Shift+Tab");
      await holdKey(page, "ArrowLeft", () => chosen(translate.getByRole("radio", { name: "No" })));
      await page.locator("#ob-translate-to").waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "No");
    },
  },
  {
    name: "first run self-hosted and custom, in Vietnamese",
    locale: "vi-VN",
    home: () => {},
    async run({ page, base, shot }) {
      await editServedAnswer(page, "/api/system", (m) => (m.selfhost = "slow"));
      await open(page, base, "#/meetings");
      await page.getByRole("heading", { name: "Chào mừng bạn đến với Parlox" }).waitFor();
      await shot("first-run-1-vi");
      const button = (name) => page.locator("main").getByRole("button", { name, exact: true });
      await button("Tiếp tục").click();
      await page.locator("#setup-choice-selfhost").click();
      await shot("first-run-2-vi");
      await button("Tiếp tục").click();
      await page.locator("dl").waitFor();
      await shot("first-run-3-selfhost-vi");
      // The machine is slow: the main button asks to go on anyway.
      await button("Vẫn dùng Tự lưu trữ").waitFor();
      await button("Quay lại").click();
      await page.locator("#setup-choice-custom").click();
      await button("Tiếp tục").click();
      await page.locator("#setup-summaries-openai").click();
      await shot("first-run-3-custom-vi");
      await button("Hoàn tất").click();
      // The first run shows at "#/meetings" already, and its button reads "saving" while
      // the set-up is saved: the set-up is saved once the meeting list has taken its place.
      await page.getByRole("heading", { name: "Cuộc họp", exact: true }).waitFor();
      assert.equal(await page.evaluate(() => window.location.hash), "#/meetings");
      const saved = await settings(page);
      assert.equal(saved.setup, "custom");
      assert.equal(saved.summary.provider, "openai");
    },
  },
  screenshotsIn("en-US", "en"),
  screenshotsIn("vi-VN", "vi"),
  {
    name: "the appearance section in the dark theme",
    colorScheme: "dark",
    async run({ page, base, shot }) {
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await open(page, base, "#/settings/appearance");
      await page.getByRole("radio", { name: "Tiếng Việt" }).waitFor();
      await shot("settings-appearance-dark-en");
    },
  },
  {
    name: "cloud sign-up with the recovery code, a sync, two-factor set-up, then a log-in with the authenticator code",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await open(page, base, "#/settings/cloud");
      const password = "a long enough password";
      await page.getByRole("button", { name: "Create account" }).click();
      await page.getByLabel("Email").fill("  ana@example.com ");
      await page.getByLabel("Password").fill(password);
      await shot("settings-cloud-signup-en");
      await page.getByRole("button", { name: "Sign up" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      const code = await dialog.getByTestId("recovery-code").innerText();
      assert.match(code, /^[A-Z2-9]{5}(-[A-Z2-9]{5}){4}$/);
      await shot("settings-cloud-recovery-code-en");
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      await page.getByTestId("cloud-email").getByText("ana@example.com").waitFor();

      await page.getByRole("button", { name: "Sync now" }).click();
      await page.getByText(/^Uploaded \d+ meetings? · Downloaded \d+ meetings?/).waitFor({ timeout: 60000 });

      await page.getByRole("button", { name: "Set up" }).click();
      const qr = page.locator("svg:has(title)");
      await qr.waitFor();
      assert.equal(await qr.locator("title").textContent(), "QR code for your authenticator app");
      await shot("settings-cloud-two-factor-en");
      await page.getByLabel("Code from the app").fill("246810");
      await page.getByRole("button", { name: "Turn on" }).click();
      await page.getByText("Two-factor authentication is on.").waitFor();

      // Kept after a reload; no secret in the address or the page's storage.
      await page.reload();
      await page.getByText("Logging in on a new device needs a code from your authenticator app.").waitFor();
      const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + location.href);
      for (const secret of [password, code]) assert.ok(!kept.includes(secret), "a secret was kept by the page");

      await page.getByRole("button", { name: "Log out" }).click();
      await page.getByLabel("Email").fill("ana@example.com");
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: "Log in" }).click();
      const totp = page.getByLabel("Authenticator code");
      await totp.waitFor({ timeout: 60000 });
      await shot("settings-cloud-code-step-en");
      await totp.fill("246 810");
      await page.keyboard.press("Enter");
      await page.getByTestId("cloud-email").waitFor({ timeout: 60000 });
    },
  },
  {
    name: "cloud sign-up with a breached password used anyway, the e-mailed code after the recovery code, then a recovery with the code typed loosely",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, shot }) {
      const verify = await fetch(`${cloud}/test/require-verification`, { method: "POST" });
      assert.equal(verify.status, 200);
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await open(page, base, "#/settings/cloud");
      const email = "code@example.com";
      await page.getByRole("button", { name: "Create account" }).click();
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill("breached but long");
      await page.getByRole("button", { name: "Sign up" }).click();
      await page.getByText("This password has appeared in 3 known data breaches", { exact: false }).waitFor();
      await shot("settings-cloud-breached-en");
      await page.getByRole("button", { name: "Use it anyway" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      const recoveryCode = await dialog.getByTestId("recovery-code").innerText();
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      // The code step takes the focus once the dialog is gone.
      const codeField = page.getByLabel("Code from your email");
      await page.waitForFunction(() => document.activeElement?.id === "cloud-code");
      assert.equal(await page.getByRole("button", { name: /^Send a new code in \d+ s$/ }).isDisabled(), true);
      await shot("settings-cloud-email-code-en");
      const codes = await (await fetch(`${cloud}/test/codes?email=${encodeURIComponent(email)}`)).json();
      assert.ok(codes.length > 0, "no code was e-mailed");
      await codeField.fill(codes.at(-1));
      await page.getByRole("button", { name: "Verify" }).click();
      await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });

      // Recovery with the code in lower case, blanks for dashes; the new password as typed.
      await page.getByRole("button", { name: "Log out" }).click();
      await page.getByRole("button", { name: "Forgot password?" }).click();
      await page.getByLabel("Email").fill(` ${email}`);
      await page.getByLabel("Recovery code").fill(` ${recoveryCode.toLowerCase().replaceAll("-", " ")} `);
      await page.getByLabel("New password").fill(" another password ");
      await shot("settings-cloud-recover-en");
      await page.getByRole("button", { name: "Reset password" }).click();
      await dialog.waitFor({ timeout: 60000 });
      assert.notEqual(await dialog.getByTestId("recovery-code").innerText(), recoveryCode);
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      // The recovery signs this computer in; the new password works as typed.
      await page.getByTestId("cloud-email").waitFor({ timeout: 60000 });
      await page.getByRole("button", { name: "Log out" }).click();
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill(" another password ");
      await page.getByRole("button", { name: "Log in" }).click();
      await page.getByTestId("cloud-email").waitFor({ timeout: 60000 });
    },
  },
  {
    name: "cloud sync names a meeting it left out, a blob larger than a blob may be, with the reason",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, shot }) {
      const email = "big@example.com";
      await signUpInPage(page, base, email);

      // Another computer's meeting, one byte larger than a blob may be.
      const put = await fetch(`${cloud}/test/oversized-blob?email=${encodeURIComponent(email)}&id=m-big`, {
        method: "POST",
      });
      assert.equal(put.status, 200);
      const { size } = await put.json();
      await page.getByRole("button", { name: "Sync now" }).click();
      await page.getByText("Uploaded 0 meetings · Downloaded 0 meetings · 1 not synced").waitFor({ timeout: 60000 });
      await page.getByText("These meetings were not synced:").waitFor();
      const rows = page.getByTestId("sync-failed").getByRole("listitem");
      assert.equal(await rows.count(), 1);
      const row = await rows.first().innerText();
      assert.ok(row.startsWith("m-big: ") && row.includes(` ${size} bytes`), row);
      await shot("settings-cloud-sync-failed-en");
    },
  },
  {
    name: "cloud sync names a meeting whose download fails, with the reason, takes the meetings listed after it, and takes it once the cloud gives it",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, shot }) {
      const email = "download@example.com";
      await signUpInPage(page, base, email);
      const ids = [];
      for (const title of ["Kept in the cloud", "Also kept in the cloud"]) ids.push(await endedMeeting(page, title));
      ids.sort(); // the order the cloud lists them in
      const here = async () => ((await api(page, "GET", "/api/meetings")) ?? []).map((m) => m.id).sort();
      const sync = page.getByRole("button", { name: "Sync now" });
      await sync.click();
      await page.getByText("Uploaded 2 meetings · Downloaded 0 meetings", { exact: true }).waitFor({ timeout: 60000 });
      // Gone from this computer, they come back with the next sync; the
      // download of the one listed first fails every time.
      for (const id of ids) await api(page, "DELETE", `/api/meetings/${id}`);
      const failing = await fetch(`${cloud}/test/failing-downloads?id=${ids[0]}`, { method: "POST" });
      assert.equal(failing.status, 200);
      await sync.click();
      await page.getByText("Uploaded 0 meetings · Downloaded 1 meeting · 1 not synced").waitFor({ timeout: 60000 });
      const rows = page.getByTestId("sync-failed").getByRole("listitem");
      assert.equal(await rows.count(), 1);
      const row = await rows.first().innerText();
      assert.ok(row.startsWith(`${ids[0]}: fetch meeting ${ids[0]}: cloudsync: unexpected status 500`), row);
      assert.deepEqual(await here(), [ids[1]]);
      await shot("settings-cloud-sync-download-failed-en");

      assert.equal((await fetch(`${cloud}/test/failing-downloads`, { method: "POST" })).status, 200);
      await sync.click();
      await page.getByText("Uploaded 0 meetings · Downloaded 1 meeting", { exact: true }).waitFor({ timeout: 60000 });
      assert.equal(await page.getByTestId("sync-failed").count(), 0);
      assert.deepEqual(await here(), ids);
    },
  },
  {
    name: "a cloud sign-up whose answer is lost shows the recovery code, and the account's first log-in shows it again",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, shot }) {
      const email = "lost@example.com";
      const password = "a long enough password";
      assert.equal((await fetch(`${cloud}/test/drop-signup-answer`, { method: "POST" })).status, 200);
      const { section, dialog } = await startSignUp(page, base, email, password);
      const code = await dialog.getByTestId("recovery-code").innerText();
      assert.match(code, /^[A-Z2-9]{5}(-[A-Z2-9]{5}){4}$/);
      await dialog.getByText("Parlox Cloud didn’t confirm your sign-up", { exact: false }).waitFor();
      await shot("settings-cloud-signup-unconfirmed-en");
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      await dialog.waitFor({ state: "detached" });
      // The log-in form holds what was typed; logging in finishes it and shows the same code.
      assert.equal(await section.getByLabel("Email").inputValue(), email);
      await section.getByRole("button", { name: "Log in" }).click();
      await dialog.waitFor({ timeout: 60000 });
      assert.equal(await dialog.getByTestId("recovery-code").innerText(), code);
      await dialog.getByText("the first time Parlox can show you its recovery code", { exact: false }).waitFor();
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
      // Shown once at a log-in: the next one shows nothing.
      await page.getByRole("button", { name: "Log out" }).click();
      await section.getByLabel("Email").fill(email);
      await section.getByLabel("Password").fill(password);
      await section.getByRole("button", { name: "Log in" }).click();
      await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
      assert.equal(await dialog.count(), 0);
    },
  },
  {
    name: "an account that needs an e-mailed code, by keyboard: a wrong code keeps the code step, a log-in opens it, a new code comes and signs in",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, cloud, shot }) {
      const email = "verify@example.com";
      const password = "a long enough password";
      const codes = async () => (await fetch(`${cloud}/test/codes?email=${encodeURIComponent(email)}`)).json();
      assert.equal((await fetch(`${cloud}/test/require-verification`, { method: "POST" })).status, 200);
      // The cloud sends a new code whenever asked; the page's own minute runs on a clock the test moves.
      assert.equal((await fetch(`${cloud}/test/resend-interval?seconds=0`, { method: "POST" })).status, 200);
      await page.clock.install();
      await open(page, base, "#/settings/cloud");
      await page.getByRole("button", { name: "Create account" }).press("Enter");
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill(password);
      await page.getByLabel("Password").press("Enter");
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole("button", { name: "I’ve saved it" }).press("Enter");

      // A wrong code: the step stays and says the code isn't right.
      const codeField = page.getByLabel("Code from your email");
      await codeField.fill("000000");
      await codeField.press("Enter");
      await page.getByText("That code isn’t right. Check it, then try again.").waitFor({ timeout: 30000 });
      assert.equal(await codeField.inputValue(), "000000");
      assert.equal(await page.getByText("Wrong email or password.").count(), 0);
      await shot("settings-cloud-email-code-wrong-en");

      // The log-in of the account not yet verified opens the code step.
      await page.getByRole("button", { name: "Back" }).press("Enter");
      await page.getByLabel("Password").fill(password);
      await page.getByLabel("Password").press("Enter");
      await codeField.waitFor({ timeout: 30000 });
      assert.equal(await page.getByText("Wrong email or password.").count(), 0);

      // A new code once the page's minute is over.
      const sent = (await codes()).length;
      assert.equal(await page.getByRole("button", { name: /^Send a new code in \d+ s$/ }).isDisabled(), true);
      await page.clock.runFor(61_000);
      await page.getByRole("button", { name: "Send a new code", exact: true }).press("Enter");
      await page.getByText(`A new code is on its way to ${email}.`).waitFor({ timeout: 30000 });
      const now = await codes();
      assert.equal(now.length, sent + 1);

      // The code the cloud sent last signs in.
      await codeField.fill(now.at(-1));
      await codeField.press("Enter");
      await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
    },
  },
  {
    name: "two computers on one account: once the first signs out all other devices, the second's page goes to the log-in form when its devices list or its sync meets the ended session",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, context, base, cloud, startService, artefacts }) {
      const email = "two@example.com";
      const password = "a long enough password";
      const ended = "Your Parlox Cloud session ended. Log in again.";
      await signUpInPage(page, base, email, password);

      // The second computer: a service of its own, sent to the first one's cloud while signed out.
      const second = await startService(writeInstalledConfig);
      const other = await context.newPage();
      await open(other, second.base, "#/settings/cloud");
      const moved = await other.evaluate(
        async (url) =>
          (
            await fetch("/api/cloud/server", {
              method: "PUT",
              headers: { "Content-Type": "application/json" },
              body: JSON.stringify({ api_base_url: url }),
            })
          ).status,
        cloud,
      );
      assert.equal(moved, 200);
      const logIn = async () => {
        await other.getByLabel("Email").fill(email);
        await other.getByLabel("Password").fill(password);
        await other.getByRole("button", { name: "Log in" }).click();
        await other.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
      };
      const signOutOthers = async () => {
        await page.reload();
        const button = page.getByRole("button", { name: "Sign out all other devices" });
        await page.getByText("This device").waitFor();
        await button.click();
        await page.getByRole("alertdialog").getByRole("button", { name: "Sign out others" }).click();
        await page.getByText(/^Signed out \d+ other devices?\.$/).waitFor();
      };
      // The log-in form with the message comes at once, long before the page's 30 s status read.
      const signedOut = async () => {
        await other.getByRole("button", { name: "Log in" }).waitFor({ timeout: 15000 });
        await other.getByText(ended, { exact: true }).waitFor();
        assert.equal(await other.getByTestId("cloud-email").count(), 0);
        assert.equal(await other.getByRole("button", { name: "Sync now" }).count(), 0);
      };
      await other.reload();
      await logIn();

      // Opening the second computer's page after the first signed it out: its devices list meets the ended session.
      await signOutOthers();
      await other.reload();
      await signedOut();
      await other.screenshot({ path: join(artefacts, "settings-cloud-session-ended-en.png"), fullPage: true });

      // The same for its sync, with nothing to push.
      await logIn();
      await signOutOthers();
      await other.getByRole("button", { name: "Sync now" }).click();
      await signedOut();
      assert.equal(await other.getByText("Wrong email or password.").count(), 0);
    },
  },
  {
    name: "signed in: a wrong recovery code in the password reset says it does not match",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      const email = "reset@example.com";
      await signUpInPage(page, base, email);

      await resetPassword(page, "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
      await page.getByText("That recovery code doesn’t match this account.").waitFor({ timeout: 60000 });
      assert.equal(await page.getByText("Wrong email or password.").count(), 0);
      // Still signed in, the form still open.
      await page.getByTestId("cloud-email").getByText(email).waitFor();
      assert.equal(await page.getByLabel("Recovery code").inputValue(), "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
      await shot("settings-cloud-reset-wrong-code-en");
    },
  },
  {
    name: "signed in: a password reset with the recovery code that turned two-factor off leaves the two-factor row saying Off, with nothing under it that says it is on",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      const recoveryCode = await signUpInPage(page, base, "reset-2fa@example.com");
      const section = page.locator('[data-section="cloud"]');
      const row = section.getByRole("heading", { name: /^Two-factor authentication/, level: 4 }).locator("../..");
      await row.getByRole("button", { name: "Set up", exact: true }).click();
      await row.getByLabel("Code from the app").fill("246810");
      await row.getByRole("button", { name: "Turn on" }).click();
      await row.getByText("Two-factor authentication is on.").waitFor({ timeout: 60000 });
      await row.getByText("On", { exact: true }).waitFor();

      await resetPassword(page, recoveryCode);
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByText("Two-factor authentication was turned off", { exact: false }).waitFor();
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();

      // The row says Off, offers Set up, and its notice of turning it on is gone.
      await row.getByText("Off", { exact: true }).waitFor({ timeout: 30000 });
      await row.getByRole("button", { name: "Set up", exact: true }).waitFor();
      assert.equal(
        await row.getByText("Ask for a code from an authenticator app", { exact: false }).count(),
        1,
        "the row's description says two-factor is off",
      );
      assert.equal(
        await section.getByText("Two-factor authentication is on.").count(),
        0,
        "the notice of turning two-factor on stays under a row that says Off",
      );
      await shot("settings-cloud-reset-two-factor-off-en");
    },
  },
  {
    name: "signed in: after a password reset with the recovery code the devices list is read again, and This device's Sign out signs this computer out",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base, shot }) {
      const recoveryCode = await signUpInPage(page, base, "reset-devices@example.com");
      const section = page.locator('[data-section="cloud"]');
      const rows = section.getByRole("list", { name: "Devices" }).getByRole("listitem");
      await rows.filter({ hasText: "This device" }).waitFor();

      await resetPassword(page, recoveryCode);
      const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole("button", { name: "I’ve saved it" }).click();
      await section.getByText("Password reset.", { exact: false }).waitFor({ timeout: 30000 });

      // The reset signed this computer in under a session of its own: the
      // list the page shows is the one the service gives now.
      const listed = await page.evaluate(async () => (await (await fetch("/api/cloud/sessions")).json()).sessions);
      assert.equal(listed.filter((s) => s.current).length, 1, JSON.stringify(listed));
      try {
        await page.waitForFunction(
          (n) => document.querySelectorAll('[aria-label="Devices"] > li').length === n,
          listed.length,
          { timeout: 15000 },
        );
      } catch {
        assert.fail(`the devices list shows ${await rows.count()} rows, the service lists ${listed.length}`);
      }
      assert.equal(await rows.filter({ hasText: "This device" }).count(), 1);
      // The session the reset replaced was ended: this computer is listed once,
      // and there is no other device to sign out, as on a fresh account.
      assert.equal(listed.length, 1, JSON.stringify(listed));
      assert.equal(await section.getByRole("button", { name: "Sign out all other devices" }).isDisabled(), true);
      await shot("settings-cloud-reset-devices-en");

      // This device's Sign out signs this computer out: the log-in form, with the focus on its e-mail.
      await rows.filter({ hasText: "This device" }).getByRole("button").click();
      await section.getByRole("button", { name: "Log in" }).waitFor({ timeout: 30000 });
      assert.equal(await page.getByTestId("cloud-email").count(), 0);
      const status = await page.evaluate(async () => (await fetch("/api/cloud/status")).json());
      assert.equal(status.logged_in, false);
      await page
        .waitForFunction(() => document.activeElement?.id === "cloud-email", null, { timeout: 10000 })
        .catch(async () =>
          assert.fail(`the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`),
        );
    },
  },
  {
    name: "a reason that ends with a stop gets no second one: a sync after the service signed out behind the page",
    fakeCloud: true,
    home: writeInstalledConfig,
    async run({ page, base }) {
      const email = "stops@example.com";
      await signUpInPage(page, base, email);
      const out = await page.evaluate(async () => (await fetch("/api/cloud/logout", { method: "POST" })).status);
      assert.equal(out, 200);
      await page.getByRole("button", { name: "Sync now" }).click();
      const error = page.getByText(/^Couldn’t sync: /);
      await error.waitFor({ timeout: 30000 });
      assert.equal(
        await error.innerText(),
        "Couldn’t sync: You’re not logged in to Parlox Cloud. Check your connection, then sync again.",
      );
    },
  },
  {
    name: "two-factor set-up in Vietnamese in the dark theme, the QR code on white",
    fakeCloud: true,
    home: writeInstalledConfig,
    locale: "vi-VN",
    colorScheme: "dark",
    async run({ page, base, shot }) {
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await open(page, base, "#/settings/cloud");
      await shot("settings-cloud-login-vi-dark");
      await page.getByRole("button", { name: "Tạo tài khoản" }).click();
      await page.locator("#cloud-email").fill("vi@example.com");
      await page.locator("#cloud-password").fill("mật khẩu đủ dài");
      await page.locator('[data-section="cloud"] button[type="submit"]').click();
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 60000 });
      await shot("settings-cloud-recovery-code-vi-dark");
      await dialog.getByRole("button").last().click();
      await page.getByTestId("cloud-email").waitFor();
      await shot("settings-cloud-signed-in-vi-dark");
      await page.locator('[data-section="cloud"]').getByRole("button", { name: "Thiết lập", exact: true }).click();
      const qr = page.locator("svg:has(title)");
      await qr.waitFor();
      const background = await qr.evaluate((svg) => getComputedStyle(svg.parentElement).backgroundColor);
      assert.equal(background, "rgb(255, 255, 255)");
      await shot("settings-cloud-two-factor-vi-dark");
    },
  },
  ...["en", "vi"].map((lang) => ({
    name: `shortcuts and system in the desktop window (${lang})`,
    locale: lang === "vi" ? "vi-VN" : "en-US",
    async run({ page, base, shot }) {
      await fakeUnservedRoutes(page, (s) => (s.settings.setup = "custom"));
      await injectFakeBridge(page, {
        check: { currentVersion: "1.4.0", updateAvailable: true, latestVersion: "1.5.0", selfInstall: true },
      });
      const bridge = () => page.evaluate(() => window.__parloxBridge.state);
      await open(page, base, "#/settings/shortcuts");
      const field = page.locator("#shortcut-show_hide");
      await field.waitFor();
      await shot(`settings-shortcuts-${lang}`);
      await field.click();
      await page.keyboard.press("Control+Alt+KeyK");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__parloxBridge.state.bindings.show_hide === "Ctrl+Alt+K");
      assert.equal(await field.inputValue(), "Ctrl+Alt+K");

      await open(page, base, "#/settings/system");
      const autostart = page.locator("#system-autostart");
      await autostart.waitFor();
      await shot(`settings-system-${lang}`);
      await autostart.check();
      await page.waitForFunction(() => window.__parloxBridge.state.autostart === true);
      await page.locator('[data-section="system"] section').last().getByRole("button").last().click();
      await page
        .getByText(/1\.5\.0/)
        .first()
        .waitFor();
      await shot(`settings-system-update-${lang}`);
      assert.equal((await bridge()).calls.filter((c) => c.name === "CheckForUpdate").length, 1);
    },
  })),
];
