// The settings view and the first-run set-up in a real browser. Routes the
// test server does not serve yet are answered by the typed fake (see
// fake-routes.mjs); the MCP settings use the real service.
import assert from "node:assert/strict";
import { fakeUnservedRoutes } from "./fake-routes.mjs";

async function open(page, base, fragment) {
  await page.goto(`${base}/${fragment}`);
  await page.waitForSelector("aside.app-sidebar");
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
    async run({ page, base, shot }) {
      const { fake } = await fakeUnservedRoutes(page, (s) => {
        s.settings.setup = "custom";
        s.goodKeys.deepgram = ["dg-good"];
      });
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
      assert.equal(fake.state.settings.keys.deepgram, "dg-good");
      assert.ok(!(await page.content()).includes("dg-good"));
      await page.getByRole("button", { name: "Server addresses" }).click();
      const whisper = page.getByRole("textbox", { name: "Whisper server address" });
      await whisper.fill("http://10.0.0.5:8080");
      await whisper.blur();
      await page.getByText(/or with http:\/\/ on this computer/).waitFor();
      await shot("settings-transcription-key-en");
      await page.reload();
      await page.getByRole("button", { name: "Replace key" }).waitFor();
      assert.equal(fake.state.settings.whisper_url, "http://127.0.0.1:8080");
    },
  },
  {
    name: "an Ollama summary model downloads with streamed progress",
    async run({ page, base, shot }) {
      const { fake } = await fakeUnservedRoutes(page, (s) => {
        s.settings.setup = "selfhost";
        s.machine.total_ram_gb = 16;
      });
      await open(page, base, "#/settings/summaries");
      await page.getByText("Recommended for this computer").waitFor();
      await page.getByRole("button", { name: "Download" }).click();
      await page
        .getByText("Summaries are ready.", { exact: false })
        .or(page.getByText("Done").nth(1))
        .first()
        .waitFor();
      await page.getByRole("button", { name: "Download" }).waitFor({ state: "detached" });
      assert.ok(fake.state.installed.has("qwen3.5:9b"));
      await shot("settings-summaries-ready-en");
    },
  },
  {
    name: "first run by the cloud way ends on the meeting list",
    async run({ page, base, shot }) {
      const { fake } = await fakeUnservedRoutes(page);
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
      assert.equal(fake.state.settings.setup, "cloud");
      assert.equal(fake.state.settings.engine, "deepgram");
    },
  },
  {
    name: "first run self-hosted and custom, in Vietnamese",
    locale: "vi-VN",
    async run({ page, base, shot }) {
      const { fake } = await fakeUnservedRoutes(page, (s) => (s.machine.selfhost = "slow"));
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
      await page.waitForFunction(() => window.location.hash === "#/meetings");
      assert.equal(fake.state.settings.setup, "custom");
      assert.equal(fake.state.settings.summary.provider, "openai");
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
];
