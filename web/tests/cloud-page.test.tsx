import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { challengeReasonKey, cleanRecoveryCode, cloudTime, emailProblem, groupSecret, retryAfterOf } from "@/lib/cloud";
import { CloudPage } from "@/views/settings/CloudPage";
import type { CloudStatus } from "@/lib/types";
import { deferred, installFakeApi, type FakeState } from "./fake-api";
import { installFakeBridge, removeFakeBridge } from "./fake-bridge";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removeFakeBridge();
});

describe("cloud account rules", () => {
  it.each([
    ["as shown", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["pasted with a line feed", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2\n", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["typed in lower case", "abcde-fghjk-lmnpq-rstuv-wxyz2", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["without dashes", " abcdefghjklmnpqrstuvwxyz2 ", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["blanks for dashes", "ABCDE FGHJK\tLMNPQ  RSTUV WXYZ2", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["dashes in other places", "AB-CDEFG-HJKLMNPQRSTUVWXYZ-2", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"],
    ["too short stays short", "abc", "ABC"],
  ])("a recovery code %s", (_n, typed, sent) => {
    expect(cleanRecoveryCode(typed)).toBe(sent);
  });

  it.each([
    ["", "settings.cloudSync.emailRequired"],
    ["   ", "settings.cloudSync.emailRequired"],
    ["name.example.com", "settings.cloudSync.emailInvalid"],
    ["@", undefined],
    [" ana@example.com ", undefined],
  ])("e-mail %j", (typed, problem) => {
    expect(emailProblem(typed)).toBe(problem);
  });

  it.each([
    ["JBSWY3DPEH", "JBSW Y3DP EH"],
    ["JBSWY3DPEHPK3PXP", "JBSW Y3DP EHPK 3PXP"],
    ["", ""],
  ])("secret %j in groups of four", (secret, shown) => {
    expect(groupSecret(secret)).toBe(shown);
  });

  it.each([
    ["totp", "invalid_code", "settings.cloudSync.totpInvalid"],
    ["email_code", "invalid_code", "settings.cloudSync.codeInvalid"],
    ["email_code", "code_expired", "settings.cloudSync.codeExpired"],
    ["totp", "expired", "settings.cloudSync.codeExpired"],
    ["email_code", "", undefined],
    ["totp", "rate_limited", undefined],
  ] as const)("a %s challenge with the reason %j", (kind, reason, key) => {
    expect(challengeReasonKey(kind, reason)).toBe(key);
  });

  it.each([
    ["", undefined],
    ["0001-01-01T00:00:00Z", undefined],
    ["2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z"],
  ])("time %j", (text, time) => {
    expect(cloudTime(text)).toBe(time);
  });

  it.each([
    [{ retry_after: 90 }, 90],
    [{ retry_after: 1.2 }, 2],
    [{ retry_after: 0 }, undefined],
    [{ retry_after: "90" }, undefined],
    [undefined, undefined],
  ])("retry_after of %j", (body, wait) => {
    expect(retryAfterOf(body)).toBe(wait);
  });
});

function withAccount(s: FakeState, extra: Partial<FakeState["cloud"]["accounts"][number]> = {}) {
  s.cloud.accounts.push({
    email: "ana@example.com",
    password: "correct horse",
    recovery_code: "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2",
    verified: true,
    totp_enabled: false,
    ...extra,
  });
}

function signedIn(s: FakeState, extra: Partial<FakeState["cloud"]["accounts"][number]> = {}) {
  withAccount(s, extra);
  s.cloud.session = { email: "ana@example.com", logged_in_at: "2026-03-02T10:00:00Z", last_sync_at: "" };
  s.cloud.sessions = [
    { id: "s-other", device_name: "Laptop", created_at: 1767000000, last_seen_at: 1767100000, current: false },
    { id: "s-this", device_name: "This PC", created_at: 1767200000, last_seen_at: 1767300000, current: true },
  ];
}

async function open(edit?: (s: FakeState) => void) {
  const fake = installFakeApi({}, edit);
  const bridge = installFakeBridge();
  const user = userEvent.setup();
  const view = render(<CloudPage />);
  await screen.findByRole("button", { name: /Log in|Log out/ });
  return { fake, bridge, user, view };
}

const field = (name: string) => screen.getByLabelText(name, { selector: "input" });
const logInButton = () => screen.getByRole("button", { name: "Log in" });

describe("cloud page signed out", () => {
  it("checks the fields before any request and focuses the first one in error", async () => {
    const { fake, user } = await open();
    await user.click(logInButton());
    expect(screen.getByText("Enter your email.")).toBeTruthy();
    expect(screen.getByText("Enter your password.")).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(field("Email")));

    await user.type(field("Email"), "ana.example.com");
    await user.type(field("Password"), "x");
    await user.keyboard("{Enter}");
    expect(screen.getByText("Enter a valid email, like name@example.com.")).toBeTruthy();
    expect(fake.requests("POST", "/api/cloud/login")).toHaveLength(0);

    // A wrong password is told under the password field, which takes focus.
    await user.clear(field("Email"));
    await user.type(field("Email"), "nobody@example.com");
    await user.click(logInButton());
    await screen.findByText("Wrong email or password.");
    await waitFor(() => expect(document.activeElement).toBe(field("Password")));
  });

  it("signs up once for a double click, shows the recovery code, and is signed in", async () => {
    const { fake, user } = await open();
    await user.click(screen.getByRole("button", { name: "Create account" }));
    await user.type(field("Email"), "  ana@example.com ");
    await user.type(field("Password"), " pass with blanks ");
    await user.dblClick(screen.getByRole("button", { name: "Sign up" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Save your recovery code" });
    expect(fake.bodies("POST", "/api/cloud/signup")).toEqual([
      { email: "ana@example.com", password: " pass with blanks " },
    ]);
    const code = within(dialog).getByTestId("recovery-code").textContent ?? "";
    expect(code).toMatch(/^ABCDE-/);
    // Escape does not close it; only the acknowledgement does.
    await user.keyboard("{Escape}");
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.body.textContent).not.toContain(code);
    await screen.findByTestId("cloud-email");
    expect(screen.getByTestId("cloud-email").textContent).toBe("ana@example.com");
  });

  it("shows the recovery code of a sign-up whose answer was lost, and again at the account's first log-in", async () => {
    const { fake, user } = await open((s) => (s.cloud.loseSignupAnswer = true));
    await user.click(screen.getByRole("button", { name: "Create account" }));
    await user.type(field("Email"), "ana@example.com");
    await user.type(field("Password"), "correct horse");
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    let dialog = await screen.findByRole("alertdialog", { name: "Save your recovery code" });
    const code = within(dialog).getByTestId("recovery-code").textContent ?? "";
    expect(code).toMatch(/^ABCDE-/);
    within(dialog).getByText(/didn’t confirm your sign-up, so your account may have been made/);
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    // The log-in form is next, with what was typed and the reason, and finishes it.
    expect(screen.getByRole("alert").textContent).toMatch(/log in with this email and password/);
    expect((field("Email") as HTMLInputElement).value).toBe("ana@example.com");
    expect((field("Password") as HTMLInputElement).value).toBe("correct horse");
    await user.click(logInButton());
    dialog = await screen.findByRole("alertdialog", { name: "Save your recovery code" });
    expect(within(dialog).getByTestId("recovery-code").textContent).toBe(code);
    within(dialog).getByText(/first time Parlox can show you its recovery code/);
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    await screen.findByTestId("cloud-email");
    expect(fake.requests("POST", "/api/cloud/signup")).toHaveLength(1);

    // Later log-ins show no code.
    await user.click(screen.getByRole("button", { name: "Log out" }));
    await user.type(await screen.findByLabelText("Password", { selector: "input" }), "correct horse");
    if (!(field("Email") as HTMLInputElement).value) await user.type(field("Email"), "ana@example.com");
    await user.click(logInButton());
    await screen.findByTestId("cloud-email");
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("warns about a breached password and signs up anyway when asked", async () => {
    const { fake, user } = await open((s) => (s.cloud.breached["password1"] = 3861));
    await user.click(screen.getByRole("button", { name: "Create account" }));
    await user.type(field("Email"), "ana@example.com");
    await user.type(field("Password"), "password1");
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    await screen.findByText(/has appeared in 3,861 known data breaches/);
    await user.click(screen.getByRole("button", { name: "Use it anyway" }));
    await screen.findByRole("alertdialog");
    expect(fake.bodies("POST", "/api/cloud/signup")).toEqual([
      { email: "ana@example.com", password: "password1" },
      { email: "ana@example.com", password: "password1", accept_breached: true },
    ]);
  });

  it("asks for the e-mailed code after the recovery code, blocks resending, and counts down a throttled resend", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake, user } = await open();
    await user.click(screen.getByRole("button", { name: "Create account" }));
    await user.type(field("Email"), "verify@example.com");
    await user.type(field("Password"), "long password");
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    const dialog = await screen.findByRole("alertdialog");
    // The code field waits behind the dialog.
    expect(document.activeElement).not.toBe(screen.queryByLabelText("Code from your email"));
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    await waitFor(() => expect(document.activeElement).toBe(field("Code from your email")));
    const resend = screen.getByRole("button", { name: /Send a new code/ });
    expect(resend.textContent).toBe("Send a new code in 60 s");
    // Unavailable, but it keeps the focus where it has it.
    expect(resend.getAttribute("aria-disabled")).toBe("true");

    await act(() => vi.advanceTimersByTimeAsync(61_000));
    expect(resend.textContent).toBe("Send a new code");
    fake.failNext("POST", "/api/cloud/login", 429, {
      error: "Wait 90 seconds before asking for another code.",
      code: "resend_throttled",
      retry_after: 90,
    });
    await user.click(resend);
    await screen.findByText("Wait a moment before asking for another code.");
    expect(resend.textContent).toBe("Send a new code in 90 s");
    await act(() => vi.advanceTimersByTimeAsync(91_000));
    await user.click(resend);
    await screen.findByText("A new code is on its way to verify@example.com.");
    expect(fake.bodies("POST", "/api/cloud/login").at(-1)).toEqual({
      email: "verify@example.com",
      password: "long password",
      resend: true,
    });

    await user.type(field("Code from your email"), "999 999");
    await user.keyboard("{Enter}");
    await screen.findByText("That code isn’t right. Check it, then try again.");
    await user.clear(field("Code from your email"));
    await user.type(field("Code from your email"), "123 456");
    await user.keyboard("{Enter}");
    await screen.findByTestId("cloud-email");
    expect(fake.bodies("POST", "/api/cloud/login").at(-1)).toEqual({
      email: "verify@example.com",
      password: "long password",
      email_code: "123456",
    });
  });

  it("leaves the focus where the user put it after the code step's Back, so the log-in gets what they typed", async () => {
    const { fake, user } = await open();
    await user.click(screen.getByRole("button", { name: "Create account" }));
    await user.type(field("Email"), "verify@example.com");
    await user.type(field("Password"), "long password");
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    await waitFor(() => expect(document.activeElement).toBe(field("Code from your email")));

    // Back without a choice of the user's: the log-in form starts on its e-mail field.
    await user.click(screen.getByRole("button", { name: "Back" }));
    await waitFor(() => expect(document.activeElement).toBe(field("Email")));

    // Back again, and the user is on the password field before the page's
    // own focus comes: it stays there, and the log-in gets both fields whole.
    await user.click(logInButton());
    await screen.findByLabelText("Code from your email");
    vi.useFakeTimers();
    act(() => screen.getByRole("button", { name: "Back" }).click());
    act(() => field("Password").focus());
    act(() => {
      vi.runOnlyPendingTimers();
    });
    expect(document.activeElement).toBe(field("Password"));
    vi.useRealTimers();
    await user.clear(field("Password"));
    await user.keyboard("long password{Enter}");
    await screen.findByLabelText("Code from your email");
    expect(fake.bodies("POST", "/api/cloud/login").at(-1)).toEqual({
      email: "verify@example.com",
      password: "long password",
    });
  });

  it("logs in with the authenticator code when two-factor is on", async () => {
    const { fake, user } = await open((s) => withAccount(s, { totp_enabled: true }));
    await user.type(field("Email"), "ana@example.com");
    await user.type(field("Password"), "correct horse");
    await user.click(logInButton());
    const code = await screen.findByLabelText("Authenticator code");
    await waitFor(() => expect(document.activeElement).toBe(code));
    expect(screen.queryByRole("button", { name: /Send a new code/ })).toBeNull();
    await user.keyboard("{Enter}");
    expect(screen.getByText("Enter the 6-digit code.")).toBeTruthy();
    await user.type(code, "111111{Enter}");
    await screen.findByText("That code isn’t right. Enter the code your authenticator app shows now.");
    await user.clear(code);
    await user.type(code, "654321{Enter}");
    await screen.findByTestId("cloud-email");
    expect(fake.bodies("POST", "/api/cloud/login").at(-1)).toEqual({
      email: "ana@example.com",
      password: "correct horse",
      totp_code: "654321",
    });
  });

  it("recovers with a pasted code cleaned up, leaving the password as typed, and tells that two-factor went off", async () => {
    const { fake, user } = await open((s) => withAccount(s, { totp_enabled: true }));
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    await user.click(screen.getByRole("button", { name: "Reset password" }));
    expect(screen.getByText("Enter your email.")).toBeTruthy();
    expect(screen.getByText("Enter your recovery code.")).toBeTruthy();
    expect(screen.getByText("Enter a new password.")).toBeTruthy();
    await user.type(field("Email"), " ana@example.com");
    await user.click(field("Recovery code"));
    await user.paste("abcde-fghjk-lmnpq-rstuv-wxyz2\n");
    await user.type(field("New password"), " new pass ");
    await user.click(screen.getByRole("button", { name: "Reset password" }));
    const dialog = await screen.findByRole("alertdialog");
    within(dialog).getByText(/Two-factor authentication was turned off because you used your recovery code/);
    expect(fake.bodies("POST", "/api/cloud/recover")).toEqual([
      { email: "ana@example.com", recovery_code: "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2", new_password: " new pass " },
    ]);
    await user.click(within(dialog).getByRole("button", { name: "I’ve saved it" }));
    // Back on the log-in form, the secrets gone.
    expect(logInButton()).toBeTruthy();
    expect(fake.state.cloud.accounts[0].password).toBe(" new pass ");
  });

  it("shows no status read that started before a log-in and answered after it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake, user } = await open((s) => withAccount(s));
    const stale = deferred<CloudStatus>();
    let timed = true;
    fake.on("GET /api/cloud/status", () => {
      if (!timed) return fake.cloudStatus();
      timed = false;
      return stale.promise;
    });
    // The 30 s read goes out while signed out and stays on its way.
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(fake.callsTo("GET /api/cloud/status")).toHaveLength(1);
    await user.type(field("Email"), "ana@example.com");
    await user.type(field("Password"), "correct horse");
    await user.click(logInButton());
    await screen.findByTestId("cloud-email");
    await act(async () => stale.resolve({ logged_in: false, api_base_url: "", account_stored: true }));
    expect(screen.getByTestId("cloud-email").textContent).toBe("ana@example.com");
    expect(screen.queryByRole("button", { name: "Log in" })).toBeNull();
  });
});

describe("cloud page signed in", () => {
  it("syncs, lists conflicts as text and tells the shell their number (0 when none)", async () => {
    const { fake, bridge, user } = await open((s) => {
      signedIn(s);
      s.cloud.nextSync = { pushed: ["m1", "m2"], pulled: ["m3"], conflicted: ["<b>m4</b>"] };
    });
    expect(screen.getByTestId("last-sync").textContent).toBe("Never");
    // Both clicks land while the sync is on its way: one request.
    const release = fake.hold("POST", "/api/cloud/sync");
    await user.dblClick(screen.getByRole("button", { name: "Sync now" }));
    expect(fake.requests("POST", "/api/cloud/sync")).toHaveLength(1);
    release();
    await screen.findByText("Uploaded 2 meetings · Downloaded 1 meeting · 1 conflict");
    expect(screen.getByTestId("conflicts").textContent).toBe("<b>m4</b>");
    expect(fake.requests("POST", "/api/cloud/sync")).toHaveLength(1);
    expect(bridge.callsTo("NotifyCloudSyncConflict")).toEqual([[1]]);
    await waitFor(() => expect(screen.getByTestId("last-sync").textContent).not.toBe("Never"));

    fake.state.cloud.nextSync = { pushed: null, pulled: null, conflicted: null };
    await user.click(screen.getByRole("button", { name: "Sync now" }));
    release();
    await screen.findByText("Uploaded 0 meetings · Downloaded 0 meetings");
    expect(screen.queryByTestId("conflicts")).toBeNull();
    expect(bridge.callsTo("NotifyCloudSyncConflict")).toEqual([[1], [0]]);
  });

  it("names the meetings a sync left out with their reasons as text, and nothing more once a pass leaves none out", async () => {
    const tooLarge = "fetch meeting m-big: its blob takes 67108865 bytes, more than the 67108864 a blob may hold";
    const markup = '<img src=x onerror="window.__hit=1"> meeting.md: <b>bad</b>';
    const { fake, bridge, user, view } = await open((s) => {
      signedIn(s);
      s.cloud.nextSync = {
        pushed: ["m1"],
        pulled: null,
        conflicted: ["m4"],
        failed: [
          { id: "m-big", error: tooLarge },
          { id: "<i>m-bad</i>", error: markup },
        ],
      };
    });
    await user.click(screen.getByRole("button", { name: "Sync now" }));
    await screen.findByText("Uploaded 1 meeting · Downloaded 0 meetings · 1 conflict · 2 not synced");
    screen.getByText("These meetings were not synced:");
    const rows = within(screen.getByTestId("sync-failed")).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([`m-big: ${tooLarge}`, `<i>m-bad</i>: ${markup}`]);
    expect(within(rows[1]).getByText("<i>m-bad</i>").className).toContain("font-mono");
    expect(view.container.querySelector("img, i, b")).toBeNull();
    // The shell hears of conflicts only; the meetings left out are not conflicts.
    expect(screen.getByTestId("conflicts").textContent).toBe("m4");
    expect(bridge.callsTo("NotifyCloudSyncConflict")).toEqual([[1]]);

    // A later pass without "failed", or with it null, shows no list left over from before.
    for (const next of [
      { pushed: ["m1", "m2"], pulled: null, conflicted: null },
      { pushed: null, pulled: null, conflicted: null, failed: null },
    ]) {
      fake.state.cloud.nextSync = next;
      await user.click(screen.getByRole("button", { name: "Sync now" }));
      await screen.findByText(`Uploaded ${next.pushed?.length ?? 0} meetings · Downloaded 0 meetings`);
      expect(screen.queryByTestId("sync-failed")).toBeNull();
      expect(screen.queryByText("These meetings were not synced:")).toBeNull();
    }
    expect(bridge.callsTo("NotifyCloudSyncConflict")).toEqual([[1], [0], [0]]);
  });

  it("lists this device first and signs the page out when this device is signed out", async () => {
    const { user } = await open(signedIn);
    const list = await screen.findByRole("list", { name: "Devices" });
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(2));
    const rows = within(list).getAllByRole("listitem");
    expect(rows[0].textContent).toContain("This PC");
    expect(rows[0].textContent).toContain("This device");
    await user.click(screen.getByRole("button", { name: "Sign out Laptop" }));
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(1));
    // Unavailable with no other device, yet it can hold the focus.
    const others = screen.getByRole("button", { name: "Sign out all other devices" });
    expect(others.getAttribute("aria-disabled")).toBe("true");
    expect(others).toHaveProperty("disabled", false);
    await user.click(screen.getByRole("button", { name: "Sign out This PC" }));
    await screen.findByRole("button", { name: "Log in" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the log-in forms as soon as the log-out is done, and no status answer takes a form opened after it away", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake, user } = await open(signedIn);
    const whileSignedIn = fake.cloudStatus();
    const answers: { resolve: (s: CloudStatus) => void }[] = [];
    fake.on("GET /api/cloud/status", () => {
      const d = deferred<CloudStatus>();
      answers.push(d);
      return d.promise;
    });
    const releaseLogout = fake.hold("POST", "/api/cloud/logout");
    await user.click(screen.getByRole("button", { name: "Log out" }));
    // While the log-out is on its way the account's own actions wait, the
    // signed-in password row's recovery among them.
    expect(screen.getByRole("button", { name: "Forgot password?" }).matches(":disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Sync now" }).matches(":disabled")).toBe(true);
    // The 30 s read goes out before the service has signed out, and answers late.
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(answers).toHaveLength(1);

    releaseLogout();
    // Signed out before any status read answers.
    await screen.findByRole("button", { name: "Log in" });
    expect(screen.queryByTestId("cloud-email")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    await user.type(field("Recovery code"), "abcde");

    const signedOutNow = fake.cloudStatus();
    expect(signedOutNow.logged_in).toBe(false);
    await act(async () => answers[0].resolve(whileSignedIn));
    for (const a of answers.slice(1)) await act(async () => a.resolve(signedOutNow));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    for (const a of answers.slice(1)) await act(async () => a.resolve(signedOutNow));
    expect(answers.length).toBeGreaterThan(2);
    expect(screen.queryByTestId("cloud-email")).toBeNull();
    expect(field("Recovery code")).toHaveProperty("value", "abcde");
  });

  it("sets up two-factor with the QR code and the key, copied without blanks", async () => {
    const { fake, bridge, user } = await open(signedIn);
    await user.click(screen.getByRole("button", { name: "Set up" }));
    const code = await screen.findByLabelText("Code from the app");
    await waitFor(() => expect(document.activeElement).toBe(code));
    expect(screen.getByTitle("QR code for your authenticator app")).toBeTruthy();
    expect(screen.getByTestId("totp-secret").textContent).toBe("JBSW Y3DP EHPK 3PXP");
    await user.click(screen.getByRole("button", { name: "Copy key" }));
    await screen.findByText("Key copied.");
    expect(bridge.state.copied).toEqual(["JBSWY3DPEHPK3PXP"]);
    await user.type(code, "000000{Enter}");
    await screen.findByText(/code isn.t right/);
    await user.clear(code);
    await user.type(code, "654 321{Enter}");
    await screen.findByText("Two-factor authentication is on.");
    expect(fake.bodies("POST", "/api/cloud/totp/enable").at(-1)).toEqual({ code: "654321" });
    await screen.findByText("Logging in on a new device needs a code from your authenticator app.");
  });

  it("changes the password: mismatch and wrong current password told, a breached one only on request", async () => {
    const { fake, user } = await open((s) => {
      signedIn(s);
      s.cloud.breached["hunter22"] = 1;
    });
    await user.click(screen.getByRole("button", { name: "Change password" }));
    await waitFor(() => expect(document.activeElement).toBe(field("Current password")));
    const save = () => screen.getAllByRole("button", { name: "Change password" }).at(-1) as HTMLElement;
    await user.type(field("Current password"), "wrong");
    await user.type(field("New password"), "hunter22");
    await user.type(field("Type the new password again"), "hunter2");
    await user.click(save());
    await screen.findByText("The new passwords don’t match.");
    await user.type(field("Type the new password again"), "2");
    await user.click(save());
    await screen.findByText("That isn’t your current password.");
    await user.clear(field("Current password"));
    await user.type(field("Current password"), "correct horse");
    await user.click(save());
    await screen.findByText(/appeared in a known data breach/);
    expect(save().getAttribute("aria-disabled")).toBe("true");
    await user.click(screen.getByRole("button", { name: "Use it anyway" }));
    await screen.findByText("Password changed. 1 other device was signed out.");
    expect(fake.bodies("POST", "/api/cloud/change-password").at(-1)).toEqual({
      current_password: "correct horse",
      new_password: "hunter22",
      sign_out_others: true,
      accept_breached: true,
    });
  });

  it("reads the status every 30 s while the window is hidden, and stops when the page closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake, view } = await open(signedIn);
    const reads = () => fake.requests("GET", "/api/cloud/status").length;
    const first = reads();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(reads()).toBe(first + 1);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(reads()).toBe(first + 2);
    vi.restoreAllMocks();
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(90_000));
    expect(reads()).toBe(first + 2);
  });
});
