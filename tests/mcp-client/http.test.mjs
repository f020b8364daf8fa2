import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { connect as connectSocket, createServer } from 'node:net';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { makeHome, PHOENIX, strictRun } from './fixture.mjs';

const build = process.env.PARLOX_BUILD_DIR ?? join(import.meta.dirname, '../../build');
const serverBin = join(build, 'tests/server/parlox_test_server');
const cleanups = [];
after(() => cleanups.reverse().forEach((f) => f()));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The local API service with the settings of `home`, which applies the MCP settings at start.
async function startService(home) {
  const child = spawn(serverBin, ['--home', home], { stdio: ['ignore', 'pipe', 'inherit'] });
  cleanups.push(() => child.kill('SIGTERM'));
  const api = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`test server exited with ${code}`)));
  });
  return api;
}

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'parlox-http-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// Without the test server the test is skipped, except in a strict run, where it fails.
const serverMissing = !existsSync(serverBin) && `test server not built: ${serverBin}`;

test('the loopback endpoint serves the tools to a client with the token', { skip: !strictRun() && serverMissing }, async () => {
  assert.ok(!serverMissing, serverMissing);
  const port = await freePort();
  const token = 'a'.repeat(48);
  const home = makeHome({ allowWrites: false, http: { port, token } });
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  const api = await startService(home);
  const url = `http://127.0.0.1:${port}/mcp`;

  const status = await (await fetch(`${api}/api/mcp`)).json();
  assert.equal(status.http.running, true);
  assert.equal(status.http.url, url);

  const client = await connect(url, token);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 6);
  const detail = await client.callTool({ name: 'get_meeting', arguments: { id: PHOENIX } });
  assert.equal(detail.structuredContent.title, 'Họp dự án Phoenix');
  const missing = await client.callTool({ name: 'search_meetings', arguments: {} });
  assert.equal(missing.isError, true);

  // Without or with a wrong token: 401 with the exact body and challenge.
  for (const auth of [undefined, `Bearer ${'b'.repeat(48)}`, `bearer ${'b'.repeat(48)}`]) {
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    if (auth) headers.Authorization = auth;
    const r = await fetch(url, { method: 'POST', headers, body: '{"jsonrpc":"2.0","id":1,"method":"ping"}' });
    assert.equal(r.status, 401);
    assert.equal(r.headers.get('www-authenticate'), 'Bearer realm="parlox"');
    assert.equal(await r.text(), 'missing or wrong token: copy it from Parlox → Settings → MCP\n');
  }
  // The scheme's name is read in any case: the token with "bearer" passes the check.
  const lower = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: `bearer ${token}` },
    body: '{"jsonrpc":"2.0","id":1,"method":"ping"}',
  });
  assert.notEqual(lower.status, 401);
  assert.equal((await fetch(`http://127.0.0.1:${port}/`)).status, 404);

  // Allowing writes and making a new token re-applies the endpoint: the old
  // session and token stop working, a new connection sees the write tools.
  const put = await (await fetch(`${api}/api/mcp`, { method: 'PUT', body: '{"allow_writes":true}' })).json();
  assert.equal(put.allow_writes, true);
  const rotated = await (await fetch(`${api}/api/mcp/token`, { method: 'POST' })).json();
  assert.notEqual(rotated.http.token, token);
  await assert.rejects(client.listTools());
  await assert.rejects(connect(url, token));
  const again = await connect(url, rotated.http.token);
  assert.equal((await again.listTools()).tools.length, 11);
  await again.close();
});

// Sends a whole request over a plain socket before it reads a byte of the
// answer, as many clients do: the answer's status and body, or the error that
// ended the exchange.
function sendWholeThenRead(port, request) {
  return new Promise((resolve) => {
    const sock = connectSocket(port, '127.0.0.1');
    const chunks = [];
    let sent = false;
    sock.on('error', (err) => resolve({ error: `${sent ? 'reading' : 'sending'}: ${err.code}` }));
    sock.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1] ?? 0);
      resolve({ status, body: text.slice(text.indexOf('\r\n\r\n') + 4) });
    });
    sock.pause();
    sock.write(request, (err) => {
      if (err) return; // the 'error' event says why
      sent = true;
      sock.on('data', (d) => chunks.push(d));
      sock.resume();
    });
  });
}

// A body over the endpoint's 4 MiB limit is refused at its head; a client
// that sends the whole body before it reads the answer still reads the
// refusal rather than a connection reset under it, and so does fetch.
test('a body too large is answered 413 to a client that sends it whole', { skip: !strictRun() && serverMissing }, async () => {
  assert.ok(!serverMissing, serverMissing);
  const port = await freePort();
  const token = 'd'.repeat(48);
  const home = makeHome({ http: { port, token } });
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  await startService(home);
  const headers = {
    Authorization: `Bearer ${token}`,
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
  };
  const body = `{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"${'x'.repeat(5_000_000)}"}}`;
  const head = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  const raw = await sendWholeThenRead(
    port,
    `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${head}Content-Length: ${body.length}\r\n\r\n${body}`,
  );
  assert.deepEqual(raw, { status: 413, body: 'request body too large' });
  const r = await fetch(`http://127.0.0.1:${port}/mcp`, { method: 'POST', headers, body });
  assert.equal(r.status, 413);
  assert.equal(await r.text(), 'request body too large');
});
