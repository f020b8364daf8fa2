import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ImportRecording } from "@/components/ImportRecording";
import type * as api from "@/lib/api";
import { ApiError, RefineError, type ImportFields } from "@/lib/api";
import type { Meeting, RefinedMeeting, Settings } from "@/lib/types";
import { deferred, installFakeApi } from "./fake-api";

// The upload runs through XMLHttpRequest, which the fake API (a fetch) does
// not see: the test stands in for it.
const uploads = vi.hoisted(() => ({ calls: [] as unknown[], next: (): Promise<unknown> => new Promise(() => {}) }));
vi.mock("@/lib/api", async (importOriginal) => {
  const real = await importOriginal<typeof api>();
  return {
    ...real,
    importRecording: (fields: ImportFields, onProgress?: (f: number) => void) => {
      uploads.calls.push({ fields, onProgress });
      return { promise: uploads.next() as Promise<Meeting>, abort: () => {} };
    },
  };
});

beforeEach(() => {
  uploads.calls = [];
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const imported: Meeting = { id: "m9", title: "Standup", started_at: "2026-03-01T09:00:00Z" };
const file = (name: string, type = "") => new File(["RIFF"], name, { type });

function openDialog(settings: Settings) {
  installFakeApi({ "GET /api/config": settings, "GET /api/projects": [] });
  const onImported = vi.fn();
  const onOpenMeeting = vi.fn();
  const onOpenChange = vi.fn();
  render(
    <ImportRecording
      open
      onOpenChange={onOpenChange}
      onImported={onImported}
      onOpenMeeting={onOpenMeeting}
      onOpenSettings={() => {}}
    />,
  );
  return { onImported, onOpenMeeting, onOpenChange };
}

describe("import dialog", () => {
  it("imports once however often it is asked, with the fields filled from the file", async () => {
    const answer = deferred<Meeting>();
    uploads.next = () => answer.promise;
    const { onImported, onOpenChange } = openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("Team standup.wav", "audio/wav"));
    expect(screen.getByLabelText<HTMLInputElement>("Title").value).toBe("Team standup");
    const submit = screen.getByRole("button", { name: "Import" });
    await user.click(submit);
    await user.keyboard("{Enter}");
    await user.click(submit);
    expect(uploads.calls).toHaveLength(1);
    expect(uploads.calls[0]).toMatchObject({ fields: { title: "Team standup", engine: "whisper" } });
    expect((uploads.calls[0] as { fields: ImportFields }).fields.two_way).toBeUndefined();
    screen.getByText("Transcribing… This can take a few minutes for a long recording.");
    answer.resolve(imported);
    await waitFor(() => expect(onImported).toHaveBeenCalledWith(imported));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("shows the upload's progress until all is sent, then that it transcribes", async () => {
    uploads.next = () => new Promise<Meeting>(() => {});
    openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("a.wav"));
    await user.click(screen.getByRole("button", { name: "Import" }));
    const { onProgress } = uploads.calls[0] as { onProgress: (f: number) => void };
    onProgress(0.426);
    await screen.findByText("Uploading… 43%");
    expect(screen.getByRole("progressbar", { name: "Upload progress" })).toBeTruthy();
    onProgress(1);
    await screen.findByText("Transcribing… This can take a few minutes for a long recording.");
  });

  it.each([
    {
      name: "a failure after the meeting was saved offers to open it",
      error: new RefineError(502, {
        error: "Transcription failed: Couldn't connect to server",
        kind: "summary_failed",
        meeting_id: "kept1",
      }),
      text: "The recording was saved as a meeting but couldn’t be transcribed: Transcription failed: Couldn't connect to server",
      open: true,
    },
    {
      name: "any other failure keeps the form for another try",
      error: new ApiError(413, { error: "too large", code: "file_too_large" }),
      text: "The recording is larger than the 1 GiB import limit. Try again.",
      open: false,
    },
    {
      name: "a reason that is no sentence is made one before the hint, as every dialog that saves shows it",
      error: new ApiError(500, { error: "disk full" }),
      text: "disk full. Try again.",
      open: false,
    },
  ])("$name", async (c) => {
    uploads.next = () => Promise.reject(c.error);
    const { onOpenMeeting } = openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("a.wav"));
    await user.click(screen.getByRole("button", { name: "Import" }));
    await screen.findByText(c.text);
    expect(screen.getByLabelText<HTMLInputElement>("Title").value).toBe("a");
    const openButton = screen.queryByRole("button", { name: "Open meeting" });
    expect(Boolean(openButton)).toBe(c.open);
    if (openButton) {
      await user.click(openButton);
      expect(onOpenMeeting).toHaveBeenCalledWith("kept1");
    }
  });

  it("says that an imported meeting was not translated, and offers to open it", async () => {
    const answer: RefinedMeeting = {
      ...imported,
      translation_failed: { error: "model not found", lines: 12, translated: 0, kept: 0, untranslated: 12 },
    };
    uploads.next = () => Promise.resolve(answer);
    const { onImported, onOpenMeeting, onOpenChange } = openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("a.wav"));
    await user.click(screen.getByRole("button", { name: "Import" }));
    await screen.findByText(
      "The meeting was imported and transcribed, but not translated. The translation failed: model not found. " +
        "Of 12 lines, 0 kept their earlier translation and 12 have none.",
    );
    expect(onImported).not.toHaveBeenCalled();
    expect(onOpenChange).not.toHaveBeenCalledWith(false);
    await user.click(screen.getByRole("button", { name: "Open meeting" }));
    expect(onOpenMeeting).toHaveBeenCalledWith("m9");
  });

  it("will not send a non-WAV file to Whisper when it is the only engine", async () => {
    openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("call.mp3", "audio/mpeg"));
    screen.getByText(
      "On this computer only reads .wav files. Convert this file to WAV first, or add a key for a cloud provider.",
    );
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Import" }).disabled).toBe(true);
  });

  it("moves a non-WAV file to the keyed cloud engine, with its cost and where the audio goes", async () => {
    openDialog({ setup: "custom", engine: "whisper", soniox_api_key_set: true });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("call.mp3", "audio/mpeg"));
    const select = await screen.findByLabelText<HTMLSelectElement>("Transcribe with");
    await waitFor(() => expect(select.value).toBe("soniox"));
    const whisper = [...select.options].find((o) => o.value === "whisper");
    expect(whisper?.disabled).toBe(true);
    screen.getByText(/The audio is uploaded to Soniox/);
    await user.click(screen.getByRole("button", { name: "Import" }));
    expect(uploads.calls[0]).toMatchObject({ fields: { engine: "soniox" } });
  });

  it("drops a file that is not what its name says, with the reason and no Try again", async () => {
    const why = "The file is named .wav but is not a WAV recording: it does not begin with a RIFF/WAVE header.";
    uploads.next = () => Promise.reject(new ApiError(400, { error: why, code: "not_a_recording" }));
    openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    const field = screen.getByLabelText<HTMLInputElement>("Audio file");
    await user.upload(field, file("notes.wav", "audio/wav"));
    await user.click(screen.getByRole("button", { name: "Import" }));
    await screen.findByText(why + " Choose another file.");
    expect(screen.queryByText(/Try again/)).toBeNull();
    expect(field.files?.length ?? 0).toBe(0);
    expect(screen.getByLabelText<HTMLInputElement>("Title").value).toBe("");
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Import" }).disabled).toBe(true);
    // Another file is taken as it is chosen.
    uploads.next = () => Promise.resolve(imported);
    await user.upload(field, file("call.wav", "audio/wav"));
    expect(screen.queryByText(/Choose another file/)).toBeNull();
    await user.click(screen.getByRole("button", { name: "Import" }));
    expect(uploads.calls).toHaveLength(2);
  });

  it("does not offer again an engine that cannot read the chosen WAV, and says why", async () => {
    const why =
      "The file is a WAV in IMA ADPCM, which the Whisper server cannot read: it reads WAVs of PCM or floating-point " +
      "samples. Use a cloud engine, or convert the file to 16-bit PCM WAV.";
    uploads.next = () => Promise.reject(new ApiError(400, { error: why, code: "engine_cannot_read" }));
    openDialog({ setup: "custom", engine: "whisper", soniox_api_key_set: true });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("dictaphone.wav", "audio/wav"));
    const select = await screen.findByLabelText<HTMLSelectElement>("Transcribe with");
    await waitFor(() => expect(select.value).toBe("whisper"));
    await user.click(screen.getByRole("button", { name: "Import" }));
    await screen.findByText(why);
    expect(screen.queryByText(/Try again/)).toBeNull();
    expect(select.value).toBe("soniox");
    expect([...select.options].find((o) => o.value === "whisper")?.disabled).toBe(true);
    uploads.next = () => Promise.resolve(imported);
    await user.click(screen.getByRole("button", { name: "Import" }));
    expect(uploads.calls[1]).toMatchObject({ fields: { engine: "soniox" } });
  });

  it("asks for the name of a new project before it uploads", async () => {
    openDialog({ setup: "selfhost", engine: "whisper" });
    const user = userEvent.setup();
    await user.upload(screen.getByLabelText("Audio file"), file("a.wav"));
    await user.click(screen.getByRole("combobox", { name: "Project" }));
    await user.click(await screen.findByRole("option", { name: "New project…" }));
    await user.click(screen.getByRole("button", { name: "Import" }));
    expect(uploads.calls).toHaveLength(0);
    await waitFor(() => expect(document.activeElement?.id).toBe("import-project-name"));
  });
});
