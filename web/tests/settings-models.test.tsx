import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetConfigStateForTests } from "@/lib/stores";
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

describe("translation page with Ollama", () => {
  it.each<[string, string, object[]]>([
    // Only the changed key is sent: a half-typed host never goes along.
    ["Live model", "translategemma:27b", [{ translate: { live_model: "translategemma:27b" } }]],
    ["Model for recordings", "gemma4:12b", [{ translate: { batch_model: "gemma4:12b" } }]],
    ["Ollama address", "http://localhost:11500", [{ translate: { host: "http://localhost:11500" } }]],
    // A server elsewhere on the network, over plain http too.
    ["Ollama address", "http://nas.lan:11434", [{ translate: { host: "http://nas.lan:11434" } }]],
    ["Ollama address", "ws://nas.lan:11434", []],
  ])("%s %j", async (label, typed, sent) => {
    const user = userEvent.setup();
    serve((s) => (s.settings.setup = "selfhost"));
    render(<Settings section="translation" />);
    const field = await screen.findByRole("textbox", { name: label });
    await user.clear(field);
    await user.type(field, typed);
    await user.tab();
    await waitFor(() => expect(fake.bodies("PUT", "/api/config")).toEqual(sent));
    if (!sent.length) expect(screen.getByRole("alert").textContent).toContain("starts with http:// or https://");
  });

  it("downloads a missing model with streamed progress and reads the status again", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "selfhost";
      s.installed.add("translategemma:12b");
    });
    render(<Settings section="translation" />);
    const row = (await screen.findAllByRole("button", { name: "Download" }))[0];
    expect(screen.getAllByRole("button", { name: "Download" })).toHaveLength(1);
    const statusReads = fake.requests("GET", "/api/translate/status").length;
    await user.click(row);
    // Once downloaded, the status read again shows both models present.
    await waitFor(() => expect(screen.queryByRole("button", { name: "Download" })).toBeNull());
    expect(screen.getAllByText("Downloaded")).toHaveLength(2);
    expect(fake.bodies("POST", "/api/translate/pull")).toEqual([{ target: "live" }]);
    expect(fake.requests("GET", "/api/translate/status").length).toBeGreaterThan(statusReads);
  });

  it("shows an error line of the download as text", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "selfhost";
      s.pullLines = { live: [{ status: "pulling 12%" }, { error: "<b>pull model manifest: file does not exist</b>" }] };
    });
    render(<Settings section="translation" />);
    await user.click((await screen.findAllByRole("button", { name: "Download" }))[0]);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(
      "<b>pull model manifest: file does not exist</b>. Check that Ollama is running",
    );
    expect(alert.querySelector("b")).toBeNull();
  });

  it("aborts a running download when the page goes", async () => {
    const user = userEvent.setup();
    serve((s) => (s.settings.setup = "selfhost"));
    const release = fake.hold("POST", "/api/translate/pull");
    const signals: AbortSignal[] = [];
    const inner = fake.fetch;
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) => {
      // The page's reads carry signals of their own; only the download's counts here.
      if (init?.signal && input === "/api/translate/pull") signals.push(init.signal);
      return inner(input, init);
    });
    const view = render(<Settings section="translation" />);
    await user.click((await screen.findAllByRole("button", { name: "Download" }))[0]);
    await waitFor(() => expect(signals).toHaveLength(1));
    view.unmount();
    expect(signals[0].aborted).toBe(true);
    release();
  });

  it("asks for text and language before a test translation, focusing the first missing one", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "custom";
      s.settings.translate.provider = "google";
      s.settings.keys.google = "g";
    });
    render(<Settings section="translation" />);
    await user.click(await screen.findByRole("button", { name: "Translate" }));
    expect(screen.getByText("Enter some text to translate.")).toBeTruthy();
    expect(screen.getByText("Choose a target language.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Text" }));
    await user.keyboard("Xin chào");
    await user.selectOptions(screen.getByRole("combobox", { name: "Translate into" }), "en");
    await user.click(screen.getByRole("button", { name: "Translate" }));
    expect(await screen.findByText("→ [en] Xin chào")).toBeTruthy();
    // Google has no model choice: the live target is sent.
    expect(fake.bodies("POST", "/api/translate/test")).toEqual([
      { text: "Xin chào", target_lang: "en", target: "live" },
    ]);
  });
});

describe("AI provider block", () => {
  it("switches the preset at once without a stored key, and asks first with one", async () => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "custom";
      s.settings.translate.provider = "llm";
    });
    render(<Settings section="translation" />);
    const preset = await screen.findByRole("combobox", { name: "AI provider" });
    await user.selectOptions(preset, "openai");
    await waitFor(() =>
      expect(fake.bodies("PUT", "/api/config")).toEqual([
        { llm: { preset: "openai", fast_model: "", strong_model: "" } },
      ]),
    );
    await user.click(await screen.findByRole("button", { name: "Add key" }));
    await user.keyboard("sk-1{Enter}");
    await waitFor(() => expect(fake.state.settings.keys.llm).toBe("sk-1"));
    await screen.findByRole("button", { name: "Replace key" });
    await user.selectOptions(preset, "groq");
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Switch to Groq?")).toBeTruthy();
    expect(within(dialog).getByText(/The API key for OpenAI is removed/)).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Switch" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(fake.bodies("PUT", "/api/config").at(-1)).toEqual({
      llm: { preset: "groq", fast_model: "", strong_model: "" },
    });
    // The service dropped the key with the old endpoint.
    await screen.findByRole("button", { name: "Add key" });
  });

  it.each<[string, string, object[]]>([
    ["only a trailing slash", "https://llm.example.com/v1/", []],
    ["a new address", "https://other.example.com/v1", [{ llm: { base_url: "https://other.example.com/v1" } }]],
    ["an address with a query", "https://other.example.com/v1?key=1", []],
  ])("custom address: %s", async (_n, typed, sent) => {
    const user = userEvent.setup();
    serve((s) => {
      s.settings.setup = "custom";
      s.settings.translate.provider = "llm";
      s.settings.llm.preset = "custom";
      s.settings.llm.base_url = "https://llm.example.com/v1";
    });
    render(<Settings section="translation" />);
    const field = await screen.findByRole("textbox", { name: "Address" });
    await user.clear(field);
    await user.type(field, `${typed}{Enter}`);
    await waitFor(() => expect(fake.bodies("PUT", "/api/config")).toEqual(sent));
  });
});

describe("summaries page", () => {
  it.each([
    [16, "Standard · qwen3.5:9b", false],
    [6, undefined, true],
  ])("%s GB of memory", async (ram, recommended, warning) => {
    serve((s) => {
      s.settings.setup = "selfhost";
      s.machine.total_ram_gb = ram;
    });
    render(<Settings section="summaries" />);
    await screen.findByText(/This computer: /);
    const marked = screen.queryAllByText("Recommended for this computer");
    if (recommended) {
      expect(marked).toHaveLength(1);
      expect(marked[0].closest("[role=radio]")?.textContent).toContain(recommended);
    } else expect(marked).toHaveLength(0);
    expect(screen.queryByText(/less memory than these models need/) !== null).toBe(warning);
    expect(screen.getAllByText(/may be very slow or fail/).length).toBeGreaterThan(0);
  });

  it("opens with the custom card for a model that is not a preset, and warns of a short disk", async () => {
    serve((s) => {
      s.settings.setup = "selfhost";
      s.settings.summary.ollama_model = "qwen3.5:9b";
      s.machine.free_disk_gb = 6.5;
    });
    render(<Settings section="summaries" />);
    expect(
      await screen.findByText("The model needs 6.6 GB, but only 6.5 GB of disk is free. Free up some space first."),
    ).toBeTruthy();
  });

  it("keeps the previous provider when the cloud consent is declined", async () => {
    const user = userEvent.setup();
    serve((s) => (s.settings.setup = "custom"));
    render(<Settings section="summaries" />);
    await user.click(await screen.findByRole("radio", { name: /^Parlox Cloud/ }));
    await user.click(await screen.findByRole("button", { name: "Don’t send" }));
    await waitFor(() =>
      expect(screen.getByRole("radio", { name: /^On this computer/ }).getAttribute("aria-checked")).toBe("true"),
    );
    expect(fake.requests("PUT", "/api/config")).toHaveLength(0);
  });

  it("shows a stored model that is not a preset in the custom field", async () => {
    serve((s) => {
      s.settings.setup = "selfhost";
      s.settings.summary.ollama_model = "llama3.3:70b";
    });
    render(<Settings section="summaries" />);
    expect((await screen.findByRole<HTMLInputElement>("textbox", { name: "Model name" })).value).toBe("llama3.3:70b");
    expect(screen.getByRole("radio", { name: /^Another model/ }).getAttribute("aria-checked")).toBe("true");
  });
});
