// The page's session: the secret moves from the address's fragment to this
// tab's storage and the browser key to the browser's, neither is ever sent
// (each request carries a proof the program can check), nothing is called
// without a secret, a used address gets a new secret only with the browser
// key, the program's refusal keeps the page and its secret and is asked
// again, and file addresses are signed with the session's file key.
import { describe, it, expect, beforeEach } from 'vitest';
import { createHash, createHmac } from 'node:crypto';
import { hmacSha256Hex, sha256Hex } from '../../src/api/hmacSha256.js';

const SECRET = 'ab'.repeat(32);
const KEY = 'cd'.repeat(32);
const BROWSER_KEY = 'ef'.repeat(32);
const ADDRESS_ID = '12'.repeat(16);

const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// The program's check of a proof, written apart from the page's code: the
// key it unwraps, or null when the proof is malformed.
function unwrap(proof, { method, target, port = '4000', body = '' }) {
  const m = /^v1 ([0-9a-f]{32}) ([0-9]+) ([0-9a-f]{32}) ([0-9a-f]{64})$/.exec(proof ?? '');
  if (!m) return null;
  const [, id, time, nonce, masked] = m;
  return (digestOf) => {
    const digest = digestOf;
    if (sha256('kivo-sid' + digest).slice(0, 32) !== id) return null;
    const message = ['v1', method, target, port, time, nonce, sha256(body)].join('\n');
    const mask = Buffer.from(createHmac('sha256', digest).update(message).digest('hex'), 'hex');
    const key = Buffer.from(masked, 'hex').map((b, i) => b ^ mask[i]);
    return Buffer.from(key).toString('hex');
  };
}
const proves = (proof, key, request) => unwrap(proof, request)?.(sha256(key)) === key;

// A tab: its address, its history, its sessionStorage and the browser's localStorage.
function fakeTab(href, keys = new Map()) {
  const url = new URL(href);
  const store = new Map();
  globalThis.location = { hash: url.hash, pathname: url.pathname, search: url.search, href: url.href };
  globalThis.localStorage = {
    getItem: (k) => (keys.has(k) ? keys.get(k) : null),
    setItem: (k, v) => keys.set(k, String(v)),
    removeItem: (k) => keys.delete(k),
  };
  globalThis.history = {
    state: null,
    replaced: [],
    replaceState(state, title, to) {
      this.replaced.push(to);
    },
  };
  globalThis.sessionStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  return store;
}

const json = (value, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

async function freshBridge() {
  const { vi } = await import('vitest');
  vi.resetModules();
  return import('../../src/api/bridge.js');
}

describe('session', () => {
  beforeEach(() => {
    delete globalThis.window;
  });

  it('takes the secret and key from the fragment, strips them from the address and sends only proofs', async () => {
    const keys = new Map();
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}&b=${BROWSER_KEY}&t=${ADDRESS_ID}`, keys);
    const bridge = await freshBridge();
    const requests = [];
    bridge.setFetch(async (url, init) => {
      requests.push({ url, init });
      return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
    });
    expect(await bridge.startSession()).toBe('open');
    expect(store.get('kivo-session')).toBe(SECRET);
    expect(JSON.parse(keys.get('kivo-browser-keys'))).toEqual([[ADDRESS_ID, BROWSER_KEY]]);
    expect(globalThis.history.replaced).toEqual(['/']);
    expect(requests.map((r) => r.url)).toEqual(['/session']);
    const proof = requests[0].init.headers['X-Kivo-Auth'];
    expect(proves(proof, SECRET, { method: 'GET', target: '/session' })).toBe(true);
    expect(JSON.stringify(requests)).not.toContain(SECRET);
    expect(JSON.stringify(requests)).not.toContain(BROWSER_KEY);
    expect(JSON.stringify(requests)).not.toContain(sha256(SECRET));
    expect(await bridge.getSession()).toEqual({ window: false, platform: 'linux' });

    // A reload: no fragment, the tab's storage still holds the secret.
    globalThis.location = { hash: '', pathname: '/', search: '', href: 'http://127.0.0.1:4000/' };
    const reloaded = await freshBridge();
    reloaded.setFetch(async (url, init) => {
      requests.push({ url, init });
      return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
    });
    expect(await reloaded.startSession()).toBe('open');
    expect(requests[1].url).toBe('/session');
    expect(proves(requests[1].init.headers['X-Kivo-Auth'], SECRET, { method: 'GET', target: '/session' })).toBe(true);
  });

  it('binds each proof to its method, target, port, body and a fresh nonce', async () => {
    fakeTab('http://127.0.0.1:4000/');
    const bridge = await freshBridge();
    const body = JSON.stringify({ prompt: 'é' });
    const a = bridge.requestProof(SECRET, 'POST', '/invoke/plugin:os|platform?x=1', body, 1_700_000_000_000);
    const b = bridge.requestProof(SECRET, 'POST', '/invoke/plugin:os|platform?x=1', body, 1_700_000_000_000);
    expect(a.split(' ')[2]).toBe('1700000000000');
    expect(a.split(' ')[3]).not.toBe(b.split(' ')[3]);
    const request = { method: 'POST', target: '/invoke/plugin:os|platform?x=1', body };
    expect(proves(a, SECRET, request)).toBe(true);
    for (const [what, other] of [
      ['method', { ...request, method: 'GET' }],
      ['target', { ...request, target: '/invoke/plugin:os|platform' }],
      ['port', { ...request, port: '4001' }],
      ['body', { ...request, body: body + ' ' }],
    ]) {
      expect(proves(a, SECRET, other), what).toBe(false);
    }
    expect(a).not.toContain(SECRET);
  });

  it.each([
    ['the key for the address: a new secret for this tab', true],
    ['no key for the address: it says the address was used', false],
  ])('a used address (#r=<id>): %s', async (what, holdsKey) => {
    const keys = new Map();
    if (holdsKey) keys.set('kivo-browser-keys', JSON.stringify([[ADDRESS_ID, BROWSER_KEY]]));
    const store = fakeTab(`http://127.0.0.1:4000/#r=${ADDRESS_ID}`, keys);
    const bridge = await freshBridge();
    const NEW_SECRET = '77'.repeat(32);
    const requests = [];
    bridge.setFetch(async (url, init) => {
      requests.push({ url, init });
      if (url === '/reopen') {
        const ok = proves(init.headers['X-Kivo-Auth'], BROWSER_KEY, { method: 'POST', target: '/reopen', body: init.body });
        return ok ? json({ secret: NEW_SECRET }) : json('refused', 403);
      }
      return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
    });
    const state = await bridge.startSession();
    expect(globalThis.history.replaced).toEqual(['/']);
    if (holdsKey) {
      expect(state).toBe('open');
      expect(requests.map((r) => r.url)).toEqual(['/reopen', '/session']);
      expect(JSON.parse(requests[0].init.body)).toEqual({ token: ADDRESS_ID });
      expect(JSON.stringify(requests)).not.toContain(BROWSER_KEY);
      expect(store.get('kivo-session')).toBe(NEW_SECRET);
    } else {
      expect(state).toBe('used');
      expect(requests).toEqual([]);
      expect(store.has('kivo-session')).toBe(false);
    }
  });

  it('keeps no more than a bounded number of browser keys, the newest', async () => {
    const keys = new Map();
    const bridge = await freshBridge();
    for (let i = 0; i < 40; i++) {
      const id = i.toString(16).padStart(32, '0');
      fakeTab(`http://127.0.0.1:4000/#s=${SECRET}&b=${BROWSER_KEY}&t=${id}`, keys);
      bridge.takeSessionSecret();
    }
    const kept = JSON.parse(keys.get('kivo-browser-keys'));
    expect(kept.length).toBe(32);
    expect(kept.at(-1)[0]).toBe((39).toString(16).padStart(32, '0'));
  });

  it.each([
    ['a bare page', 'http://127.0.0.1:4000/'],
    ['a fragment that is no secret', 'http://127.0.0.1:4000/#s=<script>'],
  ])('%s calls nothing and refuses commands', async (what, href) => {
    fakeTab(href);
    const bridge = await freshBridge();
    const requests = [];
    bridge.setFetch(async (url) => (requests.push(url), json(null)));
    expect(await bridge.startSession()).toBe('none');
    await expect(bridge.invoke('get_queue')).rejects.toBe(bridge.NO_SESSION_TEXT);
    globalThis.window = globalThis;
    await bridge.listen('deep-link://new-url', () => {});
    expect(requests).toEqual([]);
  });

  it('a secret the program refuses is kept for a program that knows it again', async () => {
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    bridge.setFetch(async () => json('request refused: missing or wrong secret', 403));
    expect(await bridge.startSession()).toBe('none');
    expect(store.get('kivo-session')).toBe(SECRET);
  });

  it('signs file addresses with the file key, the same address for an hour', async () => {
    fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    bridge.setFetch(async () => json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY }));
    await bridge.startSession();
    const path = '/home/u/KIVO/renders/a b+c&d é.png';
    const at = Date.UTC(2027, 0, 1, 10, 5);
    const address = new URL(bridge.convertFileSrc(path, at), 'http://127.0.0.1:4000');
    expect(address.pathname).toBe('/asset');
    expect(address.searchParams.get('path')).toBe(path);
    const expires = address.searchParams.get('exp');
    expect(Number(expires)).toBe(Date.UTC(2027, 0, 1, 12, 0) / 1000);
    expect(address.searchParams.get('sig')).toBe(createHmac('sha256', KEY).update(`${expires}\n${path}`).digest('hex'));
    expect(bridge.convertFileSrc(path, at + 50 * 60 * 1000)).toBe(bridge.convertFileSrc(path, at));
    expect(bridge.convertFileSrc(path, at + 56 * 60 * 1000)).not.toBe(bridge.convertFileSrc(path, at));
    expect(bridge.convertFileSrc(path, at)).not.toContain(SECRET);
  });
});

describe('push path across a restart', () => {
  it.each([
    // Whatever the relaunched program pushed before this read (a channel's
    // first messages of a command sent right after the relaunch) is read too.
    ['a new launch: reading starts at its first entry', 'l2', '/events?after=0&wait_ms=0&launch=l2'],
    ['the same launch: reading goes on', 'l1', '/events?after=7&wait_ms=25000&launch=l1'],
  ])('after a break it asks for the session again; %s', async (what, launchAfter, expected) => {
    fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    globalThis.window = globalThis;
    const requests = [];
    let launch = 'l1';
    let seen;
    const resumed = new Promise((r) => (seen = r));
    bridge.setFetch(async (url) => {
      requests.push(url);
      if (url === '/session') return json({ window: false, platform: 'linux', launch, asset_key: KEY });
      const polls = requests.filter((r) => r.startsWith('/events')).length;
      if (polls === 1) return json({ next: 7, missed: 0, events: [] });
      if (polls === 2) {
        // The program goes away; it comes back as `launchAfter`.
        launch = launchAfter;
        throw new TypeError('Failed to fetch');
      }
      if (polls === 3) seen(url);
      return new Promise(() => {}); // park the loop
    });
    expect(await bridge.startSession()).toBe('open');
    await bridge.pushReady();
    expect(await resumed).toBe(expected);
    expect(requests.filter((r) => r === '/session').length).toBe(2);
  }, 10000);

  it('a refused session keeps the page and its secret, and is picked up again when the program knows it', async () => {
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    globalThis.window = globalThis;
    const { vi } = await import('vitest');
    let polls = 0;
    let known = true;
    bridge.setFetch(async (url) => {
      if (url === '/session') {
        return known ? json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY }) : json('refused', 403);
      }
      if (url.startsWith('/invoke/')) return known ? json(null) : json('request refused: missing or wrong secret', 403);
      polls += 1;
      if (polls === 1) return json({ next: 1, missed: 0, events: [] });
      if (polls === 2) {
        known = false; // another program took the port, or this one forgot the session
        return json('request refused: missing or wrong secret', 403);
      }
      return new Promise(() => {}); // park the loop
    });
    expect(await bridge.startSession()).toBe('open');
    const lost = new Promise((r) => bridge.onSessionLost(r));
    const back = new Promise((r) => bridge.onSessionBack(r));
    vi.useFakeTimers();
    try {
      await bridge.pushReady();
      await lost;
      expect(bridge.sessionIsLost()).toBe(true);
      expect(store.get('kivo-session')).toBe(SECRET);
      await expect(bridge.invoke('get_queue')).rejects.toBe(bridge.SESSION_LOST_TEXT);
      expect(bridge.SESSION_LOST_TEXT).toMatch(/newest address KIVO printed/);
      expect(bridge.SESSION_LOST_TEXT).toMatch(/relaunch KIVO/);
      // Asked again slowly; the program comes back knowing the session.
      await vi.advanceTimersByTimeAsync(5000);
      expect(bridge.sessionIsLost()).toBe(true);
      known = true;
      await vi.advanceTimersByTimeAsync(5000);
      await back;
      expect(bridge.sessionIsLost()).toBe(false);
      expect(await bridge.invoke('get_queue')).toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('HMAC-SHA256', () => {
  it.each([
    ['', ''],
    ['key', 'The quick brown fox jumps over the lazy dog'],
    ['k'.repeat(64), 'x'.repeat(55)],
    ['k'.repeat(65), 'x'.repeat(56)],
    ['k'.repeat(200), 'é/ü\n'.repeat(300)],
  ])('matches node for key %#', (key, message) => {
    expect(hmacSha256Hex(key, message)).toBe(createHmac('sha256', key).update(message).digest('hex'));
  });
});
