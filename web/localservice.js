// Page-side client of the local service: JSON commands over the loopback
// interface through a WebSocket, plain HTTP requests with a long poll for
// events, or image requests whose answers come back as small BMP pictures.
// A plain ES module; nothing to build.

/** The service's address by default. @type {string} */
export const DEFAULT_HOST = '127.0.0.1';
/** The port range the service takes its port from: 33686 to 33695. @type {readonly number[]} */
export const DEFAULT_PORTS = Object.freeze(Array.from({ length: 10 }, (_, i) => 33686 + i));
/** The ways to reach the service, in the order `channel: 'auto'` tries them. @type {readonly ('websocket'|'http'|'image')[]} */
export const CHANNELS = Object.freeze(['websocket', 'http', 'image']);

const DEFAULT_CALL_TIMEOUT_MS = 30000;
const DEFAULT_CONNECT_TIMEOUT_MS = 3000;
const DEFAULT_PIECE_LENGTH = 1500;
// The service parks a poll for 15 s; the margin only covers a busy machine.
const POLL_TIMEOUT_MS = 45000;
// Consecutive failed polls after which the service counts as gone.
const MAX_POLL_FAILURES = 3;

/**
 * Every failure of this module; `code` tells the kind: 'unreachable' no
 * service answered the handshake, 'timeout' no answer in time, 'closed' the
 * client is closed or the connection dropped, 'network' a request failed,
 * 'protocol' the service answered something this module cannot read,
 * 'refused' the service answered with a non-zero errorCode (then
 * `errorCode`, `errorModule` and `answer` are set), 'argument' a bad argument.
 */
export class LocalServiceError extends Error {
  /**
   * @param {string} message
   * @param {'unreachable'|'timeout'|'closed'|'network'|'protocol'|'refused'|'argument'} code
   * @param {unknown} [cause]
   */
  constructor(message, code, cause) {
    super(message);
    this.name = 'LocalServiceError';
    this.code = code;
    if (cause !== undefined) this.cause = cause;
  }
}

// ---------------------------------------------------------------- helpers

// Timed-out calls a WebSocket client remembers, for their late answers.
const MAX_ABANDONED_CALLS = 64;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function withTimeout(promise, ms, what, onTimeout) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => {
      if (onTimeout) onTimeout();
      reject(new LocalServiceError(`${what}: no answer within ${ms} ms`, 'timeout'));
    }, ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The one rule the service follows: a page-bound text is an event exactly
// when it is a JSON object with a "cmd" member.
function asEvent(text) {
  const value = parseJson(text);
  return isObject(value) && 'cmd' in value ? value : undefined;
}

// Answers are handed out parsed when they are JSON, else as the raw text
// (some commands answer with an empty text).
function asAnswer(text) {
  const value = parseJson(text);
  return value === undefined ? text : value;
}

// The error of a command the service answered with a non-zero errorCode.
function refusal(cmd, answer, message = `${cmd} refused: errorCode ${answer.errorCode}, errorModule ${JSON.stringify(answer.errorModule)}`) {
  const error = new LocalServiceError(message, 'refused');
  error.errorCode = answer.errorCode;
  error.errorModule = answer.errorModule;
  error.answer = answer;
  return error;
}

function checkHandshake(text) {
  const answer = parseJson(text);
  if (!isObject(answer) || typeof answer.uuid !== 'string' || answer.uuid === '' || 'cmd' in answer) {
    throw new LocalServiceError(`unexpected handshake answer: ${String(text).slice(0, 200)}`, 'protocol');
  }
  if (answer.errorCode !== 0) {
    throw new LocalServiceError(`handshake refused (errorCode ${answer.errorCode})`, 'protocol');
  }
  return answer;
}

function nonce() {
  return `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
}

function checkPieceLength(length) {
  if (!Number.isInteger(length) || length < 3) {
    throw new LocalServiceError('pieceLength must be an integer of at least 3', 'argument');
  }
}

function checkPorts(ports) {
  if (!Array.isArray(ports) || ports.length === 0) {
    throw new LocalServiceError('ports must be a non-empty array of port numbers', 'argument');
  }
  for (const port of ports) {
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      throw new LocalServiceError(`not a port number: ${port}`, 'argument');
    }
  }
}

function hostForUrl(host) {
  return host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
}

// ------------------------------------------------- image channel encoding

// zlib stream with stored (uncompressed) deflate blocks, for browsers
// without CompressionStream.
function zlibStored(bytes) {
  const blockCount = Math.max(1, Math.ceil(bytes.length / 65535));
  const out = new Uint8Array(2 + bytes.length + 5 * blockCount + 4);
  out[0] = 0x78;
  out[1] = 0x01;
  let o = 2;
  for (let b = 0; b < blockCount; b++) {
    const start = b * 65535;
    const length = Math.min(65535, bytes.length - start);
    out[o++] = b === blockCount - 1 ? 1 : 0;
    out[o++] = length & 0xff;
    out[o++] = length >>> 8;
    out[o++] = ~length & 0xff;
    out[o++] = (~length >>> 8) & 0xff;
    out.set(bytes.subarray(start, start + length), o);
    o += length;
  }
  let a = 1;
  let s = 0;
  for (const byte of bytes) {
    a = (a + byte) % 65521;
    s = (s + a) % 65521;
  }
  const adler = ((s << 16) | a) >>> 0;
  out[o++] = adler >>> 24;
  out[o++] = (adler >>> 16) & 0xff;
  out[o++] = (adler >>> 8) & 0xff;
  out[o++] = adler & 0xff;
  return out;
}

async function zlibDeflate(bytes) {
  if (typeof CompressionStream === 'undefined') return zlibStored(bytes);
  // 'deflate' is the zlib format (RFC 1950), which the service inflates.
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

/**
 * The query form of a request on the image channel: JSON text, zlib, decimal
 * byte values joined by ',', Base64, percent-encoded.
 * @param {string} text
 * @returns {Promise<string>}
 */
export async function encodeImagePayload(text) {
  const compressed = await zlibDeflate(new TextEncoder().encode(text));
  return encodeURIComponent(btoa(Array.from(compressed).join(',')));
}

/**
 * Cuts an encoded payload into pieces of at most `length` characters without
 * splitting a %XX escape.
 * @param {string} encoded
 * @param {number} length
 * @returns {string[]}
 */
export function splitPayload(encoded, length) {
  checkPieceLength(length);
  const pieces = [];
  let start = 0;
  while (start < encoded.length) {
    let end = Math.min(encoded.length, start + length);
    if (end < encoded.length) {
      const percent = encoded.lastIndexOf('%', end - 1);
      if (percent >= start && percent > end - 3) end = percent;
    }
    pieces.push(encoded.slice(start, end));
    start = end;
  }
  return pieces.length > 0 ? pieces : [''];
}

/**
 * The text an answer picture carries: rows from the bottom up, pixels left
 * to right, red, green, blue; trailing zero bytes are padding.
 * @param {Uint8ClampedArray|Uint8Array} rgba the picture's RGBA pixels
 * @param {number} width
 * @param {number} height
 * @returns {string}
 */
export function decodeAnswerPixels(rgba, width, height) {
  const bytes = new Uint8Array(width * height * 3);
  let n = 0;
  for (let y = height - 1; y >= 0; y--) {
    for (let x = 0; x < width; x++) {
      const p = (y * width + x) * 4;
      bytes[n++] = rgba[p];
      bytes[n++] = rgba[p + 1];
      bytes[n++] = rgba[p + 2];
    }
  }
  while (n > 0 && bytes[n - 1] === 0) n--;
  return new TextDecoder('utf-8').decode(bytes.subarray(0, n));
}

function makeCanvas(width, height) {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// Loads one image request and reads the text of its answer picture. Rejects
// when the picture does not load (a refused detect, an empty answer, no
// service) or in time.
function loadAnswerPicture(url, timeoutMs, active) {
  const img = new Image();
  // The service allows any origin, so the pixels stay readable.
  img.crossOrigin = 'anonymous';
  const loaded = new Promise((resolve, reject) => {
    img.onload = () => {
      try {
        const canvas = makeCanvas(img.naturalWidth, img.naturalHeight);
        const context = canvas.getContext('2d', { willReadFrequently: true });
        context.drawImage(img, 0, 0);
        const pixels = context.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
        resolve(decodeAnswerPixels(pixels, img.naturalWidth, img.naturalHeight));
      } catch (error) {
        reject(new LocalServiceError('the answer picture cannot be read', 'protocol', error));
      }
    };
    img.onerror = () => reject(new LocalServiceError('the image request failed (no picture came back)', 'network'));
  });
  const cancel = () => {
    img.onload = img.onerror = null;
    img.src = '';
  };
  if (active) active.add(cancel);
  img.src = url;
  return withTimeout(loaded, timeoutMs, 'image request', cancel).finally(() => active && active.delete(cancel));
}

// ------------------------------------------------------------- transports

// One WebSocket; answers are matched to calls by "sequence".
class WebSocketTransport {
  static async open(host, port, timeoutMs) {
    const transport = new WebSocketTransport();
    try {
      transport.uuid = await withTimeout(transport.#open(host, port), timeoutMs, `WebSocket handshake on port ${port}`);
    } catch (error) {
      transport.close();
      throw error;
    }
    return transport;
  }

  constructor() {
    this.channel = 'websocket';
    this.uuid = '';
    this.onEvent = null;
    this.onDrop = null;
    this.pending = new Map(); // sequence -> {resolve, reject}, in send order
    // Calls that timed out, oldest first: the service still answers them, in
    // order, and an answer that echoes no sequence must not reach a later call.
    this.abandoned = [];
    this.sent = 0;
    this.socket = null;
    this.closing = false;
  }

  #open(host, port) {
    return new Promise((resolve, reject) => {
      let socket;
      try {
        socket = new WebSocket(`ws://${hostForUrl(host)}:${port}`);
      } catch (error) {
        reject(new LocalServiceError(`cannot open a WebSocket to port ${port}`, 'network', error));
        return;
      }
      this.socket = socket;
      let handshakeDone = false;
      socket.onopen = () => socket.send(JSON.stringify({ cmd: 'system.webconnect' }));
      socket.onerror = () => {
        if (!handshakeDone) reject(new LocalServiceError(`WebSocket to port ${port} failed`, 'network'));
      };
      socket.onclose = () => {
        if (!handshakeDone) {
          reject(new LocalServiceError(`WebSocket to port ${port} closed before the handshake`, 'network'));
          return;
        }
        this.#dropped();
      };
      socket.onmessage = (message) => {
        const text = typeof message.data === 'string' ? message.data : '';
        if (handshakeDone) {
          this.#receive(text);
          return;
        }
        try {
          const answer = checkHandshake(text);
          handshakeDone = true;
          resolve(answer.uuid);
        } catch (error) {
          reject(error);
        }
      };
    });
  }

  #receive(text) {
    const event = asEvent(text);
    if (event) {
      if (this.onEvent) this.onEvent(event, text);
      return;
    }
    const answer = asAnswer(text);
    const sequence = isObject(answer) && 'sequence' in answer ? String(answer.sequence) : '';
    if (sequence !== '') {
      const live = this.pending.get(sequence);
      const late = this.abandoned.find((entry) => entry.sequence === sequence);
      if (!live && !late) return; // no call of ours
      // The service answers a page's requests in their order (also those it
      // works out on a thread): abandoned calls sent up to this one are done.
      const order = (live || late).order;
      this.abandoned = this.abandoned.filter((entry) => entry.order > order);
      if (!live) return; // the late answer of a call that timed out
      this.pending.delete(sequence);
      live.resolve(answer);
      return;
    }
    // Some answers echo no sequence (the empty ones): they belong to the
    // oldest call still waiting for one, and when that call has timed out,
    // to nobody.
    const oldestLate = this.abandoned.reduce((oldest, entry) => (!oldest || entry.order < oldest.order ? entry : oldest), null);
    const oldestLive = this.pending.size ? this.pending.entries().next().value : null; // in send order
    if (oldestLate && (!oldestLive || oldestLate.order < oldestLive[1].order)) {
      this.abandoned = this.abandoned.filter((entry) => entry !== oldestLate);
      return;
    }
    if (!oldestLive) return;
    this.pending.delete(oldestLive[0]);
    oldestLive[1].resolve(answer);
  }

  #dropped() {
    const error = new LocalServiceError('the WebSocket connection closed', 'closed');
    for (const entry of this.pending.values()) entry.reject(error);
    this.pending.clear();
    if (!this.closing && this.onDrop) this.onDrop(error);
  }

  request(message, timeoutMs) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new LocalServiceError('the WebSocket connection is closed', 'closed'));
    }
    const sequence = message.sequence;
    const order = ++this.sent;
    const answered = new Promise((resolve, reject) => this.pending.set(sequence, { resolve, reject, order }));
    this.socket.send(JSON.stringify(message));
    return withTimeout(answered, timeoutMs, message.cmd, () => {
      this.pending.delete(sequence);
      this.abandoned.push({ sequence, order });
      // A command the service never answers leaves its mark for good: keep
      // the newest only, which is what a late answer can still belong to.
      if (this.abandoned.length > MAX_ABANDONED_CALLS) this.abandoned.shift();
    });
  }

  get concurrent() {
    return true;
  }

  // Resolves once the socket has closed, so the service has seen the page go.
  disconnect(timeoutMs) {
    if (!this.socket || this.socket.readyState === WebSocket.CLOSED) return Promise.resolve();
    const socket = this.socket;
    const closed = new Promise((resolve) => socket.addEventListener('close', () => resolve()));
    this.close();
    return withTimeout(closed, timeoutMs, 'WebSocket close');
  }

  close() {
    this.closing = true;
    if (this.socket && this.socket.readyState <= WebSocket.OPEN) this.socket.close();
  }
}

// One POST per request; the body of the response is the answer.
class HttpTransport {
  static async open(host, port, timeoutMs) {
    const transport = new HttpTransport(host, port);
    const text = await transport.request({ cmd: 'system.webconnect' }, timeoutMs);
    transport.uuid = checkHandshake(text).uuid;
    return transport;
  }

  constructor(host, port) {
    this.channel = 'http';
    this.url = `http://${hostForUrl(host)}:${port}/`;
    this.uuid = '';
    this.controllers = new Set();
  }

  async request(message, timeoutMs) {
    const controller = new AbortController();
    this.controllers.add(controller);
    const exchange = (async () => {
      // text/plain keeps it a simple request: no preflight, which the service would not answer.
      const response = await fetch(this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify(message),
        cache: 'no-store',
        credentials: 'omit',
        signal: controller.signal,
      });
      return response.text();
    })();
    try {
      return await withTimeout(exchange, timeoutMs, message.cmd, () => controller.abort());
    } catch (error) {
      if (error instanceof LocalServiceError) throw error;
      throw new LocalServiceError(`${message.cmd}: HTTP request failed`, controller.signal.aborted ? 'closed' : 'network', error);
    } finally {
      this.controllers.delete(controller);
    }
  }

  get concurrent() {
    return false;
  }

  async disconnect(timeoutMs) {
    await this.request({ cmd: 'system.disconnect', uuid: this.uuid }, timeoutMs);
  }

  close() {
    for (const controller of this.controllers) controller.abort();
  }
}

// Requests as image URLs, answers as pictures.
class ImageTransport {
  static async open(host, port, timeoutMs, pieceLength) {
    const transport = new ImageTransport(host, port, pieceLength);
    const text = await transport.request({ cmd: 'system.webconnect' }, timeoutMs);
    transport.uuid = checkHandshake(text).uuid;
    return transport;
  }

  constructor(host, port, pieceLength) {
    this.channel = 'image';
    this.base = `http://${hostForUrl(host)}:${port}/localservice.bmp`;
    this.uuid = '';
    this.pieceLength = pieceLength;
    // The piece store of the service is shared by every page: keys must not collide.
    this.keyPrefix = nonce();
    this.keyCount = 0;
    this.closed = false;
    this.active = new Set(); // cancel functions of the image loads under way
  }

  async request(message, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    const pieces = splitPayload(await encodeImagePayload(JSON.stringify(message)), this.pieceLength);
    const key = `${this.keyPrefix}${++this.keyCount}`;
    for (let i = 0; ; i++) {
      if (this.closed) throw new LocalServiceError('the client is closed', 'closed');
      const last = i === pieces.length - 1;
      // Parameters are found only after an '&': "t" always comes first.
      const url = `${this.base}?t=${nonce()}&sequence=${key}&data=${pieces[i]}${last ? '&isLast=true' : ''}`;
      const remaining = deadline - Date.now();
      if (remaining <= 0) throw new LocalServiceError(`${message.cmd}: no answer within ${timeoutMs} ms`, 'timeout');
      let text;
      try {
        text = await loadAnswerPicture(url, remaining, this.active);
      } catch (error) {
        if (error.code === 'timeout') {
          throw new LocalServiceError(`${message.cmd}: no answer within ${timeoutMs} ms`, 'timeout');
        }
        throw new LocalServiceError(`${message.cmd}: ${error.message}`, error.code, error);
      }
      if (last) return text;
      if (text !== 'continue') {
        throw new LocalServiceError(`${message.cmd}: piece ${i + 1} of ${pieces.length} answered "${text.slice(0, 100)}"`, 'protocol');
      }
    }
  }

  get concurrent() {
    return false;
  }

  async disconnect(timeoutMs) {
    await this.request({ cmd: 'system.disconnect', uuid: this.uuid }, timeoutMs);
  }

  close() {
    this.closed = true;
    for (const cancel of this.active) cancel();
    this.active.clear();
  }
}

function openTransport(channel, host, port, timeoutMs, pieceLength) {
  switch (channel) {
    case 'websocket':
      return WebSocketTransport.open(host, port, timeoutMs);
    case 'http':
      return HttpTransport.open(host, port, timeoutMs);
    case 'image':
      return ImageTransport.open(host, port, timeoutMs, pieceLength);
    default:
      return Promise.reject(new LocalServiceError(`unknown channel "${channel}"`, 'argument'));
  }
}

// Runs `attempt` on every port at once and settles with the success of the
// earliest port in the list, as soon as every port before it has failed.
// Later successes are handed to `discard`.
function firstInOrder(ports, attempt, discard) {
  return new Promise((resolve, reject) => {
    const results = ports.map(() => null);
    let chosen = -1;
    const settle = () => {
      if (chosen >= 0) return;
      for (let i = 0; i < results.length; i++) {
        if (results[i] === null) return;
        if (results[i].ok) {
          chosen = i;
          resolve({ port: ports[i], value: results[i].value });
          for (let j = i + 1; j < results.length; j++) if (results[j] && results[j].ok) discard(results[j].value);
          return;
        }
      }
      reject(results.map((r) => r.error));
    };
    ports.forEach((port, i) => {
      attempt(port).then(
        (value) => {
          results[i] = { ok: true, value };
          if (chosen >= 0) discard(value);
          else settle();
        },
        (error) => {
          results[i] = { ok: false, error };
          settle();
        },
      );
    });
  });
}

// ----------------------------------------------------------------- client

// Between a client and its attached windows only.
const RECREATE = Symbol('recreate');
const DROP = Symbol('drop');

/**
 * A page's connection to the service. Made by connect().
 * Events: "event" for every page event (the event object in `detail`), and
 * one named by the event's "cmd" ("window.onPluginEventHandler", ...);
 * "reconnect" ({uuid, previous}) and "close" ({error}) as the callbacks
 * onReconnect and onClose, which stay for pages that use them.
 * Types: localservice.d.ts.
 */
export class LocalServiceClient extends EventTarget {
  #transport;
  #options;
  #sequence = 0;
  #queue = Promise.resolve();
  #stopping = false; // close() was called: no new calls, no more polls
  #closed = false; // the connection is gone
  #closing = null;
  #stats = { polls: 0, events: 0, reconnects: 0 };
  #attachments = new Set();

  constructor(transport, port, options) {
    super();
    this.#transport = transport;
    this.#options = options;
    this.port = port;
    this.onEvent = options.onEvent || null;
    this.onReconnect = options.onReconnect || null;
    this.onClose = options.onClose || null;
    transport.onEvent = (event) => this.#deliver(event);
    transport.onDrop = (error) => this.#end(error);
    if (!transport.concurrent) this.#pollLoop();
  }

  get channel() {
    return this.#transport.channel;
  }

  // The page uuid: goes into every request, and into the browser window's
  // title so that the service can find the window.
  get uuid() {
    return this.#transport.uuid;
  }

  get closed() {
    return this.#closed;
  }

  // Counters for diagnostics: answered "system.get" polls, delivered events,
  // fresh handshakes after the service dropped the page.
  get stats() {
    return { ...this.#stats };
  }

  /**
   * Sends {...args, cmd, uuid, sequence}; resolves with the answer (an
   * object, or the raw text when the answer is not JSON), and rejects with a
   * LocalServiceError of code 'refused' when the answer's errorCode is not 0
   * (the error carries errorCode, errorModule and the answer).
   * @param {string} cmd "module.command"
   * @param {Record<string, unknown>} [args] more members of the request
   * @param {{timeoutMs?: number}} [options]
   * @returns {Promise<object|string>}
   */
  call(cmd, args = {}, { timeoutMs = this.#options.timeoutMs } = {}) {
    return this.#request(cmd, args, timeoutMs).then((answer) => {
      if (isObject(answer) && typeof answer.errorCode === 'number' && answer.errorCode !== 0) throw refusal(cmd, answer);
      return answer;
    });
  }

  #request(cmd, args, timeoutMs) {
    if (typeof cmd !== 'string' || cmd === '') {
      return Promise.reject(new LocalServiceError('cmd must be a non-empty string', 'argument'));
    }
    if (this.#stopping || this.#closed) {
      return Promise.reject(new LocalServiceError('the client is closed', 'closed'));
    }
    const sequence = String(++this.#sequence);
    const send = () => {
      if (this.#closed) throw new LocalServiceError('the client is closed', 'closed');
      return this.#transport.request({ ...args, cmd, uuid: this.uuid, sequence }, timeoutMs);
    };
    if (this.#transport.concurrent) return send();
    // The service files a page's pending request under the page uuid: while
    // a slow command (one waiting for a background task) is pending, a second
    // request would take its answer. One at a time keeps answers in place.
    const result = this.#queue.then(send).then(asAnswer);
    this.#queue = result.catch(() => {});
    return result;
  }

  /**
   * Makes the plug-in window for `element` and keeps it over the element's
   * visible part from then on (scrolling, resizing, zoom, hidden tabs, the
   * elements of `options.above` lying over it) until the element leaves the
   * document or the handle's detach() is called. Resolves with the handle
   * once the window is made; rejects with 'refused' when the service refuses
   * it or finds no browser window in time.
   * @param {Element} element
   * @param {import('./localservice.d.ts').AttachOptions} [options]
   * @returns {Promise<import('./localservice.d.ts').Attachment>}
   */
  async attach(element, options = {}) {
    if (!element || element.nodeType !== 1) throw new LocalServiceError('attach needs an element', 'argument');
    if (this.#stopping || this.#closed) throw new LocalServiceError('the client is closed', 'closed');
    const o = normaliseAttachOptions(options);
    const attachment = new Attachment(this, element, o);
    this.#attachments.add(attachment);
    await attachment.start();
    return attachment;
  }

  [DROP](attachment) {
    this.#attachments.delete(attachment);
  }

  /**
   * Ends the page after the calls already made: closes the WebSocket, or
   * says "system.disconnect". The service then releases the page's window.
   * @returns {Promise<void>}
   */
  close() {
    if (this.#closing) return this.#closing;
    this.#stopping = true;
    this.#closing = (async () => {
      try {
        await this.#queue;
        if (!this.#closed) await this.#transport.disconnect(this.#options.timeoutMs);
      } catch {
        // Nothing more to do for a service that is gone.
      } finally {
        this.#end(null);
      }
    })();
    return this.#closing;
  }

  #deliver(event) {
    this.#stats.events++;
    // A listener's fault is reported by the browser and stops nothing.
    this.dispatchEvent(new CustomEvent('event', { detail: event }));
    if (typeof event.cmd === 'string' && event.cmd !== '') this.dispatchEvent(new CustomEvent(event.cmd, { detail: event }));
    if (!this.onEvent) return;
    try {
      this.onEvent(event);
    } catch (error) {
      // A faulty handler must not stop the delivery of later events.
      setTimeout(() => {
        throw error;
      });
    }
  }

  #end(error) {
    if (this.#closed) return;
    this.#closed = true;
    // The service releases a page's window when the page goes.
    for (const attachment of [...this.#attachments]) attachment.detach();
    this.#transport.close();
    this.dispatchEvent(new CustomEvent('close', { detail: { error } }));
    if (this.onClose) this.onClose(error);
  }

  async #pollLoop() {
    let failures = 0;
    while (!this.#stopping && !this.#closed) {
      let text;
      try {
        text = await this.#transport.request({ cmd: 'system.get', uuid: this.uuid }, POLL_TIMEOUT_MS);
      } catch (error) {
        if (this.#stopping || this.#closed) return;
        if (++failures >= MAX_POLL_FAILURES) {
          this.#end(new LocalServiceError(`event poll failed ${failures} times: ${error.message}`, 'closed', error));
          return;
        }
        await sleep(1000 * failures);
        continue;
      }
      failures = 0;
      this.#stats.polls++;
      if (text === 'invalid') {
        if (!this.#stopping) await this.#reconnect();
        continue;
      }
      // "timeout" (also what wakes a poll when an event is queued): poll again.
      const event = asEvent(text);
      if (event) this.#deliver(event);
    }
  }

  // The service dropped the page after a silence: a fresh handshake gives a
  // new page uuid; the page's window is gone and must be made again.
  async #reconnect() {
    const previous = this.uuid;
    try {
      const text = await this.#transport.request({ cmd: 'system.webconnect' }, this.#options.connectTimeoutMs);
      this.#transport.uuid = checkHandshake(text).uuid;
    } catch (error) {
      this.#end(new LocalServiceError(`reconnect after the service dropped the page failed: ${error.message}`, 'closed', error));
      return;
    }
    this.#stats.reconnects++;
    this.dispatchEvent(new CustomEvent('reconnect', { detail: { uuid: this.uuid, previous } }));
    if (this.onReconnect) this.onReconnect(this.uuid, previous);
    for (const attachment of this.#attachments) attachment[RECREATE]();
  }
}

function normaliseAttachOptions(options) {
  const {
    above = [],
    createArgs = {},
    viewportOffset: offset = 'auto',
    findBrowserMs = DEFAULT_FIND_BROWSER_MS,
    onError = null,
  } = options;
  if (!Array.isArray(above)) throw new LocalServiceError('above must be an array of elements or selectors', 'argument');
  if (!isObject(createArgs)) throw new LocalServiceError('createArgs must be an object', 'argument');
  const wholePixels = (v) => Number.isInteger(v) && v >= 0;
  if (offset !== 'auto' && offset !== null && !(isObject(offset) && wholePixels(offset.left) && wholePixels(offset.top))) {
    throw new LocalServiceError("viewportOffset must be 'auto', null or {left, top} in whole device pixels", 'argument');
  }
  if (!Number.isFinite(findBrowserMs) || findBrowserMs < 0) throw new LocalServiceError('findBrowserMs must be a number of milliseconds', 'argument');
  const className = typeof navigator !== 'undefined' && /Chrome|Chromium/.test(navigator.userAgent) ? 'Chrome' : '';
  return { above: [...above], createArgs: { className, ...createArgs }, viewportOffset: offset, findBrowserMs, onError };
}

function normaliseOptions(options) {
  const {
    port,
    ports = DEFAULT_PORTS,
    host = DEFAULT_HOST,
    channel = 'auto',
    timeoutMs = DEFAULT_CALL_TIMEOUT_MS,
    connectTimeoutMs = DEFAULT_CONNECT_TIMEOUT_MS,
    pieceLength = DEFAULT_PIECE_LENGTH,
  } = options;
  const candidates = port !== undefined && port !== null ? [port] : ports;
  checkPorts(candidates);
  const channels = channel === 'auto' ? CHANNELS : [channel];
  for (const c of channels) {
    if (!CHANNELS.includes(c)) throw new LocalServiceError(`unknown channel "${c}"`, 'argument');
  }
  checkPieceLength(pieceLength);
  return { ...options, candidates, host, channels, timeoutMs, connectTimeoutMs, pieceLength };
}

/**
 * Finds the service and opens a client. `channel` 'auto' tries the WebSocket,
 * then HTTP, then the image channel; on each channel the ports are probed at
 * once and the first port in the list that answers the handshake is taken.
 * @param {import('./localservice.d.ts').ConnectOptions} [options]
 * @returns {Promise<LocalServiceClient>} rejects with 'unreachable' when no port answers
 */
export async function connect(options = {}) {
  const o = normaliseOptions(options);
  const failures = [];
  for (const channel of o.channels) {
    try {
      const { port, value: transport } = await firstInOrder(
        o.candidates,
        (p) => openTransport(channel, o.host, p, o.connectTimeoutMs, o.pieceLength),
        (extra) => extra.close(),
      );
      return new LocalServiceClient(transport, port, o);
    } catch (errors) {
      failures.push(`${channel}: ${[].concat(errors).map((e) => e && e.message).join('; ')}`);
    }
  }
  throw new LocalServiceError(
    `no local service answered on ${o.host} port${o.candidates.length > 1 ? 's' : ''} ${o.candidates.join(', ')} (${failures.join(' | ')})`,
    'unreachable',
  );
}

function detectUrl(host, port, session) {
  const { sessionID = '', user = '', challenge = '', iterations = 0, random = 0 } = session;
  // sessionID and challenge are taken verbatim by the service, so only what
  // would break the query is escaped; the user name is percent-decoded there.
  const raw = (value) => String(value).replace(/[%&#\s\u0000-\u001f\u007f-\uffff]/g, encodeURIComponent);
  return (
    `http://${hostForUrl(host)}:${port}/detect.bmp?t=${nonce()}` +
    `&sessionID=${raw(sessionID)}&user=${encodeURIComponent(String(user))}&challenge=${raw(challenge)}` +
    `&iterations=${Math.trunc(Number(iterations)) || 0}&random=${Math.trunc(Number(random)) || 0}`
  );
}

/**
 * Asks the service on `port` to check a device session through the image
 * channel. Resolves true when it answers the "detect" picture, false when the
 * check fails, nothing answers, or no answer comes in time.
 * @param {{port: number, host?: string, timeoutMs?: number} & import('./localservice.d.ts').Session} options
 * @returns {Promise<boolean>}
 */
export async function detect({ port, host = DEFAULT_HOST, timeoutMs = DEFAULT_CONNECT_TIMEOUT_MS, ...session } = {}) {
  checkPorts([port]);
  try {
    return (await loadAnswerPicture(detectUrl(host, port, session), timeoutMs)) === 'detect';
  } catch {
    return false;
  }
}

async function probe(channel, host, port, timeoutMs, session) {
  if (session && channel === 'websocket') {
    // "detectport": the answer is the handshake answer, with errorCode 0
    // only when the session value matches.
    let socket;
    try {
      await withTimeout(
        new Promise((resolve, reject) => {
          socket = new WebSocket(`ws://${hostForUrl(host)}:${port}`);
          socket.onopen = () =>
            socket.send(
              JSON.stringify({
                cmd: 'detectport',
                sessionID: String(session.sessionID ?? ''),
                user: encodeURIComponent(String(session.user ?? '')),
                challenge: String(session.challenge ?? ''),
                // The service reads iterations as a number and random as text.
                iterations: Math.trunc(Number(session.iterations)) || 0,
                random: String(Math.trunc(Number(session.random)) || 0),
              }),
            );
          socket.onmessage = (message) => {
            try {
              checkHandshake(message.data);
              resolve();
            } catch (error) {
              reject(error);
            }
          };
          socket.onerror = () => reject(new LocalServiceError(`WebSocket to port ${port} failed`, 'network'));
          socket.onclose = () => reject(new LocalServiceError(`WebSocket to port ${port} closed`, 'network'));
        }),
        timeoutMs,
        `detectport on port ${port}`,
      );
    } finally {
      if (socket) socket.close();
    }
    return;
  }
  if (session) {
    if (!(await detect({ port, host, timeoutMs, ...session }))) {
      throw new LocalServiceError(`no detect answer on port ${port}`, 'unreachable');
    }
    return;
  }
  const transport = await openTransport(channel, host, port, timeoutMs, DEFAULT_PIECE_LENGTH);
  transport.close();
}

/**
 * Probes a port range (33686-33695 unless `ports` is given) and resolves with
 * the first port in the list where the service answers, or null. Without
 * `session` the probe is a handshake on `channel` ('websocket' by default);
 * with `session` ({sessionID, user, challenge, iterations, random}) the
 * service must also accept the device session: "detectport" on the
 * WebSocket, the image "detect" request on the other channels.
 * @param {{ports?: readonly number[], host?: string, channel?: 'websocket'|'http'|'image', timeoutMs?: number, session?: import('./localservice.d.ts').Session}} [options]
 * @returns {Promise<number|null>}
 */
export async function findPort({
  ports = DEFAULT_PORTS,
  host = DEFAULT_HOST,
  channel = 'websocket',
  timeoutMs = DEFAULT_CONNECT_TIMEOUT_MS,
  session,
} = {}) {
  checkPorts(ports);
  if (!CHANNELS.includes(channel)) throw new LocalServiceError(`unknown channel "${channel}"`, 'argument');
  try {
    const { port } = await firstInOrder(ports, (p) => probe(channel, host, p, timeoutMs, session), () => {});
    return port;
  } catch {
    return null;
  }
}

/**
 * A page element's rectangle as "createWnd"/"setWndGeometry" want it: whole
 * pixels relative to the page's viewport. `scale` converts CSS pixels where
 * the page is zoomed or the screen is scaled (for example devicePixelRatio).
 * @param {Element} element
 * @param {{scale?: number}} [options]
 * @returns {{left: number, top: number, width: number, height: number}}
 */
export function elementRect(element, { scale = 1 } = {}) {
  const r = element.getBoundingClientRect();
  return {
    left: Math.round(r.left * scale),
    top: Math.round(r.top * scale),
    width: Math.round(r.width * scale),
    height: Math.round(r.height * scale),
  };
}

// ----------------------------------------------------------------- attach

// The service answers this when no browser window title carries the page uuid
// (yet: the browser puts a new title on its window a little after the page sets it).
const NO_BROWSER_WINDOW = 5001;
const DEFAULT_FIND_BROWSER_MS = 10000;
const FIND_BROWSER_RETRY_MS = 200;
// Frames without change after which the per-frame check stops until
// something (an observer, an event) says the page may have moved again.
const QUIET_FRAMES = 10;
// A change of devicePixelRatio is not always reported through its media query
// (Chromium under DevTools emulation reports none); the ratio is cheap to
// read, so it is also compared this often.
const DPR_POLL_MS = 1000;
// Chromium's page zoom levels, to tell page zoom from a window frame when
// comparing the window's outer and inner widths.
const ZOOM_LEVELS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5];

function sameRect(a, b) {
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}

function isEmptyRect(r) {
  return r.width <= 0 || r.height <= 0;
}

function intersect(a, b) {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  const right = Math.min(a.left + a.width, b.left + b.width);
  const bottom = Math.min(a.top + a.height, b.top + b.height);
  return { left, top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

// a without b: up to four rectangles (full-width bands above and below, strips beside).
function subtractRect(a, b) {
  const i = intersect(a, b);
  if (isEmptyRect(i)) return [a];
  const pieces = [
    { left: a.left, top: a.top, width: a.width, height: i.top - a.top },
    { left: a.left, top: i.top + i.height, width: a.width, height: a.top + a.height - (i.top + i.height) },
    { left: a.left, top: i.top, width: i.left - a.left, height: i.height },
    { left: i.left + i.width, top: i.top, width: a.left + a.width - (i.left + i.width), height: i.height },
  ];
  return pieces.filter((p) => !isEmptyRect(p));
}

// What of `rects` none of `cutters` covers.
function subtractAll(rects, cutters) {
  let pieces = rects;
  for (const cutter of cutters) pieces = pieces.flatMap((p) => subtractRect(p, cutter));
  return pieces;
}

// A CSS-pixel rectangle (viewport coordinates) in device pixels: edges are
// rounded, so neighbouring rectangles stay neighbours.
function toDevice(r, scale) {
  const left = Math.round(r.left * scale);
  const top = Math.round(r.top * scale);
  return { left, top, width: Math.round(r.right * scale) - left, height: Math.round(r.bottom * scale) - top };
}

function clipsContent(style) {
  return style.overflowX !== 'visible' || style.overflowY !== 'visible';
}

/**
 * Where the page's viewport starts inside the browser window, in device
 * pixels: the toolbar and tab strip above it and the frame beside it. Read
 * from the window's outer and inner sizes; the frame is taken as as wide
 * below as beside. Null when the browser tells no outer size.
 * @param {Window} [win]
 * @returns {{left: number, top: number}|null}
 */
export function viewportOffset(win = globalThis.window) {
  if (!win || !(win.outerWidth > 0) || !(win.outerHeight > 0) || !(win.innerWidth > 0)) return null;
  const dpr = win.devicePixelRatio || 1;
  // Outer sizes are in screen units, inner ones in CSS pixels, which page zoom scales.
  const ratio = win.outerWidth / win.innerWidth;
  const zoom = ZOOM_LEVELS.reduce((best, z) => (Math.abs(z - ratio) < Math.abs(best - ratio) ? z : best), 1);
  const screenScale = dpr / zoom;
  const side = Math.max(0, (win.outerWidth - win.innerWidth * zoom) / 2);
  const top = Math.max(0, win.outerHeight - win.innerHeight * zoom - side);
  return { left: Math.round(side * screenScale), top: Math.round(top * screenScale) };
}

// One element's plug-in window, kept over the element's visible part. Made by
// LocalServiceClient.attach().
class Attachment {
  #client;
  #element;
  #options;
  #above;
  #sent = null; // what the service holds: {shown, rect, holes, offset}
  #frame = 0;
  #quiet = 0;
  #inFlight = null;
  #frozen = false;
  #detached = false;
  #detaching = null;
  #creating = null;
  #cleanups = [];
  #dprQuery = null;
  #dpr = 0;
  #stats = { checks: 0, geometry: 0, commands: 0 };

  constructor(client, element, options) {
    this.#client = client;
    this.#element = element;
    this.#options = options;
    this.#above = options.above;
  }

  // The window as the service holds it after the last commands sent:
  // {shown, rect, holes, offset}, device pixels; null before it exists.
  get state() {
    return this.#sent && { ...this.#sent, holes: this.#sent.holes.map((h) => ({ ...h })) };
  }

  get attached() {
    return !this.#detached;
  }

  get element() {
    return this.#element;
  }

  // checks: frames measured; geometry: "window.setWndGeometry" sent; commands: all sent.
  get stats() {
    return { ...this.#stats };
  }

  // Elements to keep clear, from the option's elements and selectors.
  #aboveElements() {
    const found = [];
    for (const item of this.#above) {
      if (typeof item === 'string') found.push(...document.querySelectorAll(item));
      else if (item && item.nodeType === 1) found.push(item);
    }
    return found;
  }

  // What the service should hold now.
  #measure() {
    const element = this.#element;
    const scale = window.devicePixelRatio || 1;
    const option = this.#options.viewportOffset;
    const offset = option === 'auto' ? viewportOffset(window) : option;
    const rect = toDevice(element.getBoundingClientRect(), scale);
    const hidden = document.visibilityState === 'hidden' || this.#frozen || !element.isConnected;
    // The part of the element the viewport and every clipping ancestor let show.
    const root = document.documentElement;
    let visible = intersect(rect, { left: 0, top: 0, width: Math.round(root.clientWidth * scale), height: Math.round(root.clientHeight * scale) });
    for (let a = element.parentElement; a && a !== root && a !== document.body && !isEmptyRect(visible); a = a.parentElement) {
      const style = getComputedStyle(a);
      if (!clipsContent(style)) continue;
      const box = a.getBoundingClientRect();
      const inner = { left: box.left + a.clientLeft, top: box.top + a.clientTop };
      inner.right = inner.left + a.clientWidth;
      inner.bottom = inner.top + a.clientHeight;
      visible = intersect(visible, toDevice(inner, scale));
    }
    const shown = !hidden && !isEmptyRect(visible) && !isEmptyRect(rect);
    const toWindow = (r) => ({ left: r.left - rect.left, top: r.top - rect.top, width: r.width, height: r.height });
    const whole = { left: 0, top: 0, width: rect.width, height: rect.height };
    const holes = shown ? subtractRect(whole, toWindow(visible)) : [];
    if (shown) {
      for (const item of this.#aboveElements()) {
        if (item === element || !item.isConnected) continue;
        const overlap = intersect(toDevice(item.getBoundingClientRect(), scale), rect);
        if (!isEmptyRect(overlap) && getComputedStyle(item).visibility !== 'hidden') holes.push(toWindow(overlap));
      }
    }
    return { shown, rect, holes, offset: offset ? { left: offset.left, top: offset.top } : null };
  }

  #send(cmd, args) {
    this.#stats.commands++;
    if (cmd === 'window.setWndGeometry') this.#stats.geometry++;
    return this.#client.call(cmd, args);
  }

  // The commands that take the service from what it holds to `want`, in an
  // order that never shows the window where it should not be: new holes
  // before a move, given-back parts after it. A size change makes the
  // service forget its holes, so then every hole is cut afresh.
  #plan(had, want) {
    if (!want.shown) return had.shown ? [['window.hideWnd', {}]] : [];
    const commands = [];
    const resized = had.rect.width !== want.rect.width || had.rect.height !== want.rect.height;
    const offsetChanged = JSON.stringify(had.offset) !== JSON.stringify(want.offset);
    const moved = resized || offsetChanged || had.rect.left !== want.rect.left || had.rect.top !== want.rect.top;
    const geometry = ['window.setWndGeometry', { rect: want.rect, ...(offsetChanged && want.offset ? { viewportOffset: want.offset } : {}) }];
    const cut = (r) => ['window.cuttingPartWindow', { rect: r }];
    if (resized) {
      commands.push(geometry, ...want.holes.map(cut));
    } else {
      commands.push(...subtractAll(want.holes, had.holes).map(cut));
      if (moved) commands.push(geometry);
      commands.push(...subtractAll(had.holes, want.holes).map((r) => ['window.repairPartWindow', { rect: r }]));
    }
    if (!had.shown) commands.push(['window.showWnd', {}]);
    return commands;
  }

  // Brings the service up to date; one batch of commands in flight at a
  // time, so a slow channel coalesces the frames it could not keep up with.
  // True when there was something to do.
  #flush(now = false) {
    if (this.#detached || !this.#sent) return false;
    if (this.#inFlight && !now) return true;
    if (!this.#element.isConnected) {
      this.detach();
      return false;
    }
    this.#stats.checks++;
    const want = this.#measure();
    const commands = this.#plan(this.#sent, want);
    // A hidden window keeps its place and holes at the service.
    this.#sent = want.shown ? want : { ...this.#sent, shown: false };
    if (commands.length === 0) return false;
    const calls = commands.map(([cmd, args]) => this.#send(cmd, args));
    const batch = Promise.all(calls).then(
      () => {},
      (error) => this.#failed(error),
    );
    this.#inFlight = batch;
    batch.finally(() => {
      if (this.#inFlight === batch) this.#inFlight = null;
    });
    return true;
  }

  #failed(error) {
    if (this.#detached) return;
    if (this.#client.closed) {
      this.#stop();
      return;
    }
    if (this.#options.onError) this.#options.onError(error);
  }

  // A check on every animation frame until the page has been still for a while.
  #schedule() {
    this.#quiet = 0;
    if (this.#frame || this.#detached || !this.#sent) return;
    this.#frame = requestAnimationFrame(() => this.#onFrame());
  }

  #onFrame() {
    this.#frame = 0;
    if (this.#flush()) this.#quiet = 0;
    else this.#quiet++;
    if (this.#quiet < QUIET_FRAMES && !this.#detached) this.#frame = requestAnimationFrame(() => this.#onFrame());
  }

  // Now, not on a frame and not after the batch in flight: a hidden or
  // freezing page gets no more frames, and a frozen one runs no more
  // promise callbacks. The channel keeps the commands in order.
  #now() {
    this.#flush(true);
    this.#schedule();
  }

  #listen(target, type, handler, options) {
    target.addEventListener(type, handler, options);
    this.#cleanups.push(() => target.removeEventListener(type, handler, options));
  }

  #watchDevicePixelRatio() {
    if (this.#dprQuery) this.#dprQuery.removeEventListener('change', this.#onDprChange);
    this.#dpr = window.devicePixelRatio;
    this.#dprQuery = matchMedia(`(resolution: ${this.#dpr}dppx)`);
    this.#dprQuery.addEventListener('change', this.#onDprChange);
  }

  #onDprChange = () => {
    this.#watchDevicePixelRatio();
    this.#schedule();
  };

  #observe() {
    const schedule = () => this.#schedule();
    const passive = { passive: true, capture: true };
    // Scrolling of the page or of any scrolling ancestor; the capture phase sees them all.
    this.#listen(document, 'scroll', schedule, passive);
    this.#listen(window, 'resize', schedule, passive);
    for (const type of ['transitionrun', 'animationstart']) this.#listen(document, type, schedule, passive);
    this.#listen(document, 'visibilitychange', () => this.#now());
    this.#listen(document, 'freeze', () => {
      this.#frozen = true;
      this.#now();
    });
    this.#listen(document, 'resume', () => {
      this.#frozen = false;
      this.#now();
    });
    this.#listen(window, 'pagehide', () => {
      this.#frozen = true;
      this.#now();
    });
    this.#listen(window, 'pageshow', () => {
      this.#frozen = false;
      this.#now();
    });
    if (window.visualViewport) this.#listen(window.visualViewport, 'resize', schedule, passive);
    this.#watchDevicePixelRatio();
    this.#cleanups.push(() => this.#dprQuery.removeEventListener('change', this.#onDprChange));
    const dprPoll = setInterval(() => {
      if (window.devicePixelRatio !== this.#dpr) this.#onDprChange();
    }, DPR_POLL_MS);
    this.#cleanups.push(() => clearInterval(dprPoll));

    const resizes = new ResizeObserver(schedule);
    for (const target of [this.#element, document.documentElement, document.body]) if (target) resizes.observe(target);
    for (const item of this.#aboveElements()) resizes.observe(item);
    this.#cleanups.push(() => resizes.disconnect());
    const thresholds = Array.from({ length: 21 }, (_, i) => i / 20);
    const intersections = new IntersectionObserver(schedule, { threshold: thresholds });
    intersections.observe(this.#element);
    this.#cleanups.push(() => intersections.disconnect());
    // Layout changes by script: nodes added or removed, classes and styles
    // switched (a menu shown); also how the element's removal is noticed.
    const mutations = new MutationObserver(() => {
      if (!this.#element.isConnected) this.detach();
      else this.#schedule();
    });
    mutations.observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
    this.#cleanups.push(() => mutations.disconnect());
  }

  #stop() {
    this.#detached = true;
    if (this.#frame) cancelAnimationFrame(this.#frame);
    this.#frame = 0;
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
    this.#client[DROP](this);
  }

  // Makes the window; retries while the service cannot find the browser
  // window yet. Rejects with the answer when the service refuses.
  async create() {
    const findMs = this.#options.findBrowserMs;
    const deadline = Date.now() + findMs;
    const base = { ...this.#options.createArgs };
    for (;;) {
      if (this.#detached) throw new LocalServiceError('detached before the window was made', 'closed');
      const want = this.#measure();
      const args = { ...base, rect: want.rect, ...(want.offset ? { viewportOffset: want.offset } : {}) };
      this.#stats.commands++;
      const answer = await this.#client.call('window.createWnd', args).catch((error) => {
        if (error.code === 'refused') return error.answer;
        throw error;
      });
      const code = isObject(answer) ? answer.errorCode : undefined;
      if (code === 0) {
        this.#sent = { shown: true, rect: want.rect, holes: [], offset: want.offset };
        return;
      }
      if (code === NO_BROWSER_WINDOW && Date.now() + FIND_BROWSER_RETRY_MS < deadline) {
        await sleep(FIND_BROWSER_RETRY_MS);
        continue;
      }
      throw refusal(
        'window.createWnd',
        isObject(answer) ? answer : {},
        code === NO_BROWSER_WINDOW
          ? `no browser window has the page uuid in its title (waited ${findMs} ms)`
          : `window.createWnd answered ${JSON.stringify(answer).slice(0, 200)}`,
      );
    }
  }

  async start() {
    this.#creating = this.create();
    try {
      await this.#creating;
    } catch (error) {
      this.#stop();
      throw error;
    } finally {
      this.#creating = null;
    }
    if (this.#detached) return;
    this.#observe();
    this.#now();
  }

  // The service dropped the page (HTTP and image channels) and with it the
  // window: make it again under the new page uuid.
  async [RECREATE]() {
    if (this.#detached || this.#creating) return;
    this.#sent = null;
    this.#creating = this.create();
    try {
      await this.#creating;
      this.#schedule();
    } catch (error) {
      if (this.#options.onError) this.#options.onError(error);
    } finally {
      this.#creating = null;
    }
  }

  // Checks the element now, for changes no observer sees.
  update() {
    this.#schedule();
  }

  // Stops following the element and destroys the window. Resolves once the
  // service has answered (at once when the client is gone).
  detach() {
    if (this.#detaching) return this.#detaching;
    // A window being made (again) goes too, once it is there.
    const creating = this.#creating;
    this.#stop();
    this.#detaching = (async () => {
      if (creating) await creating.catch(() => {});
      if (!this.#sent || this.#client.closed) return;
      try {
        await this.#inFlight;
        this.#stats.commands++;
        await this.#client.call('window.destroyWnd');
      } catch (error) {
        if (!this.#client.closed && this.#options.onError) this.#options.onError(error);
      }
    })();
    return this.#detaching;
  }
}
