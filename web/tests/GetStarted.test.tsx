import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MeetingListView } from "@/views/MeetingList";
import { installFakeApi } from "./fake-api";

afterEach(() => {
  vi.unstubAllGlobals();
});

function renderList() {
  return render(<MeetingListView onOpenMeeting={() => {}} onStart={() => {}} onImport={() => {}} />);
}

describe("get-started card", () => {
  it("lists what is not ready, leads to its settings, and once hidden stays hidden", async () => {
    installFakeApi({ "GET /api/meetings": [], "GET /api/projects": [] }, (s) => {
      s.settings.setup = "selfhost";
      s.whisperUp = false;
    });
    const view = renderList();
    const card = await screen.findByRole("region", { name: "Get started" });
    const row = (name: string) => within(card).getByRole("heading", { name }).closest("li") as HTMLElement;
    await waitFor(() => within(row("Transcription")).getByText("Not ready"));
    within(row("Transcription")).getByText("The Whisper server at http://127.0.0.1:8080 does not answer.");
    within(row("Summaries")).getByText("Download the model qwen3.5:9b.");
    await waitFor(() => within(row("Translation")).getByText("Not ready"));
    const user = userEvent.setup();
    await user.click(within(row("Transcription")).getByRole("button", { name: "Set up transcription" }));
    expect(window.location.hash).toBe("#/settings/transcription");

    await user.click(within(card).getByRole("button", { name: "Hide the get-started card" }));
    expect(screen.queryByRole("region", { name: "Get started" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search meetings" }));
    expect(window.localStorage.getItem("parlox.prefs.getStarted.hidden")).toBe("not-ready");
    view.unmount();
    renderList();
    await screen.findByText("No meetings yet");
    expect(screen.queryByRole("region", { name: "Get started" })).toBeNull();
  });

  it("does not show when transcription and summaries are ready", async () => {
    const fake = installFakeApi({ "GET /api/meetings": [], "GET /api/projects": [] }, (s) => {
      s.settings.setup = "selfhost";
      s.whisperUp = true;
      s.installed.add("qwen3.5:9b");
    });
    renderList();
    await waitFor(() => expect(fake.requests("GET", "/api/summary/status").length).toBeGreaterThan(0));
    await screen.findByText("No meetings yet");
    expect(screen.queryByRole("region", { name: "Get started" })).toBeNull();
  });
});
