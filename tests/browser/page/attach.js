// attach() in headless Chromium against the real service, whose simulated
// desktop holds a browser window titled by this page. The page moves its
// element around; the harness zooms and freezes it through the DevTools
// protocol (/drive) and reports what the service holds, read from its debug
// output (/service-state). Every expected figure below follows from the
// layout of attach.html: the element at 50,120 (320x240 CSS pixels) inside a
// 400x300 scroller at 40,100; the menu at 200,150 (200x100).
import * as ls from '/web/localservice.js';

const WAIT_MS = 20000;
const OFFSET = { left: 7, top: 93 };
const checks = [];
const $ = (id) => document.getElementById(id);

function check(name, ok, detail = '') {
  checks.push({ name, ok: Boolean(ok), detail: ok ? '' : String(detail) });
}

function post(path, body) {
  return fetch(path, { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } });
}

async function drive(steps) {
  const answer = await (await post('/drive', JSON.stringify(steps))).json();
  if (answer.error) throw new Error(answer.error);
  return answer.result;
}

async function serviceState(uuid) {
  return (await fetch(`/service-state?uuid=${encodeURIComponent(uuid)}`)).json();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(predicate, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value || Date.now() > deadline) return value;
    await sleep(50);
  }
}

// Whether the service's last word on the page's window is that it went.
// (Not asked over HTTP: a request there under this page's uuid would take
// the answers meant for its WebSocket.)
async function windowDestroyed(uuid) {
  const state = (await serviceState(uuid)).last;
  return Boolean(state && state.destroyed);
}

// Whether the client stopped looking at the page: no check for a second.
function pageStill(handle) {
  return waitFor(async () => {
    const before = handle.stats.checks;
    await sleep(1000);
    return handle.stats.checks === before;
  }, WAIT_MS);
}

const parse = (text) => text.split(',').map(Number);

// Whether the service's region ("all" or rectangles joined by ';') shows
// exactly the window without `holes`, pixel by pixel.
function regionMatches(region, width, height, holes) {
  const inside = (rects, x, y) => rects.some(([l, t, w, h]) => x >= l && x < l + w && y >= t && y < t + h);
  const shown = region === 'all' ? [[0, 0, width, height]] : region.split(';').map(parse);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (inside(shown, x, y) === inside(holes, x, y)) return false;
    }
  }
  return true;
}

function matches(state, want) {
  if (!state || state.visible !== want.visible) return false;
  if (!want.visible) return true;
  const [left, top, width, height] = want.page;
  const geometry = [left + OFFSET.left, top + OFFSET.top, width, height].join(',');
  return state.page === want.page.join(',') && state.geometry === geometry && regionMatches(state.region, width, height, want.holes);
}

const scrollPage = (y) => () => window.scrollTo(0, y);
const scrollBox = (y) => () => {
  $('scroller').scrollTop = y;
};

// Each row acts on the page, then the service must come to hold `want`
// ({visible, page: window rect in device pixels, holes: in the window's
// own pixels}); `sends` lists the commands the step may send, `must` those it must.
const MOVE = ['window.setWndGeometry', 'window.cuttingPartWindow', 'window.repairPartWindow'];
const ROWS = [
  { name: 'page scrolled by 200', act: scrollPage(200), want: { visible: true, page: [50, -80, 320, 240], holes: [[0, 0, 320, 80]] }, sends: MOVE, must: ['window.setWndGeometry', 'window.cuttingPartWindow'] },
  { name: 'page scrolled back', act: scrollPage(0), want: { visible: true, page: [50, 120, 320, 240], holes: [] }, sends: MOVE, must: ['window.repairPartWindow'] },
  { name: 'scroller scrolled by 250', act: scrollBox(250), want: { visible: true, page: [50, -130, 320, 240], holes: [[0, 0, 320, 230]] }, sends: MOVE },
  { name: 'scroller scrolled past the element', act: scrollBox(400), want: { visible: false }, sends: ['window.hideWnd'], must: ['window.hideWnd'] },
  { name: 'scroller scrolled back', act: scrollBox(0), want: { visible: true, page: [50, 120, 320, 240], holes: [] }, sends: [...MOVE, 'window.showWnd'], must: ['window.showWnd'] },
  { name: 'page scrolled past the element', act: scrollPage(500), want: { visible: false }, sends: ['window.hideWnd'] },
  { name: 'page scrolled back again', act: scrollPage(0), want: { visible: true, page: [50, 120, 320, 240], holes: [] }, sends: [...MOVE, 'window.showWnd'] },
  { name: 'menu opened over the element', act: () => $('menu').classList.add('open'), want: { visible: true, page: [50, 120, 320, 240], holes: [[150, 30, 170, 100]] }, sends: ['window.cuttingPartWindow'] },
  { name: 'menu closed', act: () => $('menu').classList.remove('open'), want: { visible: true, page: [50, 120, 320, 240], holes: [] }, sends: ['window.repairPartWindow'] },
  {
    name: 'element resized',
    act: () => Object.assign($('video').style, { width: '280px', height: '200px' }),
    want: { visible: true, page: [50, 120, 280, 200], holes: [] },
    sends: ['window.setWndGeometry'],
  },
  { name: 'menu over the resized element', act: () => $('menu').classList.add('open'), want: { visible: true, page: [50, 120, 280, 200], holes: [[150, 30, 130, 100]] }, sends: ['window.cuttingPartWindow'] },
  {
    name: 'menu moved while open',
    act: () => ($('menu').style.top = '250px'),
    want: { visible: true, page: [50, 120, 280, 200], holes: [[150, 130, 130, 70]] },
    sends: ['window.cuttingPartWindow', 'window.repairPartWindow'],
  },
  {
    name: 'zoomed to 2 device pixels per CSS pixel',
    // Once the client has stopped looking: only the ratio's change may wake it.
    still: true,
    act: () => drive([{ method: 'Emulation.setDeviceMetricsOverride', params: { width: 0, height: 0, deviceScaleFactor: 2, mobile: false } }]),
    want: { visible: true, page: [100, 240, 560, 400], holes: [[300, 260, 260, 140]] },
    sends: MOVE,
  },
  {
    name: 'zoom back, menu closed, page scrolled by 150',
    act: async () => {
      await drive([{ method: 'Emulation.clearDeviceMetricsOverride' }]);
      $('menu').classList.remove('open');
      window.scrollTo(0, 150);
    },
    want: { visible: true, page: [50, -30, 280, 200], holes: [[0, 0, 280, 30]] },
    sends: MOVE,
  },
];

async function main(config) {
  const client = await ls.connect({ port: config.port, channel: 'websocket', connectTimeoutMs: 20000, timeoutMs: 60000 });
  document.title = `attach test ${client.uuid}`;
  await post('/browser-title', document.title);
  const sent = [];
  const call = client.call.bind(client);
  client.call = (cmd, args, options) => {
    sent.push({ cmd, args });
    return call(cmd, args, options);
  };
  const errors = [];
  const handle = await client.attach($('video'), { above: ['#menu'], viewportOffset: OFFSET, onError: (e) => errors.push(e.message) });
  const uuid = client.uuid;
  const created = sent.filter((s) => s.cmd === 'window.createWnd').pop();
  check(
    'attach: createWnd with the element rectangle and the viewport offset',
    created && JSON.stringify(created.args.rect) === '{"left":50,"top":120,"width":320,"height":240}' && JSON.stringify(created.args.viewportOffset) === JSON.stringify(OFFSET),
    JSON.stringify(created),
  );
  const first = await waitFor(async () => {
    const s = (await serviceState(uuid)).last;
    return matches(s, { visible: true, page: [50, 120, 320, 240], holes: [] }) && s;
  }, WAIT_MS);
  check('attach: the service holds the window over the element, offset applied', first, JSON.stringify((await serviceState(uuid)).last));

  for (const row of ROWS) {
    if (row.still) await pageStill(handle);
    const from = sent.length;
    await row.act();
    const ok = await waitFor(async () => matches((await serviceState(uuid)).last, row.want), WAIT_MS);
    const cmds = sent.slice(from).map((s) => s.cmd);
    check(`${row.name}: service state`, ok, `${JSON.stringify((await serviceState(uuid)).last)} want ${JSON.stringify(row.want)}`);
    check(
      `${row.name}: commands sent`,
      cmds.length > 0 && cmds.every((c) => row.sends.includes(c)) && (row.must || []).every((c) => cmds.includes(c)),
      cmds.join(' '),
    );
  }

  // Many scrolls in one task: one frame, so at most one geometry command.
  {
    window.scrollTo(0, 0);
    await waitFor(async () => matches((await serviceState(uuid)).last, { visible: true, page: [50, 120, 280, 200], holes: [] }), WAIT_MS);
    const before = handle.stats.geometry;
    for (let i = 0; i < 30; i++) window.scrollBy(0, 1);
    const ok = await waitFor(async () => matches((await serviceState(uuid)).last, { visible: true, page: [50, 90, 280, 200], holes: [] }), WAIT_MS);
    check('30 scrolls in one task: the service follows', ok, JSON.stringify((await serviceState(uuid)).last));
    check('30 scrolls in one task: one geometry command', handle.stats.geometry - before === 1, handle.stats.geometry - before);
  }

  // Nothing moves: no more checks once the page has been still a moment.
  {
    const idle = await pageStill(handle);
    const commands = handle.stats.commands;
    await sleep(500);
    check('still page: no checks, no commands', idle && handle.stats.commands === commands, JSON.stringify(handle.stats));
  }

  // The tab hidden (the browser window minimised) and back.
  {
    const from = sent.length;
    const result = await drive([
      { method: 'Browser.getWindowForTarget' },
    ]);
    const windowId = result[0].windowId;
    await drive([{ method: 'Browser.setWindowBounds', params: { windowId, bounds: { windowState: 'minimized' } } }]);
    const hidden = await waitFor(async () => matches((await serviceState(uuid)).last, { visible: false }), WAIT_MS);
    check('hidden tab: window hidden', hidden && document.visibilityState === 'hidden', `${document.visibilityState} ${JSON.stringify((await serviceState(uuid)).last)}`);
    await drive([{ method: 'Browser.setWindowBounds', params: { windowId, bounds: { windowState: 'normal' } } }]);
    const back = await waitFor(async () => matches((await serviceState(uuid)).last, { visible: true, page: [50, 90, 280, 200], holes: [] }), WAIT_MS);
    check('tab shown again: window shown again', back, JSON.stringify((await serviceState(uuid)).last));
    const cmds = sent.slice(from).map((s) => s.cmd);
    check('hidden and shown: hideWnd then showWnd', cmds.join(' ') === 'window.hideWnd window.showWnd', cmds.join(' '));
  }

  // The element leaves the document: the window goes.
  {
    $('video').remove();
    const gone = await waitFor(() => windowDestroyed(uuid), WAIT_MS);
    check('element removed: window destroyed', gone && !handle.attached && sent.some((s) => s.cmd === 'window.destroyWnd'), sent.slice(-3).map((s) => s.cmd).join(' '));
  }

  // A second window, attached and detached by hand, with the offset computed from the window.
  {
    const from = sent.length;
    const second = await client.attach($('second'));
    const made = sent.slice(from).find((s) => s.cmd === 'window.createWnd');
    check(
      'second attach: offset of the window sent',
      made && JSON.stringify(made.args.viewportOffset) === JSON.stringify(ls.viewportOffset(window)),
      JSON.stringify(made && made.args),
    );
    // The service's line about the new window may come after its answer.
    check('second attach: window made', await waitFor(async () => !(await windowDestroyed(uuid)), WAIT_MS));
    await second.detach();
    check('detach(): window destroyed', (await waitFor(() => windowDestroyed(uuid), WAIT_MS)) && !second.attached);
  }
  check('no command failed', errors.length === 0, errors.join('; '));

  // A frozen page hides its window before it stops. Chromium closes a frozen
  // page's WebSocket, and the service then releases the window.
  {
    const third = await client.attach($('second'), { viewportOffset: OFFSET });
    const result = await drive([
      { method: 'Page.setWebLifecycleState', params: { state: 'frozen' } },
      { waitLog: `window state ${uuid.replace(/[{}-]/g, '\\$&')} window=\\d+ visible=0`, timeoutMs: WAIT_MS },
      { method: 'Page.setWebLifecycleState', params: { state: 'active' } },
    ]);
    check('frozen page: window hidden', result[1] === true, JSON.stringify(result));
    const gone = await waitFor(() => windowDestroyed(uuid), WAIT_MS);
    check('frozen page: no window left behind once the connection went', gone, String(third.attached));
  }
  await client.close();
}

// viewportOffset() from a window's sizes: toolbar and frame in device pixels.
function offsetTable() {
  const cases = [
    ['tabbed window, no zoom', { outerWidth: 1280, outerHeight: 1000, innerWidth: 1280, innerHeight: 913, devicePixelRatio: 1 }, { left: 0, top: 87 }],
    ['app window', { outerWidth: 800, outerHeight: 600, innerWidth: 800, innerHeight: 600, devicePixelRatio: 1 }, { left: 0, top: 0 }],
    ['page zoom 125 %', { outerWidth: 1280, outerHeight: 1000, innerWidth: 1024, innerHeight: 730.4, devicePixelRatio: 1.25 }, { left: 0, top: 87 }],
    ['screen scaled 2x', { outerWidth: 1280, outerHeight: 1000, innerWidth: 1280, innerHeight: 913, devicePixelRatio: 2 }, { left: 0, top: 174 }],
    ['frame of 4 around', { outerWidth: 1288, outerHeight: 1004, innerWidth: 1280, innerHeight: 913, devicePixelRatio: 1 }, { left: 4, top: 87 }],
    ['no outer size (headless)', { outerWidth: 0, outerHeight: 0, innerWidth: 800, innerHeight: 600, devicePixelRatio: 1 }, null],
  ];
  for (const [name, win, want] of cases) {
    const got = ls.viewportOffset(win);
    check(`viewportOffset: ${name}`, JSON.stringify(got) === JSON.stringify(want), JSON.stringify(got));
  }
}

(async () => {
  let error;
  try {
    const config = await (await fetch('/config.json')).json();
    offsetTable();
    await main(config);
  } catch (e) {
    error = `${e && e.name}: ${e && e.message}`;
  }
  await post('/result', JSON.stringify({ checks, error }));
})();
