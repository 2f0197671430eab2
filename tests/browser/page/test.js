// Runs in headless Chromium against the real service (and, for the page drop
// on the HTTP channel, against a stand-in); posts every check to the harness.
import * as ls from '/web/localservice.js';

const CONNECT = { connectTimeoutMs: 20000, timeoutMs: 60000 };
const EVENT_WAIT_MS = 60000;
const UUID = /^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$/;

const checks = [];

function check(name, ok, detail = '') {
  checks.push({ name, ok: Boolean(ok), detail: ok ? '' : String(detail) });
}

function post(path, body) {
  return fetch(path, { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } }).catch(() => {});
}

function progress(line) {
  post('/log', line);
}

function show(value) {
  return String(JSON.stringify(value)).slice(0, 300);
}

async function waitFor(predicate, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A group of checks; an exception fails the group without stopping the run.
async function step(name, body) {
  progress(`${name} ...`);
  try {
    await body();
  } catch (error) {
    check(name, false, `${error && error.name}: ${error && error.message}`);
  }
}

async function rejects(promise) {
  try {
    await promise;
    return null;
  } catch (error) {
    return error;
  }
}

// Whether the service holds a window for `uuid`: a window-bound command
// that changes nothing visible answers the empty text when there is none.
// A live page asks for itself (no other page may act for it); once it has
// gone, a bare request may ask.
async function windowRegistered(port, uuid, client) {
  if (client && !client.closed) return (await client.call('video.setFullScreenCapability', { mode: 1 })) !== '';
  const response = await fetch(`http://127.0.0.1:${port}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify({ cmd: 'video.setFullScreenCapability', uuid, sequence: 'probe', mode: 1 }),
  });
  const text = await response.text();
  return text !== '';
}

function isVersionAnswer(answer, client) {
  return (
    answer &&
    answer.errorCode === 0 &&
    answer.localServiceVersion === '1.0.0.83' &&
    answer.uuid === client.uuid &&
    typeof answer.sequence === 'string'
  );
}

async function channelScenario(channel, config) {
  const events = [];
  const closes = [];
  const client = await ls.connect({
    ...CONNECT,
    port: config.port,
    channel,
    onEvent: (event) => events.push(event),
    onClose: (error) => closes.push(error),
  });
  // The same events through listeners: all of them, and those of one cmd.
  const listened = [];
  const fullScreenEvents = [];
  const listenedCloses = [];
  client.addEventListener('event', (e) => listened.push(e.detail));
  client.addEventListener('window.onFullScreenChange', (e) => fullScreenEvents.push(e.detail));
  client.addEventListener('close', (e) => listenedCloses.push(e.detail.error));
  check(`${channel}: handshake gives a page uuid`, client.channel === channel && UUID.test(client.uuid), `${client.channel} ${client.uuid}`);
  check(`${channel}: port`, client.port === config.port, client.port);

  const version = await client.call('window.getLocalServiceVersion');
  check(`${channel}: getLocalServiceVersion answered`, isVersionAnswer(version, client), show(version));

  // Calls made at once: each gets its own answer (the WebSocket matches by
  // sequence, the request channels take them one after another).
  const answers = await Promise.all(
    [1, 2, 3, 4].map(() => client.call('window.getLocalServiceVersion', { note: 'grüße ✓ 日本' })),
  );
  const sequences = new Set(answers.map((a) => a && a.sequence));
  check(
    `${channel}: parallel calls answered once each`,
    answers.every((a) => isVersionAnswer(a, client)) && sequences.size === 4,
    show(answers),
  );

  // No browser window can be found here: 5001 keeps the window registered.
  // A non-zero errorCode rejects, with the code, the module and the answer.
  const created = await client
    .call('window.createWnd', { rect: ls.elementRect(document.getElementById('target')), className: 'Chrome' })
    .catch((error) => (error.code === 'refused' && error.errorCode === error.answer.errorCode ? error.answer : error));
  check(
    `${channel}: createWnd answered`,
    created && created.uuid === client.uuid && (created.errorCode === 0 || (created.errorCode === 5001 && created.errorModule === 5)),
    show(created),
  );

  const enter = await client.call('video.fullScreen', { full: true });
  check(`${channel}: fullScreen (enter) answered`, enter && enter.errorCode === 0 && enter.uuid === client.uuid, show(enter));
  const leave = await client.call('video.fullScreen', { full: true });
  check(`${channel}: fullScreen (leave) answered`, leave && leave.errorCode === 0 && leave.uuid === client.uuid, show(leave));
  const event = await waitFor(
    () => events.find((e) => e.cmd === 'window.onFullScreenChange'),
    EVENT_WAIT_MS,
    `${channel}: window.onFullScreenChange`,
  ).catch((error) => error);
  check(
    `${channel}: window.onFullScreenChange delivered`,
    !(event instanceof Error) && event.full === false && event.uuid === client.uuid,
    event instanceof Error ? `${event.message}; events: ${show(events)}` : show(event),
  );
  check(
    `${channel}: listeners hear the events, all and by cmd`,
    listened.length === events.length && fullScreenEvents.includes(event) && fullScreenEvents.every((e) => e.cmd === 'window.onFullScreenChange'),
    `${listened.length} of ${events.length}; ${show(fullScreenEvents)}`,
  );

  if (channel === 'websocket') {
    // The point list is answered from its library's thread; the empty answer
    // of the call after it (which echoes no sequence) still goes to that call.
    const points = client.call('video.getSlfPointList', { filePath: config.pointFile, key: '' }).catch((error) => error);
    const empty = client.call('video.setPlayMode', {});
    const [pointAnswer, emptyAnswer] = await Promise.all([points, empty]);
    check(
      'websocket: point list answered with its own answer, a refusal',
      pointAnswer instanceof ls.LocalServiceError && pointAnswer.code === 'refused' && pointAnswer.errorCode === -1 &&
        pointAnswer.answer.uuid === client.uuid,
      show(pointAnswer && pointAnswer.answer),
    );
    check('websocket: the call after it gets the empty answer', emptyAnswer === '', show(emptyAnswer));
  }

  const unanswered = await rejects(client.call('window.noSuchCommand', {}, { timeoutMs: 1500 }));
  check(`${channel}: unanswered call times out`, unanswered && unanswered.code === 'timeout', unanswered && unanswered.message);
  const after = await client.call('window.getLocalServiceVersion');
  check(`${channel}: calls work after a timeout`, isVersionAnswer(after, client), show(after));

  if (channel === 'image') {
    // Many pieces, joined in order by the service, with text beyond ASCII.
    let filler = '';
    while (filler.length < 20000) filler += `${Math.random().toString(36).slice(2)}é€`;
    const big = await client.call('window.getLocalServiceVersion', { filler });
    check('image: message of many pieces', isVersionAnswer(big, client), show(big));

    const saved = globalThis.CompressionStream;
    globalThis.CompressionStream = undefined;
    try {
      const stored = await client.call('window.getLocalServiceVersion', { filler: filler.slice(0, 5000) });
      check('image: zlib without CompressionStream', isVersionAnswer(stored, client), show(stored));
    } finally {
      globalThis.CompressionStream = saved;
    }
  }

  check(`${channel}: window registered before close`, await windowRegistered(config.port, client.uuid, client));
  await client.close();
  const released = await waitFor(async () => !(await windowRegistered(config.port, client.uuid)), EVENT_WAIT_MS, 'release').catch(() => false);
  check(`${channel}: close releases the page's window`, released);
  check(`${channel}: close`, client.closed && closes.length === 1 && closes[0] === null, show(closes));
  check(`${channel}: close heard by a listener`, listenedCloses.length === 1 && listenedCloses[0] === null, show(listenedCloses));
  const late = await rejects(client.call('window.getLocalServiceVersion'));
  check(`${channel}: call after close rejected`, late && late.code === 'closed', late && late.message);
}

function splitChecks() {
  const encoded = encodeURIComponent('a=b&c%d+e/f ü €'.repeat(3));
  let ok = true;
  for (let length = 3; length <= 12; length++) {
    const pieces = ls.splitPayload(encoded, length);
    ok &&= pieces.join('') === encoded && pieces.every((p) => p.length <= length && !/%.?$/.test(p));
  }
  check('image: pieces never cut a %XX escape', ok);
}

async function smallPieces(config) {
  const client = await ls.connect({ ...CONNECT, port: config.port, channel: 'image', pieceLength: 7 });
  try {
    check('image: handshake in pieces of 7', UUID.test(client.uuid), client.uuid);
    const answer = await client.call('window.getLocalServiceVersion', { padding: '=&%+/' });
    check('image: call in pieces of 7', isVersionAnswer(answer, client), show(answer));
  } finally {
    await client.close();
  }
}

async function detectScenario(config) {
  const { port, session, awkwardSession, idlePorts } = config;
  check('detect: valid session', await ls.detect({ port, ...session, timeoutMs: 20000 }));
  const wrong = { ...session, sessionID: session.sessionID.replace(/^./, (c) => (c === '0' ? '1' : '0')) };
  check('detect: wrong session refused', !(await ls.detect({ port, ...wrong, timeoutMs: 20000 })));
  check('detect: session with &, @, +, / and = in it', await ls.detect({ port, ...awkwardSession, timeoutMs: 20000 }));
  check('detect: port without service', !(await ls.detect({ port: idlePorts[0], ...session, timeoutMs: 20000 })));
}

async function findPortScenario(config) {
  const { port, session, awkwardSession, idlePorts } = config;
  const ports = [...idlePorts, port].sort((a, b) => a - b);
  for (const channel of ls.CHANNELS) {
    const found = await ls.findPort({ ports, channel, timeoutMs: 20000 });
    check(`findPort over ${channel}`, found === port, found);
  }
  for (const channel of ['websocket', 'image']) {
    const found = await ls.findPort({ ports, channel, session, timeoutMs: 20000 });
    check(`findPort with session over ${channel}`, found === port, found);
    const awkward = await ls.findPort({ ports, channel, session: awkwardSession, timeoutMs: 20000 });
    check(`findPort with awkward session over ${channel}`, awkward === port, awkward);
    const wrong = await ls.findPort({ ports, channel, session: { ...session, random: session.random + 1 }, timeoutMs: 20000 });
    check(`findPort with wrong session over ${channel}`, wrong === null, wrong);
  }
  check('findPort on idle ports', (await ls.findPort({ ports: idlePorts, timeoutMs: 20000 })) === null);
}

async function autoScenario(config) {
  const ports = [...config.idlePorts, config.port].sort((a, b) => a - b);
  const client = await ls.connect({ ...CONNECT, ports });
  check('auto: WebSocket first, port from the range', client.channel === 'websocket' && client.port === config.port, `${client.channel} ${client.port}`);
  await client.close();
  const error = await rejects(ls.connect({ ...CONNECT, ports: config.idlePorts }));
  check('auto: no service gives "unreachable"', error && error.code === 'unreachable', error && error.message);
  const bad = await rejects(ls.connect({ port: 0 }));
  check('bad port rejected', bad && bad.code === 'argument', bad && bad.message);
}

// A call that timed out never hands its late answer to another call, also
// when that answer echoes no sequence.
async function lateAnswerScenario(config) {
  const client = await ls.connect({ ...CONNECT, port: config.latePort, channel: 'websocket' });
  try {
    const slow = await rejects(client.call('test.slow', {}, { timeoutMs: 300 }));
    check('late answer: the slow call times out', slow && slow.code === 'timeout', slow && slow.message);
    // Sent before the slow call's answer comes; answered after it.
    const next = await client.call('test.echo', {}, { timeoutMs: 10000 }).catch((error) => error);
    check('late answer: the next call gets its own answer', next && next.echoed === 'test.echo', show(next));
    const empty = await client.call('test.slow', {}, { timeoutMs: 10000 }).catch((error) => error);
    check('late answer: an empty answer in its turn still reaches its call', empty === '', show(empty));
  } finally {
    await client.close();
  }
}

async function droppedPageScenario(config) {
  const events = [];
  const reconnects = [];
  const client = await ls.connect({
    ...CONNECT,
    port: config.droppingPort,
    channel: 'http',
    onEvent: (event) => events.push(event),
    onReconnect: (uuid, previous) => reconnects.push({ uuid, previous }),
  });
  try {
    const event = await waitFor(() => events[0], EVENT_WAIT_MS, 'event after reconnect').catch((error) => error);
    check(
      'http: "invalid" poll leads to a new handshake',
      reconnects.length === 1 && reconnects[0].previous === '{dropped-page-1}' && reconnects[0].uuid === '{dropped-page-2}',
      show(reconnects),
    );
    check('http: polling goes on under the new uuid', event && event.uuid === '{dropped-page-2}' && client.uuid === '{dropped-page-2}', show(event));
    const answer = await client.call('test.echo');
    check('http: calls carry the new uuid', answer && answer.uuid === '{dropped-page-2}', show(answer));
  } finally {
    await client.close();
  }
}

async function demoScenario(config) {
  const frame = document.getElementById('demo');
  frame.src = `/web/demo.html?port=${config.port}`;
  const doc = await waitFor(() => frame.contentDocument && frame.contentDocument.getElementById('uuid') && frame.contentDocument, EVENT_WAIT_MS, 'demo page');
  const title = await waitFor(() => UUID.exec(doc.title.match(/\{[^}]*\}/)?.[0] ?? ''), EVENT_WAIT_MS, 'uuid in the demo title').catch((e) => e);
  check('demo: page uuid in the title', !(title instanceof Error) && doc.getElementById('uuid').textContent === title[0], title instanceof Error ? title.message : doc.title);
  check('demo: channel shown', doc.getElementById('channel').textContent === 'websocket', doc.getElementById('channel').textContent);
  const log = () => doc.getElementById('log').textContent;
  doc.getElementById('version').click();
  check('demo: version', await waitFor(() => log().includes('1.0.0.83'), EVENT_WAIT_MS, 'version').catch(() => false), log());
  doc.getElementById('create').click();
  await waitFor(() => log().includes('createWnd'), EVENT_WAIT_MS, 'createWnd').catch(() => false);
  doc.getElementById('fullscreen').click();
  await waitFor(() => (log().match(/fullScreen →/g) || []).length >= 1, EVENT_WAIT_MS, 'fullScreen').catch(() => false);
  doc.getElementById('fullscreen').click();
  check('demo: full-screen event logged', await waitFor(() => log().includes('window.onFullScreenChange'), EVENT_WAIT_MS, 'event').catch(() => false), log());
  doc.getElementById('disconnect').click();
}

// An HTTP page that has a window and polls without events: the service
// answers its poll "timeout" after 15 s and must keep the page and its window.
async function idlePageStart(config) {
  const reconnects = [];
  const client = await ls.connect({
    ...CONNECT,
    port: config.port,
    channel: 'http',
    onReconnect: (uuid, previous) => reconnects.push({ uuid, previous }),
  });
  // 5001 here (no browser window has the uuid): the window is kept all the same.
  const created = await client
    .call('window.createWnd', { rect: { left: 0, top: 0, width: 64, height: 48 } })
    .catch((error) => (error.code === 'refused' ? error.answer : error));
  check('idle http page: createWnd answered', created && created.uuid === client.uuid, show(created));
  return { client, reconnects };
}

async function idlePageFinish(config, { client, reconnects }) {
  try {
    // The first poll of an idle page ends with the service's 15 s timeout.
    await waitFor(() => client.stats.polls >= 1, 120000, 'first idle poll answered');
    check('idle http page: window kept after an idle poll', await windowRegistered(config.port, client.uuid, client));
    // Give a wrong "invalid" time to arrive with the next poll.
    await waitFor(() => client.stats.polls >= 2 || reconnects.length > 0, 120000, 'second idle poll').catch(() => {});
    check('idle http page: not dropped while polling', reconnects.length === 0, show(reconnects));
  } finally {
    await client.close();
  }
}

// The same client in a page of a public site (an iframe under another host
// name that resolves to this machine): nothing reaches the service.
async function foreignScenario(config) {
  const frame = document.createElement('iframe');
  const outcome = new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(event.data), { once: true });
  });
  frame.src = `http://${config.foreignHost}:${location.port}/test/foreign.html?port=${config.port}`;
  document.body.append(frame);
  const result = await Promise.race([outcome, new Promise((resolve) => setTimeout(() => resolve(null), 30000))]);
  frame.remove();
  check('foreign page: its report arrived', result !== null, show(result));
  for (const channel of ['websocket', 'http', 'image']) {
    check(`foreign page: ${channel} refused`, result && result[channel] === 'refused: unreachable', show(result && result[channel]));
  }
  check('foreign page: detect refused', result && result.detect === 'refused', show(result && result.detect));
}

async function main() {
  let error;
  try {
    const config = await (await fetch('/config.json')).json();
    let idle;
    await step('idle http page', async () => {
      idle = await idlePageStart(config);
    });
    for (const channel of ls.CHANNELS) await step(channel, () => channelScenario(channel, config));
    await step('image pieces', () => smallPieces(config));
    await step('splitting', async () => splitChecks());
    await step('detect', () => detectScenario(config));
    await step('findPort', () => findPortScenario(config));
    await step('auto', () => autoScenario(config));
    await step('dropped page', () => droppedPageScenario(config));
    await step('late answer', () => lateAnswerScenario(config));
    await step('demo', () => demoScenario(config));
    await step('foreign origin', () => foreignScenario(config));
    if (idle) await step('idle http page (end)', () => idlePageFinish(config, idle));
  } catch (e) {
    error = `${e && e.name}: ${e && e.message}`;
  }
  await post('/result', JSON.stringify({ checks, error }));
}

main();
