import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiKeyRow } from "@/components/SettingsPieces";
import { resetConfigStateForTests } from "@/lib/stores";
import type { VerifyAnswer } from "@/lib/types";
import { Settings } from "@/views/Settings";
import { FakeApi, type FakeState } from "./fake-api";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

let fake: FakeApi;
function serve(edit?: (s: FakeState) => void) {
  fake = new FakeApi(edit);
  vi.stubGlobal("fetch", fake.fetch);
  return fake;
}

beforeEach(() => {
  resetConfigStateForTests();
  window.history.replaceState(null, "", "/#/settings");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("settings frame", () => {
  it.each([
    [undefined, "#/settings/setup"],
    ["nowhere", "#/settings/setup"],
    // Desktop-only sections are not shown in a plain browser.
    ["shortcuts", "#/settings/setup"],
    ["transcription", "#/settings/transcription"],
  ])("section %j lands on %s", async (section, hash) => {
    serve();
    window.history.replaceState(null, "", `/${section ? `#/settings/${section}` : "#/settings"}`);
    const before = window.history.length;
    render(<Settings section={section} />);
    await waitFor(() => expect(window.location.hash).toBe(hash));
    expect(window.history.length).toBe(before);
    expect(screen.queryByRole("button", { name: "Shortcuts" })).toBeNull();
    const current = screen.getByRole("button", { current: "page" });
    expect(current.textContent).toBe(hash.endsWith("setup") ? "Setup" : "Transcription");
  });
});

describe("saves of one page", () => {
  // The setup page of a custom set-up with Whisper; gives its transcription
  // cards by id once they show (looked up by id: naming every radio of the
  // page is slow in jsdom).
  async function setupPage() {
    serve((s) => {
      s.settings.setup = "custom";
      s.settings.engine = "whisper";
    });
    render(<Settings section="setup" />);
    const card = (id: string) => document.getElementById(`setup-transcription-${id}`) as HTMLElement;
    await waitFor(() => expect(card("deepgram")).toBeTruthy());
    return card;
  }

  it("applies only the latest answered document when answers come out of order", async () => {
    const user = userEvent.setup();
    const card = await setupPage();
    const deepgram = card("deepgram");
    // The first save (Deepgram) answers after the second (Gladia).
    const release = fake.hold("PUT", "/api/config");
    await user.click(deepgram);
    await user.click(card("gladia"));
    await waitFor(() => expect(fake.requests("PUT", "/api/config")).toHaveLength(2));
    fake.unhold("PUT", "/api/config");
    release();
    await waitFor(() => expect(card("gladia").getAttribute("aria-checked")).toBe("true"));
    // Both answers are in; the late Deepgram document never came back.
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(card("deepgram").getAttribute("aria-checked")).toBe("false");
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ engine: "deepgram" }, { engine: "gladia" }]);
  });

  it("shows the text of a save refused while another program writes the settings file, and keeps the choice saved before", async () => {
    const user = userEvent.setup();
    const card = await setupPage();
    const refusal = "config.yaml is being written by another program: change the setting again once it is done";
    fake.failNext("PUT", "/api/config", 409, { error: refusal, code: "config_being_written" });
    await user.click(card("deepgram"));
    expect(await screen.findByText(refusal)).toBeTruthy();
    expect(card("deepgram").getAttribute("aria-checked")).toBe("false");
    expect(card("whisper").getAttribute("aria-checked")).toBe("true");
  });

  it("choosing Soniox also turns translation to built-in and locks the other translation cards", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "custom";
      s.settings.translate.provider = "google";
    });
    render(<Settings section="setup" />);
    await waitFor(() => expect(document.getElementById("setup-transcription-soniox")).toBeTruthy());
    await user.click(document.getElementById("setup-transcription-soniox") as HTMLElement);
    await waitFor(() =>
      expect(document.getElementById("setup-translation-google")?.hasAttribute("disabled")).toBe(true),
    );
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ engine: "soniox", translate: { provider: "none" } }]);
    expect(
      screen.getAllByText("Soniox translates on its own, so its translation is always used.").length,
    ).toBeGreaterThan(0);
  });
});

describe("transcription page", () => {
  it.each<[string, string, string, object[]]>([
    ["an unchanged address", "http://127.0.0.1:8080", "", []],
    ["a bare host and port", "127.0.0.1:9000", "Enter a full address", []],
    ["plain http to another computer", "http://10.0.0.5:8080", "", [{ whisper_url: "http://10.0.0.5:8080" }]],
    ["another scheme", "ftp://10.0.0.5:8080", "Enter a full address", []],
    ["a loopback address", " http://localhost:9000 ", "", [{ whisper_url: "http://localhost:9000" }]],
  ])("Whisper address: %s", async (_n, typed, error, sent) => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "selfhost";
      s.settings.engine = "whisper";
    });
    render(<Settings section="transcription" />);
    const field = await screen.findByRole("textbox", { name: "Whisper server address" });
    await user.clear(field);
    await user.type(field, typed);
    // Enter does not save an address; leaving the field does.
    await user.keyboard("{Enter}");
    expect(fake.requests("PUT", "/api/config")).toHaveLength(0);
    await user.tab();
    if (error) expect((await screen.findByRole("alert")).textContent).toContain(error);
    else expect(screen.queryByRole("alert")).toBeNull();
    await waitFor(() => expect(fake.bodies("PUT", "/api/config")).toEqual(sent));
  });

  it("shows beside the address why an edited address with a hidden password was not saved", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "selfhost";
      s.settings.engine = "whisper";
      s.settings.whisper_url = "http://alice:***@127.0.0.1:8080";
    });
    render(<Settings section="transcription" />);
    const field = await screen.findByRole("textbox", { name: "Whisper server address" });
    fake.failNext("PUT", "/api/config", 400, {
      error:
        'whisper_url: type the password of "http://alice:***@10.0.0.9:8080" in place of "***": a saved password is sent only to the server and user it was saved for',
      code: "address_password_needed",
      field: "whisper_url",
    });
    await user.clear(field);
    await user.type(field, "http://alice:***@10.0.0.9:8080");
    await user.tab();
    const reason = await screen.findByText(
      "Type this address’s password in place of ***: a saved password is sent only to the server and user it was saved for.",
    );
    const row = document.getElementById("whisper-url-label")?.parentElement?.parentElement;
    expect(row?.contains(field)).toBe(true);
    expect(row?.contains(reason)).toBe(true);
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ whisper_url: "http://alice:***@10.0.0.9:8080" }]);
  });

  it("shows one engine with Change setup and no Advanced section for self-hosting", async () => {
    serve((s) => (s.settings.setup = "selfhost"));
    render(<Settings section="transcription" />);
    expect(await screen.findByRole("button", { name: "Change setup" })).toBeTruthy();
    expect(screen.queryByText("Advanced")).toBeNull();
    expect(screen.queryByRole("radio")).toBeNull();
  });

  it("adds a key from the keyboard only, sending it once and never keeping it", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "cloud";
      s.settings.engine = "deepgram";
      s.goodKeys.deepgram = ["dg-good"];
    });
    render(<Settings section="transcription" />);
    const add = await screen.findByRole("button", { name: "Add key" });
    add.focus();
    await user.keyboard("{Enter}");
    const field = screen.getByLabelText("Deepgram API key");
    expect(document.activeElement).toBe(field);
    // Blanks only: refused without a request.
    await user.keyboard("   {Enter}");
    expect(screen.getByRole("alert").textContent).toBe("Paste a key first.");
    await user.keyboard("dg-bad");
    await user.click(screen.getByRole("button", { name: "Check key" }));
    expect(await screen.findByText("The key didn’t work: Invalid API key for deepgram")).toBeTruthy();
    // Typing clears the check's result.
    await user.keyboard("{Shift>}{Tab}{Tab}{/Shift}");
    expect(document.activeElement).toBe(field);
    // Focus by Tab selects the text, so typing replaces it.
    await user.keyboard("dg-good");
    expect(screen.queryByText(/The key didn’t work/)).toBeNull();
    await user.keyboard("{Enter}");
    await screen.findByRole("button", { name: "Replace key" });
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ deepgram_api_key: "dg-good" }]);
    expect(document.activeElement?.textContent).toBe("Replace key");
    expect(document.body.innerHTML).not.toContain("dg-good");
    expect(window.localStorage.length).toBe(0);
  });
});

describe("profile rows", () => {
  it("the e-mail row is an e-mail field of several addresses, saved as a list", async () => {
    const user = userEvent.setup();
    serve((s) => (s.settings.setup = "custom"));
    render(<Settings section="recording" />);
    const field = await screen.findByLabelText<HTMLInputElement>("Your emails");
    expect(field.type).toBe("email");
    expect(field.multiple).toBe(true);
    expect(field.inputMode).toBe("email");
    await user.type(field, "Lan@Example.com,an@example.com");
    await user.tab();
    await waitFor(() =>
      expect(fake.bodies("PUT", "/api/config")).toEqual([
        { profile: { emails: ["lan@example.com", "an@example.com"] } },
      ]),
    );
  });
});

describe("API-key row", () => {
  it.each<[string, () => Promise<VerifyAnswer>, string]>([
    ["a working key", async () => ({ ok: true }), "The key works."],
    [
      "a refusal with a JSON message",
      async () => ({ ok: false, error: '{"message":"expired key"}' }),
      "The key didn’t work: expired key",
    ],
    [
      "a refusal without a text",
      async () => ({ ok: false, error: "" }),
      "The key didn’t work: the provider refused it",
    ],
    ["a failed call", async () => Promise.reject(new Error("offline")), "Couldn’t check the key: offline"],
  ])("checking the stored key: %s", async (_n, check, text) => {
    const user = userEvent.setup();
    render(<ApiKeyRow id="k" label="Key" keySet onSave={async () => true} onCheck={check} />);
    await user.click(screen.getByRole("button", { name: "Check key" }));
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("keeps the field open with an error when the save fails, and shows the blocking reason without a key", async () => {
    const user = userEvent.setup();
    const { rerender } = render(
      <ApiKeyRow
        id="k"
        label="Key"
        keySet={false}
        onSave={async () => false}
        blockedReason="Choose an account first."
      />,
    );
    expect(screen.getByRole("button", { name: "Add key" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByText("Choose an account first.")).toBeTruthy();
    rerender(<ApiKeyRow id="k" label="Key" keySet={false} onSave={async () => false} />);
    await user.click(screen.getByRole("button", { name: "Add key" }));
    await user.keyboard("abc{Enter}");
    expect(await screen.findByText(/Couldn’t save the key/)).toBeTruthy();
    expect(screen.getByLabelText("Key")).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByLabelText("Key")).toBeNull();
    // The focus is back on the button as soon as it shows, not a frame later.
    expect(document.activeElement?.textContent).toBe("Add key");
  });
});
