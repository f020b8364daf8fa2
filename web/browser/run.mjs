// Browser suite: starts the test server (the real local API service with the
// embedded front end) over a temporary application directory with fixture
// meetings, drives headless Chromium through playwright-core and checks what a
// user meets. Screenshots go to web/test-results/ (not committed).
//
//   PARLOX_BUILD_DIR=<cmake build dir> node browser/run.mjs
// PARLOX_BROWSER_TESTS=<text> runs only the tests whose names contain the text.
// PARLOX_BROWSER_SHARD=<k>/<n> runs the k-th of n shares of them (every n-th
// test from the k-th, counting from 0): runs of the shares side by side each
// have their own server, Chromium and directories.
import { spawn } from "node:child_process";
import {
  appendFileSync,
  chmodSync,
  existsSync,
  lchownSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  rmSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { writeFixtures } from "./fixtures.mjs";
import { pulseAvailable, startPulse } from "./pulse.mjs";
import { suite } from "./suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "..");
const buildDir = resolve(process.env.PARLOX_BUILD_DIR || join(webDir, "..", "build"));
const serverBin = join(buildDir, "tests", "server", "parlox_test_server");
const chromium = process.env.PARLOX_CHROMIUM || "/usr/bin/chromium";

// A strict run (CI set, or PARLOX_STRICT_TESTS=1 as ./dev test sets it) fails where a
// developer's run skips; PARLOX_STRICT_TESTS, when set, decides alone.
const strictRun =
  process.env.PARLOX_STRICT_TESTS !== undefined ? process.env.PARLOX_STRICT_TESTS === "1" : Boolean(process.env.CI);

// A skip is also said in the run's list of skips (PARLOX_SKIPPED_LOG, which ./dev test reads back).
function noteSkip(what, why) {
  if (process.env.PARLOX_SKIPPED_LOG) appendFileSync(process.env.PARLOX_SKIPPED_LOG, `${what}: ${why}\n`);
}

function skip(why) {
  if (strictRun) {
    console.error(`browser tests cannot run: ${why}`);
    process.exit(1);
  }
  console.log(`browser tests skipped: ${why} (a strict run fails here instead)`);
  noteSkip("the browser suite", why);
  process.exit(0);
}

if (!existsSync(serverBin)) skip(`no test server at ${serverBin} (build the CMake target parlox_test_server first)`);
if (!existsSync(chromium)) skip(`no Chromium at ${chromium}`);

const { chromium: pw } = await import("playwright-core");

const home = mkdtempSync(join(tmpdir(), "parlox-web-home-"));
const profile = mkdtempSync(join(tmpdir(), "parlox-web-chromium-"));
const artefacts = join(webDir, "test-results");
mkdirSync(artefacts, { recursive: true });
const fixtures = writeFixtures(home);

// The user a test's service runs as where file modes must bind: "nobody"
// when the suite runs as root (whom modes do not bind), else the suite's own.
const ordinaryUser = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : undefined;

// Gives path and everything below it to the user (links themselves, not followed).
function giveTo(path, { uid, gid }) {
  lchownSync(path, uid, gid);
  if (!lstatSync(path).isDirectory()) return;
  for (const name of readdirSync(path)) giveTo(join(path, name), { uid, gid });
}

// With fakeCloud the server's cloud account talks to a fake cloud service in
// the server's process, whose address comes back as `cloud`. With a sound
// server (a PulseAudio daemon's address) the server records from it; without
// one, no sound server answers. With user (uid and gid) the server runs as
// that user.
function startServer(dir = home, fakeCloud = false, soundServer = undefined, user = undefined) {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn(serverBin, ["--home", dir, ...(fakeCloud ? ["--fake-cloud"] : [])], {
      ...user,
      stdio: ["ignore", "pipe", "pipe"],
      // No sound server answers the suite's service, on any machine (unless a
      // test brings its own): a meeting's capture fails to start the same way
      // everywhere.
      env: { ...process.env, PARLOX_HOME: home, PULSE_SERVER: soundServer ?? `unix:${join(dir, "no-sound-server")}` },
    });
    let out = "";
    let err = "";
    const timer = setTimeout(() => rejectStart(new Error(`test server did not start in 20 s\n${err}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveStart({ child, url: m[1], cloud: /fake cloud on (\S+)/.exec(out)?.[1] });
      }
    });
    child.stderr.on("data", (d) => {
      err += d;
      process.stderr.write(d);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      rejectStart(new Error(`test server exited with ${code}\n${err}`));
    });
  });
}

// One Chromium for the run (starting one costs more than many a test); a
// browser that went away (a crash) is started again for the next test.
let browser;
async function theBrowser() {
  if (browser?.isConnected()) return browser;
  browser = await pw.launch({
    executablePath: chromium,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return browser;
}

const only = process.env.PARLOX_BROWSER_TESTS;
const shard = /^(\d+)\/(\d+)$/.exec(process.env.PARLOX_BROWSER_SHARD ?? "0/1");
if (!shard || Number(shard[1]) >= Number(shard[2])) {
  console.error(`PARLOX_BROWSER_SHARD is k/n with k < n, not "${process.env.PARLOX_BROWSER_SHARD}"`);
  process.exit(2);
}
const chosen = (only ? suite.filter((t) => t.name.includes(only)) : suite).filter(
  (_, i) => i % Number(shard[2]) === Number(shard[1]),
);
let server;
let failures = 0;
try {
  server = await startServer();
  for (const test of chosen) {
    // Every test gets a context of its own: a fresh profile (storage, cookies,
    // cache and permissions its own), as a browser of its own would have.
    const context = await (
      await theBrowser()
    ).newContext({
      locale: test.locale ?? "en-US",
      colorScheme: test.colorScheme ?? "light",
      viewport: { width: 1280, height: 800 },
    });
    const page = await context.newPage();
    const consoleErrors = [];
    page.on("pageerror", (e) => consoleErrors.push(String(e)));
    page.on("dialog", (d) => {
      consoleErrors.push(`unexpected dialog: ${d.message()}`);
      void d.dismiss();
    });
    const started = Date.now();
    // A test that needs an application directory of its own gets its own server.
    let own;
    let dir = home;
    // Further services a test starts (another computer), each over a directory of its own.
    const more = [];
    // The sound server of a test that records real inputs.
    let pulse;
    const startService = async (prepare) => {
      const moreDir = mkdtempSync(join(profile, "home-"));
      prepare?.(moreDir);
      const s = await startServer(moreDir);
      more.push(s);
      return { base: s.url, home: moreDir };
    };
    try {
      if (test.pulse && !pulseAvailable()) {
        if (strictRun) throw new Error("no PulseAudio daemon to record from");
        console.log(`skip ${test.name}: no PulseAudio daemon (a strict run fails here instead)`);
        noteSkip(`browser test "${test.name}"`, "no PulseAudio daemon");
        continue;
      }
      if (test.home || test.fakeCloud || test.pulse) {
        dir = mkdtempSync(join(profile, "home-"));
        test.home?.(dir);
        if (test.pulse) pulse = await startPulse(mkdtempSync(join(profile, "pulse-")));
        // A test whose service runs as an ordinary user gives it the directory.
        const user = test.ordinaryUser ? ordinaryUser : undefined;
        if (user) {
          chmodSync(profile, 0o711);
          giveTo(dir, user);
        }
        own = await startServer(dir, test.fakeCloud === true, pulse?.server, user);
      }
      await test.run({
        page,
        context,
        base: own?.url ?? server.url,
        cloud: own?.cloud,
        home: dir,
        startService,
        pulse,
        fixtures,
        artefacts,
        shot: (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true }),
      });
      if (consoleErrors.length) throw new Error(`page errors: ${consoleErrors.join("; ")}`);
      console.log(`ok   ${test.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failures++;
      console.log(`FAIL ${test.name}: ${e?.stack ?? e}`);
      await page
        .screenshot({ path: join(artefacts, `FAIL-${test.name.replace(/[^a-z0-9]+/gi, "-")}.png`), fullPage: true })
        .catch(() => {});
    } finally {
      await context.close();
      own?.child.kill("SIGTERM");
      for (const s of more) s.child.kill("SIGTERM");
      pulse?.stop();
    }
  }
} catch (e) {
  failures++;
  console.log(`FAIL setup: ${e?.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  server?.child.kill("SIGTERM");
  rmSync(profile, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
console.log(failures ? `${failures} browser test(s) failed` : `all ${chosen.length} browser tests passed`);
process.exit(failures ? 1 : 0);
