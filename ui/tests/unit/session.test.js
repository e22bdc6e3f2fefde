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
