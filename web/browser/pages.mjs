// Steps through the page that several browser tests take on their way to
// what they check.

import assert from "node:assert/strict";

// A request to the service from the page; fails the test unless it succeeds,
// and gives the answer's JSON (null for an empty answer).
export async function api(page, method, path, body) {
  const res = await page.evaluate(
    async ([method, path, body]) => {
      const res = await fetch(path, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, body: await res.text() };
    },
    [method, path, body],
  );
  assert.ok(res.status >= 200 && res.status < 300, `${method} ${path}: ${res.status} ${res.body}`);
  return res.body ? JSON.parse(res.body) : null;
}

// A meeting started and ended through the API; gives its id.
export async function endedMeeting(page, title) {
  const m = await api(page, "POST", "/api/meetings", { title });
  await api(page, "POST", `/api/meetings/${m.id}/end`);
  return m.id;
}

// Opens a route of the page and waits until the frame is up.
export async function open(page, base, fragment) {
  await page.goto(`${base}/${fragment}`);
  await page.waitForSelector("aside.app-sidebar");
}

// Signs up for a cloud account from the Cloud sync page (against the fake
// cloud) and waits for the dialog that shows the recovery code; gives the
// section and that dialog.
export async function startSignUp(page, base, email, password = "a long enough password") {
  await open(page, base, "#/settings/cloud");
  const section = page.locator('[data-section="cloud"]');
  await section.getByRole("button", { name: "Create account" }).click();
  await section.getByLabel("Email").fill(email);
  await section.getByLabel("Password").fill(password);
  await section.getByRole("button", { name: "Sign up" }).click();
  const dialog = page.getByRole("alertdialog", { name: "Save your recovery code" });
  await dialog.waitFor({ timeout: 60000 });
  return { section, dialog };
}

// Creates a cloud account from the Cloud sync page (against the fake cloud),
// acknowledges its recovery code and waits until the page shows it signed in;
// gives the recovery code.
export async function signUpInPage(page, base, email, password = "a long enough password") {
  const { dialog } = await startSignUp(page, base, email, password);
  const code = await dialog.getByTestId("recovery-code").innerText();
  await dialog.getByRole("button", { name: "I’ve saved it" }).click();
  await page.getByTestId("cloud-email").getByText(email).waitFor({ timeout: 60000 });
  return code;
}
