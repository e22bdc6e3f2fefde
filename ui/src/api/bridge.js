// The page's road to the program: commands (POST /invoke/<name>), the push
// path (long-poll GET /events) that carries named events and channel
// messages, the session facts (GET /session) and local-file addresses
// (/asset). Same-origin requests only.
//
// Those requests go over one WebSocket per tab (/socket), so that none
// waits for the browser's few connections per host, which every tab shares
// and each long command or long-poll would hold. Each request keeps its own
// proof there; the answers come back as they are ready. While the socket
// cannot be had (or a test replaced fetch) they go as plain requests.
//
// The session: the address KIVO prints opens "/#s=<secret>&b=<key>&t=<id>".
// The secret moves from the fragment to sessionStorage (our origin's, this
// tab's, kept across reloads), the browser key to localStorage under the
// address's id (every tab of this browser on this origin). Neither is sent
// again: each request carries a proof in X-Kivo-Auth, the secret masked by
// an HMAC of that very request (method, target, port, time, nonce, body)
// under the secret's digest, so whatever answers on this port learns
// nothing it can use. The used address opened again ("/#r=<id>") gets a new
// secret by proving the browser key the same way. Without a secret the page
// calls nothing. Files are shown through addresses signed with the
// session's file key (no secret in any address).
import { hmacSha256Hex, hexOf, sha256Hex } from './hmacSha256.js';

const SECRET_STORE = 'kivo-session';
const KEYS_STORE = 'kivo-browser-keys';
const MOST_KEYS = 32;
const AUTH_HEADER = 'X-Kivo-Auth';
const HEX64 = /^[0-9a-f]{64}$/;
const HEX32 = /^[0-9a-f]{32}$/;
/** The error text of a call made without a session. */
export const NO_SESSION_TEXT = 'This page has no session with KIVO: open the address KIVO printed.';
/** What a page says when KIVO stops knowing its session. */
export const SESSION_LOST_TEXT =
  'KIVO does not know this page’s session any more. Nothing here is lost: open the newest address KIVO printed ' +
  '(or relaunch KIVO for a fresh one) in a new tab. This page picks its session up again if KIVO comes back with it.';
// How often a page whose session was refused asks again.
const LOST_RETRY_MS = 5000;
// A command answered "KIVO is restarting" was not run: it is sent again, with
// a new proof, until the relaunched program (or the one that stayed) takes it.
const RESTARTING_RETRY_MS = 250;
const RESTARTING_LONGEST_MS = 120000;
/** The answer of a command KIVO turned away while it restarts (not run). */
export const RESTARTING_TEXT = 'KIVO is restarting';
/** What a command stopped by its caller (invoke's `signal`) rejects with; never shown. */
export const STOPPED_TEXT = 'stopped by this page';
// Pushed when a planned relaunch begins.
const RESTARTING_EVENT = 'kivo://restarting';
const EVENTS_WAIT_MS = 25000;
const EVENTS_RETRY_MS = 2000;
// Asking after a number larger than any the program has handed out means
// "everything seen so far": old events from before this page are skipped.
const EVENTS_NOW = '18446744073709551615';

/** What the page says while KIVO does not answer. */
export const UNREACHABLE_TEXT =
  'KIVO does not answer: it may be restarting. If it stopped, start it again and open the newest address it ' +
  'prints (a new start serves on a new address). What you typed stays here.';

let rawFetch = (...args) => globalThis.fetch(...args);
let reachable = true;
const reachableHandlers = new Set();

function setReachable(value) {
  if (reachable === value) return;
  reachable = value;
  for (const handler of [...reachableHandlers]) {
    try {
      handler(value);
    } catch (e) {
      console.error('reachable handler failed', e);
    }
  }
}

// Any answer, whatever its status, means KIVO is there; a request that got
// none (refused, reset) means it is not. The push path asks every few
// seconds, so a KIVO that comes back is noticed without a user's click.
const fetchImpl = (...args) =>
  rawFetch(...args).then(
    (response) => {
      setReachable(true);
      return response;
    },
    (e) => {
      if (e?.name !== 'AbortError') setReachable(false);
      throw e;
    },
  );

/** Lets tests replace fetch; the page's requests then go through it, not the socket. */
export function setFetch(fn) {
  rawFetch = fn;
  makeSocket = null;
}

/** Lets tests give the page a socket: `fn(url, protocols)` makes a WebSocket (null: none). */
export function setSocketFactory(fn) {
  makeSocket = fn;
}

/** False while KIVO does not answer the page's requests. */
export function kivoAnswers() {
  return reachable;
}

/** Runs `handler(answers)` whenever KIVO stops or starts answering; returns a function that stops it. */
export function onReachableChange(handler) {
  reachableHandlers.add(handler);
  return () => reachableHandlers.delete(handler);
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function secretStore() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null; // storage refused (a sandboxed frame): no session
  }
}

function keyStore() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// [[address id, browser key], ...], the newest last.
function browserKeys() {
  try {
    const list = JSON.parse(keyStore()?.getItem(KEYS_STORE) ?? '[]');
    return Array.isArray(list) ? list.filter((e) => Array.isArray(e) && HEX32.test(e[0]) && HEX64.test(e[1])) : [];
  } catch {
    return [];
  }
}

function rememberBrowserKey(id, key) {
  const list = browserKeys().filter(([known]) => known !== id);
  list.push([id, key]);
  try {
    keyStore()?.setItem(KEYS_STORE, JSON.stringify(list.slice(-MOST_KEYS)));
  } catch {
    // storage full or refused: this browser cannot reopen the address
  }
}

const browserKeyFor = (id) => browserKeys().find(([known]) => known === id)?.[1] ?? null;

let secret = null;
let reopenId = null; // a used address's id from "#r=<id>"
let facts = null; // {window, platform, launch, assetKey} of the open session
let sessionPromise;
let lost = false;
const lostHandlers = new Set();
const backHandlers = new Set();

/**
 * Takes the secret (and the browser key) from the address's fragment
 * ("#s=<secret>&b=<key>&t=<id>", which then leaves the address bar and the
 * history entry) or from this tab's storage; notes a used address's id
 * ("#r=<id>") for startSession.
 */
export function takeSessionSecret() {
  const where = globalThis.location;
  const hash = where?.hash ?? '';
  if (hash.startsWith('#s=') || hash.startsWith('#r=')) {
    const given = new URLSearchParams(hash.slice(1));
    const [s, b, t, r] = ['s', 'b', 't', 'r'].map((name) => given.get(name) ?? '');
    if (HEX64.test(s)) secretStore()?.setItem(SECRET_STORE, s);
    if (HEX64.test(b) && HEX32.test(t)) rememberBrowserKey(t, b);
    if (HEX32.test(r)) reopenId = r;
    globalThis.history?.replaceState(globalThis.history.state, '', where.pathname + where.search);
  }
  secret = secretStore()?.getItem(SECRET_STORE) ?? null;
  return secret;
}

/** Sets the session secret (tests; the page takes it with takeSessionSecret). */
export function setSessionSecret(value) {
  secret = value;
}

/**
 * The X-Kivo-Auth value proving `key` for one request: "v1 <id> <time>
 * <nonce> <masked>", where masked = key XOR HMAC-SHA256(SHA-256(key), the
 * request's lines). The program checks it against the digest it keeps.
 */
export function requestProof(key, method, url, body = '', nowMs = Date.now()) {
  const base = globalThis.location?.href ?? 'http://127.0.0.1/';
  const address = new URL(url, base);
  const port = address.port || (address.protocol === 'https:' ? '443' : '80');
  const nonce = hexOf(globalThis.crypto.getRandomValues(new Uint8Array(16)));
  const digest = sha256Hex(key);
  const id = sha256Hex('kivo-sid' + digest).slice(0, 32);
  const time = String(Math.floor(nowMs));
  const message = ['v1', method, address.pathname + address.search, port, time, nonce, sha256Hex(body ?? '')].join('\n');
  const mask = hmacSha256Hex(digest, message);
  let masked = '';
  for (let i = 0; i < 64; i += 2) {
    const byte = parseInt(key.slice(i, i + 2), 16) ^ parseInt(mask.slice(i, i + 2), 16);
    masked += byte.toString(16).padStart(2, '0');
  }
  return `v1 ${id} ${time} ${nonce} ${masked}`;
}

// A request to the program with this tab's proof, over the tab's socket
// when it has one. The proof is made as the request leaves. `onResend` is
// called when a command goes again because a relaunch took its socket.
async function sessionFetch(url, init = {}, onResend = undefined) {
  const ws = await openSocket();
  if (ws) {
    try {
      return await socketRequest(ws, url, init);
    } catch (e) {
      // The socket ended before the answer and the request can go again.
      if ((e === RESEND || e === RELAUNCH_TOOK_IT) && !init.signal?.aborted) {
        if (e === RELAUNCH_TOOK_IT) onResend?.();
        return sessionFetch(url, init, onResend);
      }
      // A command that may have run: whether KIVO still answers says how
      // it failed, as a plain request cut on its way does.
      if (e === CUT) {
        await sessionFetch('/session').then(
          (response) => response.text(),
          () => {},
        );
        throw new TypeError('the connection to KIVO ended');
      }
      throw e;
    }
  }
  const proof = requestProof(secret, init.method ?? 'GET', url, init.body ?? '');
  return fetchImpl(url, { credentials: 'same-origin', ...init, headers: { ...(init.headers ?? {}), [AUTH_HEADER]: proof } });
}

// ---- the tab's socket -------------------------------------------------------

const SOCKET_PATH = '/socket';
const SOCKET_PROTOCOL = 'kivo.v1';
// A socket that has not opened by then is given up; the page goes on with
// plain requests and tries again after a while.
const SOCKET_OPEN_MS = 5000;
const SOCKET_RETRY_MS = 2000;
const RESEND = Symbol('resend');
// A command whose socket a relaunch ended: not run, it goes to the relaunched program.
const RELAUNCH_TOOK_IT = Symbol('relaunch took it');
const CUT = Symbol('cut');
const STOPPED = Symbol('stopped');
const encoder = new TextEncoder();
const decoder = new TextDecoder();

let makeSocket = typeof globalThis.WebSocket === 'function' ? (url, protocols) => new globalThis.WebSocket(url, protocols) : null;
let socket = null;
let socketOpening = null;
let socketRetryAt = 0;
let nextRequestId = 1;
// id -> {resolve, reject, resendable}
const socketWaiting = new Map();
// A planned relaunch was announced: a command the closing socket took no
// answer for was not run (the program turns every command away from then on).
let relaunchAnnounced = false;

/** True while this tab's requests go over its socket. */
export function socketIsOpen() {
  return socket !== null;
}

// The open socket, or null when there is none to be had now.
function openSocket() {
  if (socket) return Promise.resolve(socket);
  if (socketOpening) return socketOpening;
  if (!makeSocket || !secret || Date.now() < socketRetryAt || !globalThis.location) return Promise.resolve(null);
  socketOpening = new Promise((resolve) => {
    let ws;
    const failed = () => {
      socketOpening = null;
      socketRetryAt = Date.now() + SOCKET_RETRY_MS;
      resolve(null);
    };
    try {
      const address = new URL(SOCKET_PATH, globalThis.location.href);
      address.protocol = address.protocol === 'https:' ? 'wss:' : 'ws:';
      const proof = requestProof(secret, 'GET', SOCKET_PATH, '');
      ws = makeSocket(address.href, [SOCKET_PROTOCOL, 'kivo-proof.' + proof.replaceAll(' ', '.')]);
      ws.binaryType = 'arraybuffer';
    } catch {
      return failed();
    }
    const timer = setTimeout(() => ws.close(), SOCKET_OPEN_MS);
    let opened = 0;
    ws.onopen = () => {
      clearTimeout(timer);
      opened = Date.now();
      socket = ws;
      socketOpening = null;
      setReachable(true);
      resolve(ws);
    };
    ws.onmessage = (event) => receiveAnswer(event.data);
    ws.onerror = () => {}; // onclose follows
    ws.onclose = () => {
      clearTimeout(timer);
      if (!opened) return failed();
      if (socket === ws) socket = null;
      // A socket that ends as soon as it opens is not asked for again at once.
      if (Date.now() - opened < SOCKET_RETRY_MS) socketRetryAt = Date.now() + SOCKET_RETRY_MS;
      socketEnded();
    };
  });
  return socketOpening;
}

// What waited for an answer on the socket that ended: reads go again, and
// so does a command when a relaunch turned it away; the rest are cut (a
// command may have run).
function socketEnded() {
  const waiting = [...socketWaiting.values()];
  socketWaiting.clear();
  for (const entry of waiting) {
    if (entry.resendable) entry.reject(RESEND);
    else if (relaunchAnnounced) entry.reject(RELAUNCH_TOOK_IT);
    else entry.reject(CUT);
  }
}

function socketRequest(ws, url, init) {
  const method = init.method ?? 'GET';
  const body = typeof init.body === 'string' ? init.body : '';
  const address = new URL(url, globalThis.location.href);
  const proof = requestProof(secret, method, url, body);
  const type = init.headers?.['Content-Type'] ?? '';
  const id = nextRequestId++;
  const head = encoder.encode(`${id}\n${method}\n${address.pathname + address.search}\n${proof}\n${type}\n`);
  const payload = encoder.encode(body);
  const message = new Uint8Array(head.length + payload.length);
  message.set(head);
  message.set(payload, head.length);
  const signal = init.signal;
  if (signal?.aborted) return Promise.reject(STOPPED);
  return new Promise((resolve, reject) => {
    // Stopped by the page: KIVO stops this one request (as if its caller
    // had gone) and its answer, when it comes, is nobody's.
    const stop = () => {
      if (!socketWaiting.delete(id)) return;
      try {
        ws.send(encoder.encode(`${id}\nSTOP\n`));
      } catch {
        // the socket is ending: its end stops the request
      }
      reject(STOPPED);
    };
    const settled = (how) => (value) => {
      signal?.removeEventListener('abort', stop);
      how(value);
    };
    socketWaiting.set(id, { resolve: settled(resolve), reject: settled(reject), resendable: method === 'GET' });
    signal?.addEventListener('abort', stop, { once: true });
    try {
      ws.send(message);
    } catch {
      socketWaiting.delete(id);
      signal?.removeEventListener('abort', stop);
      reject(RESEND);
    }
  });
}

// "<id>\n<status>\n<content type>\n" then the body.
function receiveAnswer(data) {
  if (!(data instanceof ArrayBuffer)) return;
  const bytes = new Uint8Array(data);
  const lines = [];
  let at = 0;
  while (lines.length < 3) {
    const end = bytes.indexOf(10, at);
    if (end < 0) return;
    lines.push(decoder.decode(bytes.subarray(at, end)));
    at = end + 1;
  }
  const entry = socketWaiting.get(Number(lines[0]));
  if (!entry) return;
  socketWaiting.delete(Number(lines[0]));
  setReachable(true);
  const given = Number(lines[1]);
  const status = given >= 200 && given <= 599 ? given : 500;
  const headers = lines[2] ? { 'Content-Type': lines[2] } : {};
  const empty = status === 204 || status === 205 || status === 304;
  entry.resolve(new Response(empty ? null : bytes.subarray(at), { status, headers }));
}

function setFacts(s) {
  facts = {
    window: s?.window === true,
    platform: typeof s?.platform === 'string' ? s.platform : 'linux',
    launch: typeof s?.launch === 'string' ? s.launch : '',
    assetKey: typeof s?.asset_key === 'string' ? s.asset_key : '',
  };
  sessionPromise = Promise.resolve({ window: facts.window, platform: facts.platform });
}

/** The launch id of the program this page's session last read ('' before it did). */
export function currentLaunch() {
  return facts?.launch ?? '';
}

// Reads the session's facts: 'open', 'none' when the program refuses the
// secret; throws when the program does not answer. Waits out a relaunch.
async function readSession() {
  let response = await sessionFetch('/session');
  for (const giveUp = Date.now() + RESTARTING_LONGEST_MS; response.status === 503 && Date.now() < giveUp; ) {
    await delay(RESTARTING_RETRY_MS);
    response = await sessionFetch('/session');
  }
  if (response.status === 403) return 'none';
  if (!response.ok) throw new Error('session answered ' + response.status);
  setFacts(await response.json());
  return 'open';
}

// A used address opened again: a new secret for this tab when this browser
// holds the address's key ('open'), else 'used'.
async function reopenAddress(id) {
  const key = browserKeyFor(id);
  if (!key) return 'used';
  const body = JSON.stringify({ token: id });
  for (;;) {
    let response;
    try {
      response = await fetchImpl('/reopen', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', [AUTH_HEADER]: requestProof(key, 'POST', '/reopen', body) },
        body,
      });
    } catch {
      await delay(EVENTS_RETRY_MS); // the program may be restarting
      continue;
    }
    if (response.status === 503) {
      await delay(EVENTS_RETRY_MS); // restarting: the next image answers
      continue;
    }
    if (!response.ok) return 'used';
    const given = (await response.json().catch(() => null))?.secret;
    if (typeof given !== 'string' || !HEX64.test(given)) return 'used';
    secretStore()?.setItem(SECRET_STORE, given);
    secret = given;
    return 'open';
  }
}

/**
 * Opens the page's session: 'open'; 'used' when the address was a used one
 * this browser holds no key for; 'none' when the page holds no secret or the
 * program does not know it (then nothing has been called but /session or
 * /reopen). Waits while the program does not answer (it may be restarting).
 * A refused secret stays in the tab's storage: it is the program's to forget.
 */
export async function startSession() {
  takeSessionSecret();
  if (reopenId) {
    const id = reopenId;
    reopenId = null;
    if ((await reopenAddress(id)) === 'used' && !secret) return 'used';
  }
  if (!secret) return 'none';
  for (;;) {
    try {
      return await readSession();
    } catch {
      await delay(EVENTS_RETRY_MS);
    }
  }
}

/**
 * Runs `handler` when the program refuses this page's session. The page
 * keeps its state and its secret, and asks again every few seconds.
 */
export function onSessionLost(handler) {
  lostHandlers.add(handler);
  return () => lostHandlers.delete(handler);
}

/** Runs `handler` when a program that refused this page's session knows it again. */
export function onSessionBack(handler) {
  backHandlers.add(handler);
  return () => backHandlers.delete(handler);
}

const relaunchedHandlers = new Set();
function notifyRelaunched() {
  for (const handler of [...relaunchedHandlers]) {
    try {
      handler();
    } catch (e) {
      console.error('relaunch handler failed', e);
    }
  }
}

/** Runs `handler` when the page's session goes on with a relaunched program; returns a function that stops it. */
export function onRelaunched(handler) {
  relaunchedHandlers.add(handler);
  return () => relaunchedHandlers.delete(handler);
}

/** True while the program refuses this page's session. */
export function sessionIsLost() {
  return lost;
}

function setLost(value) {
  if (lost === value) return;
  lost = value;
  for (const handler of [...(value ? lostHandlers : backHandlers)]) {
    try {
      handler();
    } catch (e) {
      console.error('session handler failed', e);
    }
  }
}

function commandPath(name) {
  // Command names are plain words, "plugin:group|command" keys included;
  // anything else is escaped so it stays one path segment.
  return '/invoke/' + String(name).replace(/[^A-Za-z0-9_.:|-]/g, (c) => encodeURIComponent(c));
}

async function errorText(response) {
  const body = await response.text();
  const type = response.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try {
      const value = JSON.parse(body);
      if (typeof value === 'string') return value;
    } catch {
      // not JSON after all: the body is the text
    }
  }
  return body;
}

// Waits `ms`, or less when `signal` aborts.
const delayUnless = (ms, signal) =>
  new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });

/**
 * Sends one command. Resolves with its JSON answer (null for commands that
 * answer nothing); rejects with the back end's error text, unchanged.
 * Keys whose value is undefined are left out of the arguments.
 *
 * `signal` (an AbortSignal) stops the command: KIVO ends it as if this page
 * had gone, and the call rejects with STOPPED_TEXT at once. `onResend` is
 * called each time KIVO turned the command away for a relaunch and it goes
 * again, to the relaunched program.
 */
export async function invoke(name, args = {}, { signal, onResend } = {}) {
  // A channel's messages may be pushed as soon as the command starts: the
  // push path's cursor must be set before the command is sent.
  if (!secret) throw NO_SESSION_TEXT;
  if (args && Object.values(args).some((v) => v instanceof Channel)) await pushReady();
  const body = JSON.stringify(args ?? {});
  const giveUp = Date.now() + RESTARTING_LONGEST_MS;
  const resent = () => {
    try {
      onResend?.();
    } catch (e) {
      console.error('resend handler failed', e);
    }
  };
  let response;
  for (;;) {
    if (signal?.aborted) throw STOPPED_TEXT;
    try {
      response = await sessionFetch(
        commandPath(name),
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, ...(signal ? { signal } : {}) },
        resent,
      );
    } catch (e) {
      // Over a plain request the stop closes its connection: KIVO's caller has gone.
      if (signal?.aborted) throw STOPPED_TEXT;
      if (!reachable) throw UNREACHABLE_TEXT;
      throw e instanceof Error ? e.message : String(e);
    }
    if (signal?.aborted) throw STOPPED_TEXT;
    if (response.status !== 503 || Date.now() > giveUp) break;
    // Sent again only when KIVO did not run it for a restart; any other
    // answer, a busy one above all, is this command's, shown at once.
    const said = await errorText(response).catch(() => '');
    if (!said.startsWith(RESTARTING_TEXT)) throw said;
    await delayUnless(RESTARTING_RETRY_MS, signal);
    if (signal?.aborted) throw STOPPED_TEXT;
    resent();
  }
  if (response.status === 403 && lost) throw SESSION_LOST_TEXT;
  if (!response.ok) throw await errorText(response);
  const text = await response.text();
  if (text.trim() === '') return null;
  return JSON.parse(text);
}

// The next full hour and one more: an address stays the same for an hour
// (a re-render loads nothing again) and lives one to two hours; the program
// takes none longer than three.
function linkExpiry(nowMs) {
  const hour = 3600;
  return (Math.floor(nowMs / 1000 / hour) + 2) * hour;
}

/**
 * A local file's address through the program's asset route, signed with the
 * session's file key ("exp", "sig") so <img> and <video> may load it.
 */
export function convertFileSrc(path, nowMs = Date.now()) {
  const address = '/asset?path=' + encodeURIComponent(path);
  if (!facts?.assetKey) return address;
  const expires = linkExpiry(nowMs);
  return `${address}&exp=${expires}&sig=${hmacSha256Hex(facts.assetKey, `${expires}\n${path}`)}`;
}

/**
 * An <img> or <video> whose signed address failed gets a freshly signed one
 * when the old one expired or the program restarted with a new key; a video
 * goes on where it was. The same address failing again is a real error.
 */
function renewFailedFileAddress(event) {
  const element = event.target;
  const isMedia = typeof HTMLMediaElement !== 'undefined' && element instanceof HTMLMediaElement;
  if (!isMedia && !(typeof HTMLImageElement !== 'undefined' && element instanceof HTMLImageElement)) return;
  const old = element.getAttribute('src') ?? '';
  if (!old.startsWith('/asset?')) return;
  const query = new URLSearchParams(old.slice('/asset?'.length));
  const path = query.get('path');
  if (path === null || !query.has('sig')) return;
  const stamp = query.get('t');
  const renewed = convertFileSrc(path) + (stamp === null ? '' : `&t=${encodeURIComponent(stamp)}`);
  if (renewed === old) return;
  if (isMedia) {
    const at = element.currentTime;
    const playing = !element.paused;
    element.addEventListener(
      'loadedmetadata',
      () => {
        element.currentTime = at;
        if (playing) element.play().catch(() => {});
      },
      { once: true },
    );
  }
  element.setAttribute('src', renewed);
}

if (typeof document !== 'undefined') document.addEventListener('error', renewFailedFileAddress, true);

/**
 * A local file's address with a time stamp that makes the web view load it
 * again. The asset address already has a query, so the stamp is a second
 * parameter and never part of the path.
 */
export function stampedFileSrc(path, stamp) {
  return `${convertFileSrc(path)}&t=${stamp}`;
}

/** {window, platform} of this page; a plain browser when it cannot be read. */
export function getSession() {
  if (!sessionPromise) {
    sessionPromise = (secret ? sessionFetch('/session') : Promise.reject(new Error('no session')))
      .then((r) => (r.ok ? r.json() : {}))
      .catch(() => ({}))
      .then((s) => ({ window: s?.window === true, platform: typeof s?.platform === 'string' ? s.platform : 'linux' }));
  }
  return sessionPromise;
}

// ---- push path -------------------------------------------------------------

const channels = new Map(); // id -> Channel
const listeners = new Map(); // event name -> Set of handlers
let polling = false;
let cursorReady;
let resolveCursor;

/** Resolves once the push path knows where this page starts reading. */
export function pushReady() {
  startPolling();
  return cursorReady ?? Promise.resolve();
}

function randomChannelId() {
  // 52 random bits: exact as a JSON number, and two pages never meet.
  const words = new Uint32Array(2);
  globalThis.crypto.getRandomValues(words);
  const id = (words[0] & 0xfffff) * 0x100000000 + words[1];
  return id === 0 || channels.has(id) ? randomChannelId() : id;
}

/**
 * A streaming channel passed to a command as an argument. Messages are
 * handed to `onmessage` in the order of their index, whatever order they
 * arrive in; an end marker closes the channel once every earlier message
 * has been delivered. Messages KIVO could no longer keep for this page (it
 * stopped reading for too long) are skipped: `onlost(count)` is told how
 * many, and the channel goes on with the next it holds.
 */
export class Channel {
  #next = 0;
  #early = new Map();
  #last = undefined;
  #closed = false;
  #lost = 0;

  constructor(onmessage, onlost) {
    this.id = randomChannelId();
    this.onmessage = onmessage ?? (() => {});
    this.onlost = onlost ?? (() => {});
    channels.set(this.id, this);
    startPolling();
  }

  get closed() {
    return this.#closed;
  }

  /** How many messages never reached this page. */
  get lost() {
    return this.#lost;
  }

  /** KIVO no longer holds this channel's messages below index `before`. */
  lose(before) {
    if (this.#closed || !(before > this.#next)) return;
    let gone = 0;
    while (!this.#closed && this.#next < before) {
      if (this.#early.has(this.#next)) {
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#deliver(message);
      } else {
        gone += 1;
        this.#next += 1;
      }
    }
    if (gone > 0) {
      this.#lost += gone;
      try {
        this.onlost(gone);
      } catch (e) {
        console.error('channel loss handler failed', e);
      }
    }
    this.#flush();
    if (!this.#closed && this.#last !== undefined && this.#next >= this.#last) this.close();
  }

  /** One entry of the push path for this channel: {index, message} or {index, end}. */
  receive(entry) {
    if (this.#closed) return;
    const index = entry.index;
    if (entry.end) {
      if (index === this.#next) this.close();
      else this.#last = index;
      return;
    }
    if (index !== this.#next) {
      if (index > this.#next) this.#early.set(index, entry.message);
      return;
    }
    this.#deliver(entry.message);
    this.#flush();
  }

  // Delivers the messages that came early and are now next.
  #flush() {
    while (!this.#closed && this.#early.has(this.#next)) {
      const message = this.#early.get(this.#next);
      this.#early.delete(this.#next);
      this.#deliver(message);
    }
  }

  #deliver(message) {
    this.#next += 1;
    this.onmessage(message);
    if (this.#last !== undefined && this.#next >= this.#last) this.close();
  }

  close() {
    this.#closed = true;
    this.#early.clear();
    channels.delete(this.id);
  }

  toJSON() {
    return '__CHANNEL__:' + this.id;
  }
}

/**
 * Listens for a named event of the push path. Resolves with a function that
 * stops listening.
 */
export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const entry = (payload) => handler({ event, payload });
  set.add(entry);
  startPolling();
  return () => set.delete(entry);
}

/** Tells this page's channels named in an answer's "lost" list what went. */
export function dispatchPushLosses(lost) {
  for (const loss of Array.isArray(lost) ? lost : []) {
    if (typeof loss?.channel === 'number' && typeof loss.before === 'number') channels.get(loss.channel)?.lose(loss.before);
  }
}

/** Hands one entry of /events to its channel or listeners. */
export function dispatchPushEntry(entry) {
  if (entry == null || typeof entry !== 'object') return;
  if (typeof entry.channel === 'number') {
    channels.get(entry.channel)?.receive(entry);
  } else if (typeof entry.event === 'string') {
    if (entry.event === RESTARTING_EVENT) relaunchAnnounced = true;
    for (const handler of [...(listeners.get(entry.event) ?? [])]) {
      try {
        handler(entry.payload);
      } catch (e) {
        console.error('event handler failed', entry.event, e);
      }
    }
  }
}

function startPolling() {
  if (polling || typeof window === 'undefined' || !secret) return;
  polling = true;
  cursorReady = new Promise((resolve) => (resolveCursor = resolve));
  pollEvents();
}

async function pollEvents() {
  // The cursor counts the entries of one launch of the program: a page
  // that comes in reads from now on, a page that goes on with a relaunched
  // program reads that program's entries from its first.
  let after = EVENTS_NOW;
  let cursorLaunch = facts?.launch || null;
  let first = true;
  let broken = false;
  for (;;) {
    try {
      if (broken || lost) {
        // The program may have restarted (same port, same session): its
        // events count anew and its file key is new. A refused session is
        // asked for again, slowly, for a program that comes back with it.
        const launch = facts?.launch;
        if ((await readSession()) === 'none') {
          setLost(true);
          resolveCursor();
          await delay(LOST_RETRY_MS);
          continue;
        }
        if (facts.launch !== launch && launch) notifyRelaunched();
        relaunchAnnounced = false;
        broken = false;
        setLost(false);
      }
      if (facts?.launch && cursorLaunch !== facts.launch) {
        if (cursorLaunch) {
          after = '0';
          first = true;
        }
        cursorLaunch = facts.launch;
      }
      // The first read only learns the cursor; it does not wait.
      const wait = first ? 0 : EVENTS_WAIT_MS;
      const launchParam = cursorLaunch ? `&launch=${encodeURIComponent(cursorLaunch)}` : '';
      const response = await sessionFetch(`/events?after=${after}&wait_ms=${wait}${launchParam}`);
      if (response.status === 403) {
        setLost(true);
        continue;
      }
      if (!response.ok) throw new Error('events answered ' + response.status);
      const batch = await response.json();
      if (batch.missed) console.warn('push path: missed', batch.missed, 'named events');
      for (const entry of batch.events ?? []) dispatchPushEntry(entry);
      // After the entries: a message that came out of order is delivered
      // before the channel skips what went.
      dispatchPushLosses(batch.lost);
      after = String(batch.next ?? after);
      // An answer of another launch (the request waited through a relaunch)
      // was read from that launch's first entry; the session is read again.
      if (typeof batch.launch === 'string' && batch.launch && cursorLaunch && batch.launch !== cursorLaunch) {
        cursorLaunch = batch.launch;
        broken = true;
      }
      // A planned relaunch: the next image counts its events anew.
      if ((batch.events ?? []).some((entry) => entry?.event === RESTARTING_EVENT)) broken = true;
      if (first) {
        first = false;
        resolveCursor();
      }
    } catch (e) {
      console.error('push path:', e);
      broken = true;
      // Commands waiting for the cursor go ahead; nothing better can be done.
      resolveCursor();
      await new Promise((resolve) => setTimeout(resolve, EVENTS_RETRY_MS));
    }
  }
}
