// The page at the size of a real year, in headless Chromium: the test server
// (the real local API with the embedded page) over a generated small home and
// a generated year's home, each figure measured the same way in both and
// printed beside its goal.
//
//   PARLOX_BUILD_DIR=<cmake build dir> node bench/web/page_bench.mjs [--json FILE] [--only small|year]
//
// Long tasks come from a PerformanceObserver ("longtask", over 50 ms); times
// are taken in the page (performance.now) from the action to the frame that
// shows its result. PARLOX_BENCH_IDLE_S sets the idle read window (30 s).
// PARLOX_WEB_DIST=<dir> serves the page from that built front end instead of
// the one embedded in the server (the API still comes from the server), so a
// page change can be measured without rebuilding the server.
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { stubDesktopWindow } from "../../web/browser/pages.mjs";
import { bigId, rareWord, writeHome } from "./homes.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..", "..");
const buildDir = resolve(process.env.PARLOX_BUILD_DIR || join(root, "build"));
const serverBin = join(buildDir, "tests", "server", "parlox_test_server");
const chromiumPath = process.env.PARLOX_CHROMIUM || "/usr/bin/chromium";
const { chromium } = createRequire(join(root, "web", "package.json"))("playwright-core");
const idleSeconds = Number(process.env.PARLOX_BENCH_IDLE_S || 30);
const args = process.argv.slice(2);
const jsonOut = args.includes("--json") ? args[args.indexOf("--json") + 1] : "";
const only = args.includes("--only") ? args[args.indexOf("--only") + 1] : "";
const webDist = process.env.PARLOX_WEB_DIST ? resolve(process.env.PARLOX_WEB_DIST) : "";
const mimeTypes = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

// Everything but the API from `webDist`.
async function serveDist(page, base) {
  await page.route(`${base}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.startsWith("/api/")) return route.continue();
    let file = join(webDist, path === "/" ? "index.html" : path);
    if (!file.startsWith(webDist) || !existsSync(file) || !statSync(file).isFile()) file = join(webDist, "index.html");
    return route.fulfill({
      status: 200,
      contentType: mimeTypes[extname(file)] || "application/octet-stream",
      body: readFileSync(file),
    });
  });
}

function startServer(home) {
  return new Promise((ok, fail) => {
    const child = spawn(serverBin, ["--home", home], {
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        ...process.env,
        PARLOX_HOME: home,
        PULSE_SERVER: `unix:${join(home, "no-sound-server")}`,
      },
    });
    let out = "";
    const timer = setTimeout(() => fail(new Error("test server did not start in 60 s")), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ child, url: m[1] });
      }
    });
    child.stderr.on("data", () => {});
    child.on("exit", (code) => fail(new Error(`test server exited with ${code}`)));
  });
}

// In the page from its first script: every long task, and helpers the
// measurements share.
function pageHelpers() {
  window.__lt = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__lt.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  window.__b = {
    frame,
    // Resolves on the first frame where `test()` holds (checked each frame), after `limit` ms rejects.
    async until(test, limit = 30000) {
      const t0 = performance.now();
      for (;;) {
        const v = test();
        if (v) return v;
        if (performance.now() - t0 > limit) throw new Error("timed out: " + test);
        await frame();
      }
    },
    longest(from, to = Infinity) {
      let max = 0;
      for (const [s, d] of window.__lt) if (s + d >= from && s <= to) max = Math.max(max, d);
      return max;
    },
    scroller(el) {
      for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
        const o = getComputedStyle(p).overflowY;
        if ((o === "auto" || o === "scroll") && p.scrollHeight > p.clientHeight) return p;
      }
      return document.scrollingElement;
    },
    inView(el) {
      if (!el) return false;
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
    },
    // Quiet: no long task for `ms`.
    async settle(ms = 600) {
      for (;;) {
        const t = performance.now();
        await new Promise((r) => setTimeout(r, ms));
        if (window.__b.longest(t) === 0) return;
      }
    },
  };
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : 0;
};

async function go(page, hash) {
  await page.evaluate((h) => {
    window.location.hash = h;
  }, hash);
}

// Sets the hash, waits for `selector`, gives the time to it and the longest task until the page is quiet.
async function timeView(page, hash, selector) {
  return page.evaluate(
    async ([hash, selector]) => {
      const b = window.__b;
      const t0 = performance.now();
      window.location.hash = hash;
      await b.until(() => document.querySelector(selector));
      const first = (await b.frame()) - t0;
      await b.settle();
      return { first, longest: b.longest(t0) };
    },
    [hash, selector],
  );
}

// Sets the hash and waits for the first `selector` to stand whole on the
// screen, as the page opened (never scrolled): the time to that (-1 when it
// is not there within 10 s, or is pushed off the screen by what the page
// draws after it), the longest task until the page is quiet, where its top
// stood then, and how many Tab stops of the view lie before it.
async function timeSeen(page, hash, selector) {
  return page.evaluate(
    async ([hash, selector]) => {
      const b = window.__b;
      const t0 = performance.now();
      window.location.hash = hash;
      await b.until(() => document.querySelector(selector));
      const seen = await b.until(() => b.inView(document.querySelector(selector)), 10000).catch(() => false);
      const first = seen ? (await b.frame()) - t0 : -1;
      await b.settle();
      const el = document.querySelector(selector);
      const stays = b.inView(el);
      const tabbable = [
        ...document.querySelectorAll(
          "main a[href], main button, main input, main select, main textarea, main [tabindex]",
        ),
      ].filter((x) => x.tabIndex >= 0 && !x.disabled && x.getClientRects().length > 0);
      const at = tabbable.findIndex((x) => el.contains(x));
      return {
        first: stays ? first : -1,
        longest: b.longest(t0),
        top: el.getBoundingClientRect().top + window.scrollY,
        tabs: at,
      };
    },
    [hash, selector],
  );
}

async function measureTranscript(page, info) {
  const r = {};
  await go(page, `#/meetings/${bigId}?tab=overview`);
  await page.getByTestId("meeting-title").waitFor({ timeout: 60000 });
  await page.evaluate(() => window.__b.settle());
  // Opening the tab the first time reads the transcript; the second open is what is measured.
  await timeView(page, `#/meetings/${bigId}?tab=transcript`, "[id^=utt-]");
  await timeView(page, `#/meetings/${bigId}?tab=overview`, "[data-testid=detail-action]");
  const open = await timeView(page, `#/meetings/${bigId}?tab=transcript`, "[id^=utt-]");
  r.transcriptFirst = open.first;
  r.transcriptOpenLongest = open.longest;
  r.transcriptNodes = await page.evaluate(() => document.querySelector("main").getElementsByTagName("*").length);
  // Scrolling: 150 frames of 120 px each down the transcript.
  const frames = await page.evaluate(async () => {
    const b = window.__b;
    const box = b.scroller(document.querySelector("[id^=utt-]"));
    box.scrollTop = 0;
    await b.frame();
    let last = await b.frame();
    const d = [];
    for (let i = 0; i < 150; i++) {
      box.scrollTop += 120;
      const now = await b.frame();
      d.push(now - last);
      last = now;
    }
    box.scrollTop = 0;
    return d;
  });
  r.scrollP50 = pct(frames, 50);
  r.scrollP95 = pct(frames, 95);
  r.scrollMax = Math.max(...frames);
  await page.evaluate(() => window.__b.settle());
  const leave = await page.evaluate(async () => {
    const b = window.__b;
    const t0 = performance.now();
    window.location.hash = window.location.hash.replace("tab=transcript", "tab=overview");
    await b.until(() => !document.querySelector("[id^=utt-]") && document.querySelector("[data-testid=detail-action]"));
    const first = (await b.frame()) - t0;
    await b.settle();
    return { first, longest: b.longest(t0) };
  });
  r.leaveLongest = leave.longest;
  // The last action item's "Source": its line in view.
  const jump = await page.evaluate(async (seq) => {
    const b = window.__b;
    const rows = document.querySelectorAll("[data-testid=detail-action]");
    const link = rows[rows.length - 1].querySelector("button[aria-label]");
    const t0 = performance.now();
    link.click();
    // A line never put in view is reported as such (-1), after 10 s.
    const reached = await b.until(() => b.inView(document.getElementById(`utt-${seq}`)), 10000).catch(() => false);
    const first = reached ? (await b.frame()) - t0 : -1;
    await b.settle();
    return { first, longest: b.longest(t0) };
  }, info.lastSource);
  r.sourceJump = jump.first;
  r.sourceLongest = jump.longest;
  return r;
}

async function measureMindMap(page) {
  await go(page, `#/meetings/${bigId}?tab=mindmap`);
  await page.locator("[data-testid=mindmap-canvas] .react-flow__node").first().waitFor({ timeout: 30000 });
  await page.waitForTimeout(800);
  return page.evaluate(() => {
    const vp = document.querySelector("[data-testid=mindmap-canvas] .react-flow__viewport");
    const zoom = new DOMMatrixReadOnly(getComputedStyle(vp).transform).a;
    const topic = [...document.querySelectorAll("[data-testid=mindmap-canvas] .react-flow__node p")][1];
    return {
      mindZoom: zoom,
      mindTextPx: parseFloat(getComputedStyle(topic).fontSize) * zoom,
    };
  });
}

async function measureLists(page, info) {
  const r = {};
  // Each view's code is loaded once before it is measured.
  for (const [hash, sel] of [
    ["#/meetings", "[data-testid=meeting-list] li button"],
    ["#/action-items", "[data-testid=action-row]"],
  ]) {
    await go(page, hash);
    await page.locator(sel).first().waitFor({ timeout: 60000 });
  }
  await go(page, "#/settings");
  await page.evaluate(() => window.__b.settle());
  const list = await timeView(page, "#/meetings", "[data-testid=meeting-list] li button");
  r.listFirst = list.first;
  r.listLongest = list.longest;
  // Typing a search at a normal pace (120 ms a key): the echo of each key, the result after the last.
  const field = page.getByRole("searchbox");
  await field.focus();
  await page.evaluate(() => {
    window.__echo = [];
    document.addEventListener(
      "input",
      (e) => {
        const t = e.timeStamp;
        requestAnimationFrame(() => window.__echo.push([t, performance.now() - t]));
      },
      true,
    );
  });
  await page.keyboard.type(rareWord.toLowerCase(), { delay: 120 });
  const search = await page.evaluate(async (word) => {
    const b = window.__b;
    await b.until(() => window.__echo.length >= word.length);
    const last = window.__echo.at(-1)[0];
    await b.until(() => {
      const titles = [...document.querySelectorAll("[data-testid=meeting-list] li button")];
      return titles.length > 0 && titles.every((x) => x.textContent.includes(word));
    });
    const result = (await b.frame()) - last;
    await b.settle();
    return {
      echo: window.__echo.map((x) => x[1]),
      result,
      longest: b.longest(last - 2000),
    };
  }, rareWord);
  r.echoP50 = pct(search.echo, 50);
  r.echoMax = Math.max(...search.echo);
  r.searchResult = search.result;
  r.searchLongest = search.longest;
  const t0 = await page.evaluate(() => performance.now());
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  r.clearLongest = await page.evaluate(
    async ([t0, word]) => {
      const b = window.__b;
      await b.until(() =>
        [...document.querySelectorAll("[data-testid=meeting-list] li button")].some(
          (x) => !x.textContent.includes(word),
        ),
      );
      await b.settle();
      return b.longest(t0);
    },
    [t0, rareWord],
  );

  await go(page, "#/settings");
  await page.evaluate(() => window.__b.settle());
  const items = await timeSeen(page, "#/action-items", "[data-testid=action-row]");
  r.actionsFirst = items.first;
  r.actionsLongest = items.longest;
  r.actionsTop = items.top;
  r.actionsTabs = items.tabs;
  // Ticking an item far down the page.
  r.tick = await page.evaluate(async () => {
    const b = window.__b;
    const box = b.scroller(document.querySelector("[data-testid=action-row]"));
    box.scrollTop = box.scrollHeight * 0.8;
    await b.frame();
    await b.frame();
    await b.settle(300);
    const mid = window.innerHeight / 2;
    const rows = [...document.querySelectorAll("[data-testid=action-row]")];
    const row = rows.reduce((best, x) =>
      Math.abs(x.getBoundingClientRect().top - mid) < Math.abs(best.getBoundingClientRect().top - mid) ? x : best,
    );
    const box2 = row.querySelector("input[type=checkbox]");
    const t0 = performance.now();
    box2.click();
    // A click is handled at once (React renders a discrete event's update before it returns):
    // the tick shows in the next frame, however long that takes.
    return (await b.frame()) - t0;
  });
  return r;
}

// The live view of a meeting of `lines` lines, by speaker turns of 4 lines or
// of one voice throughout (a Whisper meeting of one microphone: no speaker),
// and the mini window over it.
async function measureLive(page, home, lines, turns) {
  const r = {};
  const res = await page.evaluate(async () => {
    const x = await fetch("/api/meetings", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ title: "Live at length" }),
    });
    return x.json();
  });
  const file = join(home, "meetings", res.id, "utterances.jsonl");
  // Each meeting's lines its own, so that the view of one is never taken for the other's.
  const lineText = (n) => `Live line ${n} of a meeting that goes on${turns ? "" : " in one voice"}.`;
  let seq = 0;
  const line = () => {
    seq++;
    return JSON.stringify({
      seq,
      at: new Date().toISOString(),
      text: lineText(seq),
      translated: `Dòng ${seq}.`,
      ...(turns && { speaker: `spk_${(Math.floor(seq / 4) % 5) + 1}` }),
    });
  };
  writeFileSync(file, Array.from({ length: lines }, line).join("\n") + "\n");
  // Opens the live view; gives the time to its last line and the longest task until quiet.
  const openLive = () =>
    page.evaluate(
      async ([hash, text]) => {
        const b = window.__b;
        const t0 = performance.now();
        window.location.hash = hash;
        await b.until(() => document.querySelector("[data-testid=transcript]")?.textContent.includes(text), 60000);
        const first = (await b.frame()) - t0;
        await b.settle();
        return { first, longest: b.longest(t0) };
      },
      [`#/live/${res.id}`, lineText(seq)],
    );
  r.open = (await openLive()).first;
  await go(page, "#/settings");
  await page.evaluate(() => window.__b.settle());
  const again = await openLive();
  r.reenter = again.first;
  r.drawn = await page.evaluate(() => document.querySelectorAll("[data-testid=transcript] li > div").length);
  // New lines one at a time, each after the one before has shown.
  const costs = [];
  const frames = [];
  for (let i = 0; i < 5; i++) {
    // The longest frame from the line's write to 200 ms after it shows: the work it cost the page.
    const t0 = await page.evaluate(() => {
      const b = window.__b;
      window.__watch = { on: true, max: 0 };
      void (async () => {
        let last = await b.frame();
        while (window.__watch.on) {
          const now = await b.frame();
          window.__watch.max = Math.max(window.__watch.max, now - last);
          last = now;
        }
      })();
      return performance.now();
    });
    appendFileSync(file, line() + "\n");
    const cost = await page.evaluate(
      async ([t0, text]) => {
        const b = window.__b;
        await b.until(() => document.querySelector("[data-testid=transcript]")?.textContent.includes(text), 10000);
        await b.frame();
        await new Promise((r) => setTimeout(r, 200));
        window.__watch.on = false;
        return { longest: b.longest(t0), frame: window.__watch.max };
      },
      [t0, lineText(seq)],
    );
    costs.push(cost.longest);
    frames.push(cost.frame);
  }
  r.lineLongest = Math.max(...costs);
  r.lineFrame = Math.max(...frames);
  Object.assign(r, await measureMini(page, res.id, lineText(seq)));
  await page.evaluate(async (id) => {
    await fetch(`/api/meetings/${id}/end`, { method: "POST" });
  }, res.id);
  return r;
}

// The mini window over the live view, in a page of its own inside a desktop
// window (480 by 260): the lines it draws, and a click on "Subtitle layout",
// which draws them all again larger.
async function measureMini(page, id, lastText) {
  const mini = await page.context().newPage();
  try {
    await mini.setViewportSize({ width: 1280, height: 800 });
    await mini.addInitScript(pageHelpers);
    await stubDesktopWindow(mini);
    const base = new URL(page.url()).origin;
    if (webDist) await serveDist(mini, base);
    await mini.goto(`${base}/#/live/${id}`);
    await mini.getByRole("button", { name: "Mini window" }).click({ timeout: 60000 });
    await mini.locator("[data-compact-root]").waitFor();
    await mini.setViewportSize({ width: 480, height: 260 });
    // At the latest line (taken there, should the mini window not open there).
    await mini.evaluate(async (text) => {
      const b = window.__b;
      const shows = () => document.querySelector("[data-testid=transcript]")?.textContent.includes(text);
      await b.until(() => document.querySelector("[data-testid=transcript] li"), 60000);
      await b.settle();
      if (!shows()) {
        const box = document.querySelector("[data-testid=compact-scroll]");
        box.scrollTop = box.scrollHeight;
      }
      await b.until(shows, 60000);
      await b.settle();
    }, lastText);
    const drawn = await mini.evaluate(() => document.querySelectorAll("[data-testid=transcript] li > div").length);
    const click = await mini.evaluate(async () => {
      const b = window.__b;
      const button = document.querySelector("[aria-label='Subtitle layout']");
      const t0 = performance.now();
      button.click();
      const first = (await b.frame()) - t0;
      await b.settle();
      return { first, longest: b.longest(t0) };
    });
    return {
      miniDrawn: drawn,
      subtitle: click.first,
      subtitleLongest: click.longest,
    };
  } finally {
    await mini.close();
  }
}

async function measureIdle(page) {
  await go(page, `#/meetings/${bigId}?tab=overview`);
  await page.getByTestId("meeting-title").waitFor();
  await page.waitForTimeout(2000);
  let bytes = 0;
  const count = async (req) => {
    const s = await req.sizes().catch(() => null);
    if (s) bytes += s.responseBodySize + s.responseHeadersSize;
  };
  page.on("requestfinished", count);
  await page.waitForTimeout(idleSeconds * 1000);
  page.off("requestfinished", count);
  return { idleBytes: bytes };
}

async function runHome(which) {
  const home = mkdtempSync(join(tmpdir(), `parlox-page-bench-${which}-`));
  const profile = mkdtempSync(join(tmpdir(), "parlox-page-bench-chromium-"));
  const info = writeHome(home, which);
  const server = await startServer(home);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    locale: "en-US",
    viewport: { width: 1280, height: 800 },
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(pageHelpers);
    if (webDist) await serveDist(page, server.url);
    await page.goto(`${server.url}/#/settings`);
    await page.waitForSelector("aside.app-sidebar");
    const r = { ...(await measureTranscript(page, info)) };
    Object.assign(r, await measureMindMap(page));
    Object.assign(r, await measureLists(page, info));
    const lines = which === "year" ? 5500 : 100;
    for (const [prefix, turns] of [
      ["live", true],
      ["liveOne", false],
    ]) {
      const live = await measureLive(page, home, lines, turns);
      for (const [key, value] of Object.entries(live)) r[prefix + key[0].toUpperCase() + key.slice(1)] = value;
    }
    Object.assign(r, await measureIdle(page));
    return r;
  } finally {
    await context.close();
    server.child.kill("SIGTERM");
    rmSync(profile, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
}

const figures = [
  ["transcriptFirst", "Transcript tab: first lines (ms)", "≤ 300"],
  ["transcriptOpenLongest", "  longest task opening it (ms)", "≤ 100"],
  ["transcriptNodes", "  elements in the page with it open", "on screen + margin"],
  ["leaveLongest", "  longest task leaving it for Overview (ms)", "≤ 100"],
  ["sourceJump", "last action's Source: its line in view (ms; -1 never)", "—"],
  ["sourceLongest", "  longest task on that jump (ms)", "≤ 100"],
  ["scrollP50", "transcript scroll frame p50 (ms)", "—"],
  ["scrollP95", "transcript scroll frame p95 (ms)", "≤ 33"],
  ["scrollMax", "transcript scroll frame max (ms)", "—"],
  ["mindZoom", "mind map zoom at opening", "readable"],
  ["mindTextPx", "  topic text on screen (px)", "≥ 10"],
  ["listFirst", "meeting list: first rows (ms)", "≤ 300"],
  ["listLongest", "  longest task opening it (ms)", "—"],
  ["echoP50", "search typed: echo p50 (ms)", "≤ 50"],
  ["echoMax", "search typed: echo max (ms)", "≤ 50"],
  ["searchResult", "search result after the last key (ms)", "≤ 300"],
  ["searchLongest", "  longest task while typing (ms)", "—"],
  ["clearLongest", "  longest task clearing the search (ms)", "—"],
  ["actionsFirst", "action items: first row in view (ms; -1 never)", "≤ 300"],
  ["actionsLongest", "  longest task opening it (ms)", "—"],
  ["actionsTop", "  first row's top (px; the window is 800 high)", "< 800"],
  ["actionsTabs", "  Tab stops of the view before the first row", "few (≤ 12)"],
  ["tick", "tick far down: shown after (ms)", "≤ 100"],
  ...[
    ["live", "turns of 4"],
    ["liveOne", "one voice"],
  ].flatMap(([p, what]) => [
    [`${p}Open`, `live view, ${what} (5,500 lines; small 100): opened (ms)`, "—"],
    [`${p}Reenter`, "  re-entered (ms)", "—"],
    [`${p}Drawn`, "  line elements drawn", "in view + margin"],
    [`${p}LineLongest`, "  longest task per new line (ms)", "not growing (≈ small)"],
    [`${p}LineFrame`, "  longest frame per new line (ms)", "not growing (≈ small)"],
    [`${p}MiniDrawn`, "  mini window: line elements drawn", "in view + margin"],
    [`${p}Subtitle`, '  mini window: "Subtitle layout" shown after (ms)', "not growing (≈ small)"],
    [`${p}SubtitleLongest`, "  mini window: longest task on that click (ms)", "≤ 100"],
  ]),
  ["idleBytes", `bytes read idle on a meeting's page in ${idleSeconds} s`, "not the list"],
];

const results = {};
for (const which of ["small", "year"]) {
  if (only && only !== which) continue;
  const started = Date.now();
  results[which] = await runHome(which);
  console.error(`${which} home measured in ${((Date.now() - started) / 1000).toFixed(0)} s`);
}
const fmt = (v) => (v === undefined ? "-" : Number.isInteger(v) ? String(v) : v.toFixed(v < 10 ? 2 : 0));
console.log(`${"figure".padEnd(60)} ${"goal".padEnd(22)} ${"small".padStart(9)} ${"year".padStart(9)}`);
for (const [key, label, goal] of figures) {
  console.log(
    `${label.padEnd(60)} ${goal.padEnd(22)} ${fmt(results.small?.[key]).padStart(9)} ${fmt(results.year?.[key]).padStart(9)}`,
  );
}
if (jsonOut) writeFileSync(jsonOut, JSON.stringify(results, null, 2) + "\n");
