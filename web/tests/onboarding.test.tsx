import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "@/i18n";
import { finalUpdate, languagesError, startForm, turnTranslationOn, type LanguagesForm } from "@/lib/onboarding";
import { resetConfigStateForTests } from "@/lib/stores";
import { Onboarding } from "@/views/Onboarding";
import { FakeApi, type FakeState } from "./fake-api";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

describe("first-run rules", () => {
  it.each<[string, string, "google" | "llm", boolean, object]>([
    [
      "Deepgram without a target",
      "deepgram",
      "google",
      false,
      { setup: "cloud", engine: "deepgram", translate: { provider: "none" }, summary: { provider: "parlox-cloud" } },
    ],
    [
      "Soniox with a target",
      "soniox",
      "google",
      true,
      { setup: "cloud", engine: "soniox", translate: { provider: "none" }, summary: { provider: "parlox-cloud" } },
    ],
    [
      "Gladia with a target and the AI provider",
      "gladia",
      "llm",
      true,
      { setup: "cloud", engine: "gladia", translate: { provider: "llm" }, summary: { provider: "parlox-cloud" } },
    ],
  ])("cloud: %s", (_n, engine, translator, target, want) => {
    expect(finalUpdate("cloud", engine, translator, target)).toEqual(want);
  });

  it.each([
    [
      "selfhost",
      { setup: "selfhost", engine: "whisper", translate: { provider: "ollama" }, summary: { provider: "ollama" } },
    ],
    ["custom", { setup: "custom" }],
  ] as const)("%s", (choice, want) => {
    expect(finalUpdate(choice, "deepgram", "google", true)).toEqual(want);
  });

  it.each<[LanguagesForm, string, LanguagesForm, string | undefined]>([
    [
      { lang: "en", translate: false, translateTo: "", twoWay: false },
      "vi",
      { lang: "en", translate: true, translateTo: "vi", twoWay: false },
      undefined,
    ],
    [
      { lang: "vi", translate: false, translateTo: "", twoWay: false },
      "vi",
      { lang: "vi", translate: true, translateTo: "", twoWay: false },
      "onboarding.languages.needTarget",
    ],
    [
      { lang: "fr", translate: false, translateTo: "fr", twoWay: false },
      "en",
      { lang: "fr", translate: true, translateTo: "fr", twoWay: false },
      "onboarding.languages.sameLanguage",
    ],
  ])("turning translation on from %j with the interface in %s", (form, ui, want, error) => {
    const next = turnTranslationOn(form, ui);
    expect(next).toEqual(want);
    expect(languagesError(next)).toBe(error);
  });

  it.each([
    [
      { lang: "de", translateTo: "en", twoWay: true },
      { lang: "fr" },
      { lang: "de", translate: true, translateTo: "en", twoWay: true },
    ],
    [null, { lang: "fr" }, { lang: "fr", translate: false, translateTo: "", twoWay: false }],
    [{ twoWay: true }, {}, { lang: "", translate: false, translateTo: "", twoWay: false }],
  ])("start values from %j and %j", (record, settings, want) => {
    expect(startForm(record, settings)).toEqual(want);
  });
});

let fake: FakeApi;
function serve(edit?: (s: FakeState) => void) {
  fake = new FakeApi(edit);
  vi.stubGlobal("fetch", fake.fetch);
}

beforeEach(() => resetConfigStateForTests());
afterEach(() => {
  vi.unstubAllGlobals();
  setUiLanguage("en");
});

describe("first-run view", () => {
  it("goes the cloud way with Gladia, a target and the AI provider, finishing once", async () => {
    const user = userEvent.setup();
    serve((s) => (s.settings.lang = "en"));
    const done = vi.fn();
    render(<Onboarding settings={fake.sanitized()} onDone={done} />);
    await user.click(screen.getByRole("radio", { name: "Yes" }));
    // The interface and the meeting are both English: no target is proposed.
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByRole("alert").textContent).toBe("Choose the language to translate into.");
    expect(document.activeElement?.id).toBe("ob-translate-to");
    await user.selectOptions(screen.getByRole("combobox", { name: "Translate into" }), "vi");
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await screen.findByRole("heading", { name: "How do you want to run Parlox?" });
    expect(document.activeElement?.textContent).toBe("How do you want to run Parlox?");
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(document.getElementById("ob-engine-gladia") as HTMLElement);
    await user.click(document.getElementById("ob-translator-llm") as HTMLElement);
    const finish = screen.getByRole("button", { name: "Add a key later" });
    await user.dblClick(finish);
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(fake.bodies("PUT", "/api/config")).toEqual([
      { setup: "cloud", engine: "gladia", translate: { provider: "llm" }, summary: { provider: "parlox-cloud" } },
    ]);
    expect(JSON.parse(window.localStorage.getItem("parlox.prefs.startflow") ?? "{}")).toEqual({
      lang: "en",
      translateTo: "vi",
      twoWay: false,
    });
  });

  it("a click after set-up was saved, before the view closes, neither saves nor finishes again", async () => {
    const user = userEvent.setup();
    serve();
    const done = vi.fn();
    render(<Onboarding settings={fake.sanitized()} onDone={done} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await screen.findByRole("heading", { name: "How do you want to run Parlox?" });
    await user.click(screen.getByRole("button", { name: "Continue" }));
    const finish = screen.getByRole("button", { name: "Add a key later" });
    await user.click(finish);
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    await user.click(finish);
    expect(done).toHaveBeenCalledTimes(1);
    expect(fake.bodies("PUT", "/api/config")).toHaveLength(1);
  });

  it("the arrow keys move through the set-up cards while the focus stays in them", async () => {
    const user = userEvent.setup();
    serve();
    render(<Onboarding settings={fake.sanitized()} onDone={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    const cloud = await screen.findByRole("radio", { name: /^Cloud/ });
    expect(document.activeElement?.textContent).toBe("How do you want to run Parlox?");
    cloud.focus();
    for (const want of [/^Self-host/, /^Custom/, /^Cloud/]) {
      // Held down as a person presses it: the group moves the focus, then the
      // card under it is chosen.
      await user.keyboard("{ArrowDown>}");
      const chosen = screen.getByRole("radio", { name: want });
      await waitFor(() => expect(chosen.getAttribute("aria-checked")).toBe("true"));
      await user.keyboard("{/ArrowDown}");
      await new Promise((r) => setTimeout(r, 20));
      expect(document.activeElement).toBe(chosen);
    }
    // A new step takes the focus to its heading again.
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await screen.findByRole("heading", { name: "Transcription provider" });
    expect(document.activeElement?.tagName).toBe("H2");
  });

  it("never shows the translation section for Soniox", async () => {
    const user = userEvent.setup();
    serve();
    window.localStorage.setItem("parlox.prefs.startflow", JSON.stringify({ lang: "en", translateTo: "vi" }));
    render(<Onboarding settings={fake.sanitized()} onDone={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(await screen.findByRole("button", { name: "Continue" }));
    await screen.findByRole("heading", { name: "Transcription provider" });
    expect(screen.queryByText("Translation")).toBeNull();
    await user.click(document.getElementById("ob-engine-deepgram") as HTMLElement);
    expect(screen.getByText("Translation")).toBeTruthy();
  });

  it("warns of a slow computer and offers the cloud instead", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.machine.selfhost = "slow";
      s.machine.selfhost_reasons = ["ram_minimum", "gpu_unknown"];
    });
    render(<Onboarding settings={fake.sanitized()} onDone={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(await screen.findByRole("radio", { name: /^Self-host/ }));
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(await screen.findByText("Self-host works on this computer, but slowly.")).toBeTruthy();
    expect(screen.getByText("8–15 GB of memory: only the smaller models, and they’re slower.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Use Self-host anyway" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Use Cloud (BYOK) instead" }));
    expect(await screen.findByRole("heading", { name: "Transcription provider" })).toBeTruthy();
  });

  it.each([
    { verdict: "good", text: "Ready", tone: "good" },
    { verdict: "slow", text: "Works but slow", tone: "warning" },
    { verdict: "insufficient", text: "Not recommended", tone: "destructive" },
    { verdict: "tiny", text: "Unknown", tone: "destructive" },
  ])("shows the machine check's verdict $verdict as $text in its colours", async ({ verdict, text, tone }) => {
    const user = userEvent.setup();
    serve((s) => {
      s.machine.selfhost = verdict as FakeState["machine"]["selfhost"];
      s.machine.selfhost_reasons = [];
    });
    render(<Onboarding settings={fake.sanitized()} onDone={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(await screen.findByRole("radio", { name: /^Self-host/ }));
    await user.click(screen.getByRole("button", { name: "Continue" }));
    const badge = await screen.findByText(text, { selector: "[data-verdict]" });
    expect(badge.getAttribute("data-verdict")).toBe(tone);
    expect(badge.className).toContain(tone === "good" ? "bg-primary/10" : `text-${tone}`);
    expect(document.body.textContent).not.toContain("onboarding.selfhost");
  });

  it("draws the Two-way check box in the page's colours", async () => {
    const user = userEvent.setup();
    serve();
    render(<Onboarding settings={fake.sanitized()} onDone={vi.fn()} />);
    await user.selectOptions(document.getElementById("ob-meeting-lang") as HTMLSelectElement, "vi");
    await user.click(screen.getByRole("radio", { name: "Yes" }));
    expect(document.getElementById("ob-two-way")?.className).toContain("accent-primary");
  });

  it("keeps the step with the error when the final save fails", async () => {
    const user = userEvent.setup();
    serve();
    const done = vi.fn();
    render(<Onboarding settings={fake.sanitized()} onDone={done} />);
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(await screen.findByRole("radio", { name: /^Custom/ }));
    await user.click(screen.getByRole("button", { name: "Continue" }));
    fake.failNext("PUT", "/api/config", 500, { error: "disk full" });
    await user.click(await screen.findByRole("button", { name: "Finish" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn’t save: disk full. Try again.");
    expect(done).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Finish" }));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
  });
});
