// The page's road to the program: commands (POST /invoke/<name>), the push
// path (long-poll GET /events) that carries named events and channel
// messages, the session facts (GET /session) and local-file addresses
// (/asset). Same-origin requests only.
//
// The session: the address KIVO prints opens "/#s=<secret>". The secret
// moves from the fragment to sessionStorage (our origin's, this tab's, kept
// across reloads) and goes with every request in X-Kivo-Session; the
// program's cookie rides along as a second factor. Without a secret the page
// calls nothing. Files are shown through addresses signed with the
// session's file key (no secret in any address).
import { hmacSha256Hex } from './hmacSha256.js';

const SECRET_STORE = 'kivo-session';
const SESSION_HEADER = 'X-Kivo-Session';
/** The error text of a call made without a session. */
export const NO_SESSION_TEXT = 'This page has no session with KIVO: open the address KIVO printed.';
const EVENTS_WAIT_MS = 25000;
const EVENTS_RETRY_MS = 2000;
// Asking after a number larger than any the program has handed out means
// "everything seen so far": old events from before this page are skipped.
const EVENTS_NOW = '18446744073709551615';

let fetchImpl = (...args) => globalThis.fetch(...args);

/** Lets tests replace fetch. */
export function setFetch(fn) {
  fetchImpl = fn;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function secretStore() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null; // storage refused (a sandboxed frame): no session
  }
}

let secret = null;
let facts = null; // {window, platform, launch, assetKey} of the open session
let sessionPromise;
const lostHandlers = new Set();

/**
 * Takes the secret from the address's fragment ("#s=<secret>", which then
 * leaves the address bar and the history entry) or from this tab's storage.
 */
export function takeSessionSecret() {
  const where = globalThis.location;
  if (where?.hash?.startsWith('#s=')) {
    const given = where.hash.slice(3);
    if (/^[0-9a-f]{64}$/.test(given)) secretStore()?.setItem(SECRET_STORE, given);
    globalThis.history?.replaceState(globalThis.history.state, '', where.pathname + where.search);
  }
  secret = secretStore()?.getItem(SECRET_STORE) ?? null;
  return secret;
}

/** Sets the session secret (tests; the page takes it with takeSessionSecret). */
export function setSessionSecret(value) {
  secret = value;
}

function withSession(init = {}) {
  return { credentials: 'same-origin', ...init, headers: { ...(init.headers ?? {}), [SESSION_HEADER]: secret } };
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

// Reads the session's facts: 'open', 'none' when the program refuses the
// secret; throws when the program does not answer.
async function readSession() {
  const response = await fetchImpl('/session', withSession());
  if (response.status === 403) return 'none';
  if (!response.ok) throw new Error('session answered ' + response.status);
  setFacts(await response.json());
  return 'open';
}

/**
 * Opens the page's session: 'open', or 'none' when the page holds no secret
 * or the program does not know it (then nothing has been called but
 * /session). Waits while the program does not answer (it may be restarting).
 */
export async function startSession() {
  if (!takeSessionSecret()) return 'none';
  for (;;) {
    try {
      const state = await readSession();
      if (state === 'none') forgetSession();
      return state;
    } catch {
      await delay(EVENTS_RETRY_MS);
    }
  }
}

function forgetSession() {
  secretStore()?.removeItem(SECRET_STORE);
  secret = null;
  facts = null;
}

/** Runs `handler` once the program refuses this page's session (it was forgotten). */
export function onSessionLost(handler) {
  lostHandlers.add(handler);
  return () => lostHandlers.delete(handler);
}

function sessionLost() {
  forgetSession();
  for (const handler of [...lostHandlers]) handler();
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

/**
 * Sends one command. Resolves with its JSON answer (null for commands that
 * answer nothing); rejects with the back end's error text, unchanged.
 * Keys whose value is undefined are left out of the arguments.
 */
export async function invoke(name, args = {}) {
  // A channel's messages may be pushed as soon as the command starts: the
  // push path's cursor must be set before the command is sent.
  if (!secret) throw NO_SESSION_TEXT;
  if (args && Object.values(args).some((v) => v instanceof Channel)) await pushReady();
  let response;
  try {
    response = await fetchImpl(
      commandPath(name),
      withSession({
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      }),
    );
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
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
    sessionPromise = (secret ? fetchImpl('/session', withSession()) : Promise.reject(new Error('no session')))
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
 * has been delivered.
 */
export class Channel {
  #next = 0;
  #early = new Map();
  #last = undefined;
  #closed = false;

  constructor(onmessage) {
    this.id = randomChannelId();
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
    startPolling();
  }

  get closed() {
    return this.#closed;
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

/** Hands one entry of /events to its channel or listeners. */
export function dispatchPushEntry(entry) {
  if (entry == null || typeof entry !== 'object') return;
  if (typeof entry.channel === 'number') {
    channels.get(entry.channel)?.receive(entry);
  } else if (typeof entry.event === 'string') {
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
  let after = EVENTS_NOW;
  let first = true;
  let broken = false;
  for (;;) {
    try {
      if (broken) {
        // The program may have restarted (same port, same session): its
        // events count anew and its file key is new.
        const launch = facts?.launch;
        if ((await readSession()) === 'none') {
          polling = false;
          sessionLost();
          return;
        }
        if (facts.launch !== launch) {
          after = EVENTS_NOW;
          first = true;
        }
        broken = false;
      }
      // The first read only learns the cursor; it does not wait.
      const wait = first ? 0 : EVENTS_WAIT_MS;
      const response = await fetchImpl(`/events?after=${after}&wait_ms=${wait}`, withSession());
      if (response.status === 403) {
        polling = false;
        sessionLost();
        return;
      }
      if (!response.ok) throw new Error('events answered ' + response.status);
      const batch = await response.json();
      if (batch.missed) console.warn('push path: missed', batch.missed, 'entries');
      for (const entry of batch.events ?? []) dispatchPushEntry(entry);
      after = String(batch.next ?? after);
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
