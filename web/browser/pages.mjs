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

// The desktop window's runtime and bridge, as the page finds them inside the
// desktop window, recording every call (`window.__calls`) and the window's
// state (`window.__win`); its position calls add an offset, as the real
// window's do.
export async function stubDesktopWindow(page) {
  await page.addInitScript(() => {
    const win = { w: 1280, h: 800, x: 40, y: 30, onTop: false };
    const calls = [];
    window.__win = win;
    window.__calls = calls;
    const rec =
      (name, fn = () => {}) =>
      (...a) => {
        calls.push(`${name}(${a.join(",")})`);
        return fn(...a);
      };
    window.runtime = {
      WindowGetSize: () => Promise.resolve({ w: win.w, h: win.h }),
      WindowGetPosition: () => Promise.resolve({ x: win.x, y: win.y }),
      WindowSetSize: rec("SetSize", (w, h) => Object.assign(win, { w, h })),
      WindowSetMinSize: rec("SetMinSize"),
      WindowSetPosition: rec("SetPosition", (x, y) => Object.assign(win, { x: x + 7, y: y + 31 })),
      WindowSetAlwaysOnTop: rec("OnTop", (on) => Object.assign(win, { onTop: on })),
      WindowSetSystemDefaultTheme: rec("Theme"),
      WindowSetDarkTheme: rec("Theme"),
      WindowSetLightTheme: rec("Theme"),
      WindowSetBackgroundColour: rec("Background"),
      EventsOn: () => () => {},
    };
    const bridge =
      (name, v) =>
      (...a) => {
        calls.push(`${name}(${a.join(",")})`);
        return Promise.resolve(v);
      };
    window.go = {
      main: {
        DesktopBridge: {
          SetCompactMode: bridge("SetCompactMode"),
          SetCompactTransparent: bridge("SetCompactTransparent"),
          CompactTransparentSupported: bridge("CompactTransparentSupported", true),
          ReadyForEvents: bridge("ReadyForEvents"),
        },
      },
    };
  });
}
