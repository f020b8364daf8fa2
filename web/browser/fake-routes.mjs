// Answers the API routes that the test server does not serve yet (it answers
// them with the entry document) from the typed fake of tests/fake-api.ts, so
// a test moves to the real route as soon as the service serves it; and the
// few answers a served route cannot give in a test (this machine's figures, a
// key check by an outside provider).
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const loaded = new Map();

// A module of the unit tests' fakes, loaded once through Vite.
function testModule(name) {
  if (!loaded.has(name)) {
    loaded.set(
      name,
      runnerImport(resolve(here, `../tests/${name}`), {
        configFile: resolve(here, "../vite.config.ts"),
        logLevel: "error",
      }).then((r) => r.module),
    );
  }
  return loaded.get(name);
}

// The fake's module (FakeApi, answerText, ...).
export function fakeApiModule() {
  return testModule("fake-api.ts");
}

// Makes every page of the test a desktop window: the fake desktop bridge of
// tests/fake-bridge.ts is put in place before the page's own scripts run.
// Its state is window.__parloxBridge.state.
export async function injectFakeBridge(page, init = {}) {
  const { installFakeBridge } = await testModule("fake-bridge.ts");
  await page.addInitScript(installFakeBridge, init);
}

async function unserved(res) {
  if (/^text\/html/.test(res.headers()["content-type"] ?? "")) return true;
  if (res.status() !== 404 && res.status() !== 405) return false;
  try {
    return typeof JSON.parse(await res.text())?.code !== "string";
  } catch {
    return true;
  }
}

// Routes /api/ requests of the page through the real service first; an answer
// in HTML (the entry document), or a 404/405 without an error code, means the
// route is not served yet, and the fake answers instead.
// Gives the fake, whose state the test can read and change.
export async function fakeUnservedRoutes(page, edit) {
  const { FakeApi, answerText } = await fakeApiModule();
  const fake = new FakeApi(edit);
  await page.route(
    (url) => url.pathname.startsWith("/api/"),
    (route) =>
      answer(route).catch(() => {
        // The page went away while the answer was on its way.
      }),
  );
  return { fake };

  async function answer(route) {
    const req = route.request();
    const real = await route.fetch();
    if (!(await unserved(real))) {
      await route.fulfill({ response: real });
      return;
    }
    const url = new URL(req.url());
    let body;
    const raw = req.postData();
    if (raw) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = undefined;
      }
    }
    const a = answerText(
      await fake.handle({ method: req.method(), path: url.pathname, query: url.searchParams, body }),
    );
    await route.fulfill({ status: a.status, contentType: a.contentType, body: a.body });
  }
}

// Answers `path` with the service's own JSON answer as `edit` changes it: for
// what a test cannot set on the service, such as the memory, disk and
// self-hosting verdict of the machine the tests run on.
export async function editServedAnswer(page, path, edit) {
  await page.route(
    (url) => url.pathname === path,
    async (route) => {
      const real = await route.fetch();
      const body = await real.json();
      edit(body);
      await route.fulfill({ response: real, body: JSON.stringify(body) });
    },
  );
}

// Answers the key check of a provider whose service is outside this machine as
// that service would: the keys in `good` work, any other is refused.
export async function answerKeyCheck(page, name, good) {
  await page.route(
    (url) => url.pathname === `/api/providers/${name}/verify`,
    async (route) => {
      const key = route.request().postDataJSON()?.api_key ?? "";
      await route.fulfill({
        json: good.includes(key) ? { ok: true } : { ok: false, error: `Invalid API key for ${name}` },
      });
    },
  );
}
