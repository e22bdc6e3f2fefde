// The page's session: the secret moves from the address's fragment to this
// tab's storage, nothing is called without it, the program's refusal ends
// the session, and file addresses are signed with the session's file key.
import { describe, it, expect, beforeEach } from 'vitest';
import { createHmac } from 'node:crypto';
import { hmacSha256Hex } from '../../src/api/hmacSha256.js';

const SECRET = 'ab'.repeat(32);
const KEY = 'cd'.repeat(32);

// A tab: its address, its history and its sessionStorage.
function fakeTab(href) {
  const url = new URL(href);
  const store = new Map();
  globalThis.location = { hash: url.hash, pathname: url.pathname, search: url.search };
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

  it('takes the secret from the fragment, strips it from the address and keeps it in the tab', async () => {
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    const requests = [];
    bridge.setFetch(async (url, init) => {
      requests.push({ url, secret: init?.headers?.['X-Kivo-Session'] });
      return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
    });
    expect(await bridge.startSession()).toBe('open');
    expect(store.get('kivo-session')).toBe(SECRET);
    expect(globalThis.history.replaced).toEqual(['/']);
    expect(requests).toEqual([{ url: '/session', secret: SECRET }]);
    expect(await bridge.getSession()).toEqual({ window: false, platform: 'linux' });

    // A reload: no fragment, the tab's storage still holds the secret.
    globalThis.location = { hash: '', pathname: '/', search: '' };
    const reloaded = await freshBridge();
    reloaded.setFetch(async (url, init) => {
      requests.push({ url, secret: init?.headers?.['X-Kivo-Session'] });
      return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
    });
    expect(await reloaded.startSession()).toBe('open');
    expect(requests[1]).toEqual({ url: '/session', secret: SECRET });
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

  it('a secret the program refuses is forgotten', async () => {
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    bridge.setFetch(async () => json('request refused: missing or wrong secret', 403));
    expect(await bridge.startSession()).toBe('none');
    expect(store.has('kivo-session')).toBe(false);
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
    ['a new launch: reading starts anew', 'l2', '/events?after=18446744073709551615&wait_ms=0'],
    ['the same launch: reading goes on', 'l1', '/events?after=7&wait_ms=25000'],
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

  it('a refused session ends the page: the handler runs and the secret is forgotten', async () => {
    const store = fakeTab(`http://127.0.0.1:4000/#s=${SECRET}`);
    const bridge = await freshBridge();
    globalThis.window = globalThis;
    let polls = 0;
    bridge.setFetch(async (url) => {
      if (url === '/session') return json({ window: false, platform: 'linux', launch: 'l1', asset_key: KEY });
      polls += 1;
      return polls === 1 ? json({ next: 1, missed: 0, events: [] }) : json('request refused: missing or wrong secret', 403);
    });
    expect(await bridge.startSession()).toBe('open');
    const lost = new Promise((r) => bridge.onSessionLost(r));
    await bridge.pushReady();
    await lost;
    expect(polls).toBe(2);
    expect(store.has('kivo-session')).toBe(false);
    await expect(bridge.invoke('get_queue')).rejects.toBe(bridge.NO_SESSION_TEXT);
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
