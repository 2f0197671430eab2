// Drives web/localservice.js in headless Chromium against the real service:
// starts the service from a temporary copy of its folder, serves the test page
// and the module over http from 127.0.0.1, opens the page in Chromium and
// waits for the page to post its results.
//
// usage: node run.mjs --bin BUILD/bin --web SOURCE/web [--chromium PATH] [--page NAME]
// --page names the test page in page/ (test.html by default). For attach.html
// the service's simulated desktop holds a browser window whose title the page
// sets through the harness, and the page drives Chromium through the harness
// (DevTools protocol over a pipe) for what a page cannot do to itself.
// With --bench glue it measures instead (see benchGlue) and prints figures.
// Exit status: 0 all checks passed, 1 a check failed or nothing came back.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
// Bounds for a slow or loaded machine; a run normally takes a few seconds.
const SERVICE_START_TIMEOUT_MS = 30000;
const PAGE_TIMEOUT_MS = 240000;

function parseArgs(argv) {
  const args = { chromium: process.env.CHROMIUM || '/usr/bin/chromium', page: 'test.html' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    args[key] = argv[i + 1];
  }
  if (args.bench) args.page = 'demo.html';
  if (!args.bin || !args.web) {
    console.error('usage: node run.mjs --bin BUILD/bin --web SOURCE/web [--chromium PATH]');
    process.exit(2);
  }
  return args;
}

function log(...parts) {
  console.log(`[browser-test ${new Date().toISOString().slice(11, 23)}]`, ...parts);
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function freePortRange(count) {
  for (let attempt = 0; attempt < 200; attempt++) {
    const start = 20000 + crypto.randomInt(40000);
    let free = true;
    for (let p = start; p < start + count && free; p++) free = await portIsFree(p);
    if (free) return start;
  }
  throw new Error('no free port range found');
}

// The service in a temporary copy of its folder, with a port range and a
// single-instance key of its own, as the black-box tests start it.
async function startService(binDir, tempRoot, browserFile) {
  const dir = fs.mkdtempSync(path.join(tempRoot, 'service-'));
  for (const name of ['localservice', 'libvideo_control.so', 'libslf.so']) {
    fs.copyFileSync(path.join(binDir, name), path.join(dir, name));
  }
  fs.chmodSync(path.join(dir, 'localservice'), 0o755);
  const start = await freePortRange(3);
  fs.writeFileSync(
    path.join(dir, 'LocalServiceConfig.json'),
    JSON.stringify({
      ServicePortStart: start,
      ServicePortEnd: start + 3,
      SingleInstance: `browser-test-${crypto.randomUUID()}`,
    }),
  );
  const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', QT_LOGGING_RULES: '*.debug=true' };
  delete env.LD_LIBRARY_PATH;
  delete env.LOCALSERVICE_TEST_BROWSER;
  if (browserFile) env.LOCALSERVICE_TEST_BROWSER = browserFile;
  const child = spawn(path.join(dir, 'localservice'), [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start:\n${output}`)), SERVICE_START_TIMEOUT_MS);
    const onData = (chunk) => {
      output += chunk.toString();
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(output);
      if (match && output.includes('server start end')) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code} during start:\n${output}`));
    });
  });
  child.removeAllListeners('exit');
  return { child, port, rangeStart: start, output: () => output };
}

// Session values as a device would make them, and the value the service
// recomputes: HMAC-SHA-256 keyed with the hex SHA-256 of user+iterations+challenge
// over the fixed request text followed by user and random.
function sessionCase(user, challenge, iterations, random) {
  const key = crypto.createHash('sha256').update(`${user}${iterations}${challenge}`).digest('hex');
  const sessionID = crypto
    .createHmac('sha256', key)
    .update(`GET/VELMO/Security/sessionLogin/capabilities${user}${random}`)
    .digest('hex');
  return { sessionID, user, challenge, iterations, random };
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css' };

function serveFile(res, root, relative) {
  const file = path.normalize(path.join(root, relative));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
  res.end(fs.readFileSync(file));
}

// Static files, the page's configuration, and the two channels back from the
// page: progress lines and the final results.
function startPageServer(webDir, config, sink) {
  const pageDir = path.join(HERE, 'page');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        if (url.pathname === '/drive' && sink.drive) {
          sink.drive(body).then(
            (result) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ result })),
            (error) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ error: String(error && error.message) })),
          );
          return;
        }
        res.writeHead(204).end();
        if (url.pathname === '/log') sink.log(body);
        else if (url.pathname === '/result') sink.result(body);
        else if (url.pathname === '/browser-title' && sink.title) sink.title(body);
      });
      return;
    }
    if (url.pathname === '/service-state' && sink.state) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(sink.state(url.searchParams.get('uuid') || '')));
      return;
    }
    if (url.pathname === '/config.json') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(config));
    } else if (url.pathname.startsWith('/web/')) {
      serveFile(res, path.resolve(webDir), decodeURIComponent(url.pathname.slice(5)));
    } else if (url.pathname.startsWith('/test/')) {
      serveFile(res, pageDir, decodeURIComponent(url.pathname.slice(6)));
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A stand-in for the service on the HTTP channel that drops the page at its
// first poll, which the real one does only after 75 s of silence. The page's
// second handshake gets a new uuid, and the first poll under it an event.
function startDroppingService() {
  let handshakes = 0;
  const polled = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      let message = {};
      try {
        message = JSON.parse(body);
      } catch {
        // answered as an unknown command
      }
      const answer = (text, delayMs = 0) =>
        setTimeout(() => {
          res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
          res.end(text);
        }, delayMs);
      const uuid = String(message.uuid || '');
      switch (message.cmd) {
        case 'system.webconnect':
          handshakes++;
          answer(JSON.stringify({ errorCode: 0, errorModule: 0, uuid: `{dropped-page-${handshakes}}`, version: '1.0' }));
          break;
        case 'system.get':
          if (uuid === '{dropped-page-1}') answer('invalid');
          else if (!polled.has(uuid)) {
            polled.add(uuid);
            answer(JSON.stringify({ cmd: 'test.afterReconnect', uuid }));
          } else answer('timeout', 500);
          break;
        case 'system.disconnect':
          answer('disconnect');
          break;
        default:
          answer(JSON.stringify({ errorCode: 0, errorModule: 0, sequence: message.sequence, uuid }));
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A stand-in for the service on the WebSocket channel that answers in the
// order of the requests, as the real one does, but "test.slow" only after
// SLOW_ANSWER_MS and with an answer that echoes no sequence (the empty one),
// so that a page whose call timed out meets its late answer.
const SLOW_ANSWER_MS = 1500;
function startLateService() {
  const server = http.createServer((req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket) => {
    const accept = crypto
      .createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const send = (text) => {
      const payload = Buffer.from(text);
      const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
      socket.write(Buffer.concat([head, payload]));
    };
    // Answers leave one after another, each when its turn and its time have come.
    let queue = Promise.resolve();
    const answer = (text, delayMs = 0) => (queue = queue.then(() => new Promise((resolve) => setTimeout(() => resolve(send(text)), delayMs))));
    let buffer = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      // Client frames: final text frames, masked, lengths under 64 KiB.
      while (buffer.length >= 6) {
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) {
          length = buffer.readUInt16BE(2);
          at = 4;
        }
        if (buffer.length < at + 4 + length) break;
        const mask = buffer.subarray(at, at + 4);
        const payload = Buffer.from(buffer.subarray(at + 4, at + 4 + length).map((b, i) => b ^ mask[i % 4]));
        const opcode = buffer[0] & 0x0f;
        buffer = buffer.subarray(at + 4 + length);
        if (opcode === 8) {
          socket.end();
          return;
        }
        let message = {};
        try {
          message = JSON.parse(payload.toString());
        } catch {
          // answered as an unknown command: not at all
        }
        if (message.cmd === 'system.webconnect') answer(JSON.stringify({ errorCode: 0, errorModule: 0, uuid: '{late-page}', version: '1.0' }));
        else if (message.cmd === 'test.slow') answer('', SLOW_ANSWER_MS);
        else answer(JSON.stringify({ errorCode: 0, errorModule: 0, sequence: message.sequence, uuid: message.uuid, echoed: message.cmd }));
      }
    });
    socket.on('error', () => socket.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The DevTools protocol over the pipe Chromium opens on fds 3 and 4:
// JSON messages ended by a NUL byte.
class DevTools {
  constructor(input, output) {
    this.input = input;
    this.nextId = 1;
    this.pending = new Map();
    let buffer = '';
    output.on('data', (chunk) => {
      buffer += chunk.toString();
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        const entry = message.id !== undefined && this.pending.get(message.id);
        if (!entry) continue;
        this.pending.delete(message.id);
        if (message.error) entry.reject(new Error(`${entry.method}: ${message.error.message}`));
        else entry.resolve(message.result);
      }
    });
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const answered = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
    this.input.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    let timer;
    const expiry = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${method}: no answer`)), 30000)));
    return Promise.race([answered, expiry]).finally(() => clearTimeout(timer));
  }

  // A session on the page target whose URL contains `part`.
  async pageSession(part) {
    const { targetInfos } = await this.send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page' && t.url.includes(part));
    if (!target) throw new Error(`no page target for ${part}`);
    const { sessionId } = await this.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    return sessionId;
  }
}

const FOREIGN_HOST = 'public-site.example';

function startChromium(executable, url, tempRoot) {
  const profile = fs.mkdtempSync(path.join(tempRoot, 'chromium-'));
  const args = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-extensions',
    '--disable-dev-shm-usage',
    '--password-store=basic',
    '--mute-audio',
    // A public site for the page that the service must refuse.
    `--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`,
    '--remote-debugging-pipe',
    `--user-data-dir=${profile}`,
    url,
  ];
  // A group of its own, so that its helper processes go with it.
  const child = spawn(executable, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const devtools = new DevTools(child.stdio[3], child.stdio[4]);
  return { child, devtools, output: () => output };
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function stopGroup(child) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  if (!(await waitForExit(child, 10000))) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    await waitForExit(child, 5000);
  }
}

async function stopService(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if (!(await waitForExit(child, 10000))) {
    child.kill('SIGKILL');
    await waitForExit(child, 5000);
  }
}

// What the service's debug output says about the page's window: one
// "window state" line per change. The page's newest window (the highest
// number) is the one it has; the last line about it is what it holds now.
// An earlier window may say it went after the newest one came.
function windowStates(output, uuid) {
  const states = [];
  let newest = 0;
  const pattern = /^window state (\S+) window=(\d+) (?:destroyed|visible=(\d) page=(\S+) offset=(\S+) geometry=(\S+) region=(\S+))$/gm;
  for (const m of output.matchAll(pattern)) {
    if (m[1] !== uuid) continue;
    const window = Number(m[2]);
    if (window < newest) continue;
    newest = window;
    if (m[3] === undefined) states.push({ destroyed: true, visible: false });
    else states.push({ visible: m[3] === '1', page: m[4], offset: m[5], geometry: m[6], region: m[7] });
  }
  return { count: states.length, last: states[states.length - 1] || null };
}

async function waitForOutput(service, start, pattern, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (pattern.test(service.output().slice(start))) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

async function main() {
  const args = cli;
  const tempRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'localservice-browser-'));
  let service;
  let pageServer;
  let chromium;
  let droppingService;
  let lateService;
  let results;
  try {
    // attach.html: a simulated browser window of 1280x900 at 0,0; its title comes from the page.
    const simulated = args.page === 'attach.html';
    const browserFile = path.join(tempRoot, 'browser.txt');
    if (simulated) fs.writeFileSync(browserFile, '0 0 1280 900 0 0\n\n');
    service = await startService(path.resolve(args.bin), tempRoot, simulated ? browserFile : '');
    log(`service listens on ${service.port}`);
    droppingService = await startDroppingService();
    lateService = await startLateService();
    // A file the point-list library reads and refuses.
    const pointFile = path.join(tempRoot, 'points.slf');
    fs.writeFileSync(pointFile, 'not a point file\n');
    const config = {
      foreignHost: FOREIGN_HOST,
      pointFile,
      port: service.port,
      droppingPort: droppingService.address().port,
      latePort: lateService.address().port,
      // Ports of the service's range where nothing listens.
      idlePorts: [service.rangeStart + 1, service.rangeStart + 2].filter((p) => p !== service.port),
      session: sessionCase('admin', '4f2a9c81d07e', 100, 123456789),
      // Characters that need care in a query string.
      awkwardSession: sessionCase('ops@site+1', 'a+b/c=d', 7, -42),
    };

    let resolveResults;
    const resultsArrived = new Promise((resolve) => (resolveResults = resolve));
    let session;
    pageServer = await startPageServer(args.web, config, {
      log: (line) => log('page:', line),
      result: (body) => resolveResults(body),
      title: (title) => simulated && fs.writeFileSync(browserFile, `0 0 1280 900 0 0\n${title.replace(/[\r\n]/g, ' ')}\n`),
      state: (uuid) => windowStates(service.output(), uuid),
      drive: async (body) => {
        session ??= await chromium.devtools.pageSession(args.page);
        const results = [];
        const start = service.output().length;
        for (const step of JSON.parse(body)) {
          if (step.method) results.push(await chromium.devtools.send(step.method, step.params || {}, session));
          else if (step.waitLog) results.push(await waitForOutput(service, start, new RegExp(step.waitLog), step.timeoutMs || 30000));
        }
        return results;
      },
    });
    const pageUrl = `http://127.0.0.1:${pageServer.address().port}/test/${args.page}`;
    log(`opening ${pageUrl}`);
    chromium = startChromium(args.chromium, pageUrl, tempRoot);
    const chromiumExited = new Promise((resolve) => chromium.child.once('exit', (code, signal) => resolve({ code, signal })));

    let timer;
    const outcome = await Promise.race([
      resultsArrived.then((body) => ({ body })),
      chromiumExited.then((exit) => ({ exit })),
      new Promise((resolve) => (timer = setTimeout(() => resolve({ timeout: true }), PAGE_TIMEOUT_MS))),
    ]);
    clearTimeout(timer);
    if (outcome.exit) throw new Error(`chromium exited early (${JSON.stringify(outcome.exit)}):\n${chromium.output()}`);
    if (outcome.timeout) throw new Error(`the page posted no results within ${PAGE_TIMEOUT_MS} ms`);
    results = JSON.parse(outcome.body);
  } catch (error) {
    console.error(`FAIL: ${error.message}`);
    if (chromium) console.error(`--- chromium output (tail) ---\n${chromium.output().slice(-4000)}`);
    if (service) console.error(`--- service output (tail) ---\n${service.output().slice(-4000)}`);
    process.exitCode = 1;
  } finally {
    if (chromium) await stopGroup(chromium.child);
    for (const server of [pageServer, droppingService, lateService]) {
      if (server) {
        server.close();
        server.closeAllConnections();
      }
    }
    if (service) await stopService(service.child);
    fs.rmSync(tempRoot, { recursive: true, force: true });
  }
  if (!results) return;

  const checks = results.checks || [];
  if (checks.some((check) => check.name.startsWith('foreign page'))) {
    // Refused by the service itself, not kept from it by the browser.
    const refusals = service.output().split('\n').filter((line) => line.includes(`refused a request of "http://${FOREIGN_HOST}:`));
    checks.push({ name: 'foreign page: the service refused its requests', ok: refusals.length >= 4, detail: `${refusals.length} refusals` });
  }
  for (const check of checks) {
    console.log(`${check.ok ? 'PASS' : 'FAIL'}  ${check.name}${check.detail ? `  -- ${check.detail}` : ''}`);
  }
  const passed = checks.filter((check) => check.ok).length;
  console.log(`${passed} of ${checks.length} checks passed`);
  if (results.error) console.log(`FAIL  the page stopped: ${results.error}`);
  if (passed !== checks.length || checks.length === 0 || results.error) {
    console.error(`--- service output (tail) ---\n${service.output().slice(-4000)}`);
    process.exitCode = 1;
  }
}

// Runs in the page before its own scripts: notes when each geometry command
// goes out on a WebSocket and when its answer comes back, by sequence.
const GLUE_INSTRUMENT = `(() => {
  const sent = new Map();
  const answered = new Map();
  globalThis.__glue = { sent, answered };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (!this.__glueWatched) {
      this.__glueWatched = true;
      this.addEventListener('message', (m) => {
        const t = performance.now();
        try {
          const a = JSON.parse(m.data);
          if (a && sent.has(a.sequence)) answered.set(a.sequence, t);
        } catch {}
      });
    }
    try {
      const m = JSON.parse(data);
      if (m.cmd === 'window.setWndGeometry') sent.set(m.sequence, performance.now());
    } catch {}
    return send.call(this, data);
  };
})();`;

// Scrolls for `ms`, one scrollBy per animation frame, up and down over 200
// pixels so the rectangle stays in view; then pairs every geometry command
// with the latest scroll before it.
const GLUE_SCROLL = (ms) => `(async () => {
  const { sent, answered } = globalThis.__glue;
  sent.clear();
  answered.clear();
  window.scrollTo(0, 0);
  await new Promise((r) => setTimeout(r, 500));
  sent.clear();
  answered.clear();
  const scrolls = [];
  let frames = 0;
  let direction = 4;
  const start = performance.now();
  await new Promise((resolve) => {
    const frame = () => {
      if (performance.now() - start >= ${ms}) return resolve();
      if (window.scrollY + direction > 200 || window.scrollY + direction < 0) direction = -direction;
      scrolls.push(performance.now());
      window.scrollBy(0, direction);
      frames++;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const seconds = (performance.now() - start) / 1000;
  await new Promise((r) => setTimeout(r, 1000));
  const latencies = [];
  for (const [sequence, at] of sent) {
    let i = scrolls.length - 1;
    while (i >= 0 && scrolls[i] > at) i--;
    if (i >= 0 && answered.has(sequence)) latencies.push(answered.get(sequence) - scrolls[i]);
  }
  return { seconds, frames, geometry: sent.size, answered: latencies.length, latencies };
})()`;

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

// ./bench.sh glue: the demo page in headless Chromium, attached to the
// service's simulated browser window, scrolled for 5 s.
async function benchGlue(args) {
  const tempRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'localservice-glue-'));
  const browserFile = path.join(tempRoot, 'browser.txt');
  fs.writeFileSync(browserFile, '0 0 1280 900 0 0\n\n');
  let service;
  let pageServer;
  let chromium;
  try {
    service = await startService(path.resolve(args.bin), tempRoot, browserFile);
    pageServer = await startPageServer(args.web, {}, { log: () => {}, result: () => {} });
    chromium = startChromium(args.chromium, 'about:blank', tempRoot);
    const devtools = chromium.devtools;
    const session = await waitUntil(() => devtools.pageSession('about:blank').catch(() => null), 30000, 'page target');
    await devtools.send('Page.enable', {}, session);
    await devtools.send('Page.addScriptToEvaluateOnNewDocument', { source: GLUE_INSTRUMENT }, session);
    const url = `http://127.0.0.1:${pageServer.address().port}/web/demo.html?port=${service.port}&channel=websocket&auto=1`;
    await devtools.send('Page.navigate', { url }, session);
    const evaluate = async (expression) =>
      (await devtools.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, session)).result.value;
    const title = await waitUntil(async () => {
      const t = await evaluate('document.title').catch(() => '');
      return /\{[0-9a-f-]{36}\}/.test(t || '') ? t : null;
    }, 30000, 'page uuid in the title');
    fs.writeFileSync(browserFile, `0 0 1280 900 0 0\n${title}\n`);
    await waitUntil(() => evaluate("document.getElementById('log').textContent.includes('window attached')"), 30000, 'window attached');
    const result = await evaluate(GLUE_SCROLL(5000));
    const sorted = result.latencies.sort((a, b) => a - b);
    const median = percentile(sorted, 50);
    const p99 = percentile(sorted, 99);
    const perSecond = result.geometry / result.seconds;
    const framesPerSecond = result.frames / result.seconds;
    console.log(`scrolled ${result.seconds.toFixed(1)} s, ${result.frames} frames (${framesPerSecond.toFixed(1)}/s), ${result.geometry} geometry commands, ${result.answered} answered`);
    console.log(`geometry commands/s   ${perSecond.toFixed(1).padStart(8)}   aim: at most one per frame (${framesPerSecond.toFixed(1)}/s): ${result.geometry <= result.frames ? 'met' : 'not met'}`);
    console.log(`scroll-to-answer median ${median.toFixed(2).padStart(6)} ms`);
    console.log(`scroll-to-answer p90 ${percentile(sorted, 90).toFixed(2).padStart(6)} ms, p95 ${percentile(sorted, 95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`);
    console.log(`scroll-to-answer p99    ${p99.toFixed(2).padStart(6)} ms   aim: under one frame (16.7 ms): ${p99 < 16.7 ? 'met' : 'not met'}`);
    if (result.answered === 0) process.exitCode = 1;
  } catch (error) {
    console.error(`FAIL: ${error.message}`);
    if (service) console.error(`--- service output (tail) ---\n${service.output().slice(-2000)}`);
    process.exitCode = 1;
  } finally {
    if (chromium) await stopGroup(chromium.child);
    if (pageServer) {
      pageServer.close();
      pageServer.closeAllConnections();
    }
    if (service) await stopService(service.child);
    fs.rmSync(tempRoot, { recursive: true, force: true });
  }
}

async function waitUntil(probe, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what}: not within ${ms} ms`);
}

const cli = parseArgs(process.argv.slice(2));
if (cli.bench === 'glue') benchGlue(cli);
else main();
