import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CloudConsentDialog } from "@/components/CloudConsentDialog";
import { resetConfigStateForTests } from "@/lib/stores";
import type { Settings } from "@/lib/types";
import { FakeApi } from "./fake-api";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

function Harness(props: { select?: boolean; onAccepted: (s: Settings) => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <p>{open ? "open" : "closed"}</p>
      <CloudConsentDialog open={open} onOpenChange={setOpen} onAccepted={props.onAccepted} select={props.select} />
    </>
  );
}

let fake: FakeApi;
beforeEach(() => {
  resetConfigStateForTests();
  fake = new FakeApi((s) => (s.settings.setup = "custom"));
  vi.stubGlobal("fetch", fake.fetch);
});
afterEach(() => vi.unstubAllGlobals());

describe("cloud consent dialog", () => {
  it.each([
    [false, { cloud_consent: true }, "ollama"],
    [true, { cloud_consent: true, provider: "parlox-cloud" }, "parlox-cloud"],
  ])("select %s saves %j", async (select, sent, provider) => {
    const user = userEvent.setup();
    const accepted = vi.fn();
    render(<Harness select={select} onAccepted={accepted} />);
    await user.click(await screen.findByRole("button", { name: "I agree, use Parlox Cloud" }));
    await screen.findByText("closed");
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ summary: sent }]);
    expect(accepted).toHaveBeenCalledTimes(1);
    expect((accepted.mock.calls[0][0] as Settings).summary).toMatchObject({ cloud_consent: true, provider });
  });

  it("sends once for a double click and keeps the dialog open with the error on failure", async () => {
    const user = userEvent.setup();
    const release = fake.hold("PUT", "/api/config");
    fake.failNext("PUT", "/api/config", 500, { error: "disk full" });
    render(<Harness onAccepted={vi.fn()} />);
    const accept = await screen.findByRole("button", { name: "I agree, use Parlox Cloud" });
    await user.dblClick(accept);
    await user.keyboard("{Enter}");
    release();
    expect(await screen.findByText("Couldn’t save your choice: disk full. Try again.")).toBeTruthy();
    expect(fake.requests("PUT", "/api/config")).toHaveLength(1);
    expect(screen.getByText("open")).toBeTruthy();
    // Cancelling closes it and forgets the error.
    await user.click(screen.getByRole("button", { name: "Don’t send" }));
    await screen.findByText("closed");
    expect(screen.queryByText(/disk full/)).toBeNull();
  });

  it("leaves out the local hint when only cloud services are set up", async () => {
    fake.state.settings.setup = "cloud";
    render(<Harness onAccepted={vi.fn()} />);
    await screen.findByRole("alertdialog");
    await waitFor(() => expect(fake.requests("GET", "/api/config")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText(/choose “On this computer” instead/)).toBeNull());
  });
});
