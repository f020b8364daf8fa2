// Loopback stand-ins for the services the local API talks to on this machine,
// speaking as much of each one's protocol as the service uses. The settings
// point at them (PUT /api/config) the way a user's settings point at the real
// ones.
import { createServer } from "node:http";
import { setTimeout as delay } from "node:timers/promises";

async function listen(handler) {
  const server = createServer((req, res) => {
    handler(req, res).catch((e) => {
      res.destroy(e);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections();
      }),
  };
}

async function readJson(req) {
  let raw = "";
  for await (const chunk of req) raw += chunk;
  return JSON.parse(raw || "{}");
}

function answerJson(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

// A Whisper server: any answer to the service's reachability probe, and a
// transcription that finds no speech, or finds `segments` ({start, end, text},
// in seconds) in a whole file; `failing` makes every transcription fail, and
// `stalling` leaves every transcription without an answer.
export function startWhisper({ segments = [], failing = false, stalling = false } = {}) {
  return listen(async (req, res) => {
    if (req.method === "POST" && req.url === "/inference") {
      for await (const chunk of req) void chunk;
      if (stalling) return;
      if (failing) return answerJson(res, 500, { error: "model not loaded" });
      return answerJson(res, 200, { text: segments.map((s) => s.text).join(" "), segments });
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>Whisper.cpp server</title>");
  });
}

// Ollama: lists the models it has (GET /api/tags) and downloads one (POST
// /api/pull) as a stream of progress lines sent a little apart. `pulled` holds
// the names it was asked to download.
export async function startOllama(installed = []) {
  const models = new Set(installed);
  const pulled = [];
  const service = await listen(async (req, res) => {
    if (req.method === "GET" && req.url === "/api/tags") {
      return answerJson(res, 200, { models: [...models].map((name) => ({ name, model: name })) });
    }
    if (req.method === "POST" && req.url === "/api/pull") {
      const { model } = await readJson(req);
      pulled.push(model);
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      const total = 6_600_000_000;
      const lines = [
        { status: "pulling manifest" },
        ...[0, 0.45, 1].map((f) => ({ status: "pulling 3f2a", digest: "sha256:3f2a", total, completed: total * f })),
        { status: "verifying sha256 digest" },
        { status: "writing manifest" },
      ];
      for (const line of lines) {
        res.write(JSON.stringify(line) + "\n");
        await delay(100);
      }
      models.add(model);
      res.end(JSON.stringify({ status: "success" }) + "\n");
      return;
    }
    if (req.method === "GET" && req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("Ollama is running");
      return;
    }
    answerJson(res, 404, { error: "not found" });
  });
  return { ...service, pulled };
}
