// A private PulseAudio daemon for a test whose service records real inputs: a
// null sink "testsink" (the computer's audio is its monitor) and a pipe
// source "testmic" (the microphone), in a directory of its own. The test
// server is pointed at it through PULSE_SERVER.
import { execFile, spawn } from "node:child_process";
import { existsSync, openSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { promisify } from "node:util";

const run = promisify(execFile);

export const pulseaudioBin = "/usr/bin/pulseaudio";

export function pulseAvailable() {
  return existsSync(pulseaudioBin);
}

const micModule = (dir) => [
  "module-pipe-source",
  "source_name=testmic",
  `file=${join(dir, "mic.fifo")}`,
  "format=s16le",
  "rate=16000",
  "channels=1",
];

export async function startPulse(dir) {
  const server = `unix:${join(dir, "native")}`;
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_SERVER: server };
  const log = openSync(join(dir, "daemon.log"), "a");
  const daemon = spawn(
    pulseaudioBin,
    [
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--realtime=no",
      "--high-priority=no",
      "--disable-shm=yes",
      "--log-target=stderr",
      "-L",
      `module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}`,
      "-L",
      "module-null-sink sink_name=testsink",
      "-L",
      micModule(dir).join(" "),
    ],
    { env, stdio: ["ignore", log, log] },
  );
  const pactl = (...args) => run("pactl", args, { env });
  const stop = () => {
    daemon.kill("SIGKILL");
  };
  for (let i = 0; ; i++) {
    try {
      await pactl("info");
      break;
    } catch (e) {
      if (i >= 250 || daemon.exitCode !== null) {
        stop();
        throw new Error(`PulseAudio did not start: ${e}`);
      }
      await delay(20);
    }
  }
  await pactl("set-default-source", "testmic");
  await pactl("set-default-sink", "testsink");
  return {
    server,
    pactl,
    // Takes the microphone away, as a USB microphone pulled out, and gives it back.
    removeMic: () => pactl("unload-module", "module-pipe-source"),
    addMic: async () => {
      await pactl("load-module", ...micModule(dir));
      await pactl("set-default-source", "testmic");
    },
    // Plays a steady tone on the computer's output, as a call or a video would,
    // until the returned function stops it (or the output goes away); its
    // `started` settles once the sound server plays it.
    playTone: () => {
      const player = spawn(
        "pacat",
        ["--verbose", "--playback", "--device=testsink", "--raw", "--format=s16le", "--rate=16000", "--channels=1"],
        { env, stdio: ["pipe", "ignore", "pipe"] },
      );
      let said = "";
      const started = new Promise((resolve, reject) => {
        // Read to its end (a verbose pacat goes on telling its latency), kept only until it plays.
        let playing = false;
        player.stderr.on("data", (d) => {
          if (playing) return;
          said += d;
          playing = said.includes("Stream started");
          if (playing) resolve();
        });
        player.on("exit", () => reject(new Error(`pacat ended before it played: ${said}`)));
      });
      started.catch(() => {});
      const second = Buffer.alloc(32000);
      for (let i = 0; i < 16000; i++)
        second.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
      let stopped = false;
      const feed = () => {
        while (!stopped && player.stdin.write(second));
      };
      player.stdin.on("drain", feed);
      player.stdin.on("error", () => {});
      feed();
      const stop = () => {
        stopped = true;
        player.kill("SIGKILL");
      };
      stop.started = started;
      return stop;
    },
    // Takes the computer's output away, as headphones pulled out, and gives it back.
    removeOutput: () => pactl("unload-module", "module-null-sink"),
    addOutput: async () => {
      await pactl("load-module", "module-null-sink", "sink_name=testsink");
      await pactl("set-default-sink", "testsink");
    },
    stop,
  };
}
