// The tab's socket as the page uses it: requests go over it with their own
// proofs and their answers are matched by id whatever their order; a socket
// that ends sends reads again, fails a command (it may have run) unless a
// relaunch was announced, saying KIVO does not answer when it no longer
// does, and the page goes on with plain requests while no socket can be had.
import { describe, it, expect, vi, afterEach } from 'vitest';

const SECRET = '7'.repeat(64);

// A WebSocket stand-in the test drives: `sent` holds the decoded messages.
class FakeSocket {
  static made = [];
  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    this.sent = [];
    FakeSocket.made.push(this);
  }
  send(bytes) {
    this.sent.push(new TextDecoder().decode(bytes));
  }
  close() {
    this.onclose?.();
  }
  open() {
    this.onopen?.();
  }
  answer(id, status, body, type = 'application/json') {
    this.onmessage?.({ data: new TextEncoder().encode(`${id}\n${status}\n${type}\n${body}`).buffer });
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function freshBridge() {
  vi.resetModules();
  FakeSocket.made = [];
  globalThis.location = { hash: '', pathname: '/', search: '', href: 'http://127.0.0.1:4000/' };
  const bridge = await import('../../src/api/bridge.js');
  bridge.setSessionSecret(SECRET);
  const plain = [];
  const kivo = { away: false };
  bridge.setFetch(async (url) => {
    plain.push(url);
    if (kivo.away) throw new TypeError('Failed to fetch');
    return new Response('"plain"', { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
  bridge.setSocketFactory((url, protocols) => new FakeSocket(url, protocols));
  return { bridge, plain, kivo };
}

// The request lines of a message: [id, method, target, proof, type, body].
const lines = (message) => {
  const parts = message.split('\n');
  return [...parts.slice(0, 5), parts.slice(5).join('\n')];
};

describe('the tab socket', () => {
  afterEach(() => {
    delete globalThis.location;
  });

  it('opens with a proof of the session and carries each request with its own', async () => {
    const { bridge, plain } = await freshBridge();
    const first = bridge.invoke('echo', { a: 1 });
    const second = bridge.invoke('other', {});
    await settle();
    const [ws] = FakeSocket.made;
    expect(ws.url).toBe('ws://127.0.0.1:4000/socket');
    expect(ws.protocols[0]).toBe('kivo.v1');
    expect(ws.protocols[1]).toMatch(/^kivo-proof\.v1\.[0-9a-f]{32}\.\d+\.[0-9a-f]{32}\.[0-9a-f]{64}$/);
    ws.open();
    await settle();
    expect(ws.sent).toHaveLength(2);
    const [id1, method, target, proof, type, body] = lines(ws.sent[0]);
    expect([method, target, type, body]).toEqual(['POST', '/invoke/echo', 'application/json', '{"a":1}']);
    expect(proof).toMatch(/^v1 [0-9a-f]{32} \d+ [0-9a-f]{32} [0-9a-f]{64}$/);
    expect(lines(ws.sent[1])[3]).not.toBe(proof);
    // Answers in the other order reach their own callers.
    ws.answer(lines(ws.sent[1])[0], 400, '"refused"');
    ws.answer(id1, 200, '{"b":2}');
    await expect(first).resolves.toEqual({ b: 2 });
    await expect(second).rejects.toBe('refused');
    expect(plain).toEqual([]);
  });

  it.each([
    ['a read goes again', 'GET', false, false, 'answered', ['/session']],
    ['a command fails: it may have run', 'POST', false, false, 'the connection to KIVO ended', ['/session']],
    ['a command fails as KIVO not answering once it is gone', 'POST', false, true, 'unreachable', ['/session']],
    ['a command goes again once a relaunch was announced', 'POST', true, false, 'answered', ['/invoke/echo']],
  ])('when the socket ends before the answer, %s', async (what, method, announced, away, outcome, plainAfter) => {
    const { bridge, plain, kivo } = await freshBridge();
    if (announced) bridge.dispatchPushEntry({ event: 'kivo://restarting', payload: {} });
    const call = method === 'GET' ? bridge.getSession() : bridge.invoke('echo', {});
    await settle();
    const [ws] = FakeSocket.made;
    ws.open();
    await settle();
    expect(ws.sent.map((m) => lines(m)[1])).toEqual([method]);
    const result = call.then(
      () => 'answered',
      (e) => (e === bridge.UNREACHABLE_TEXT ? 'unreachable' : e),
    );
    kivo.away = away;
    ws.close();
    expect(await result).toBe(outcome);
    // Sent again, or KIVO asked whether it is there, as a plain request: the
    // socket that just ended is not asked for again at once.
    expect(plain).toEqual(plainAfter);
    expect(bridge.kivoAnswers()).toBe(!away);
  });

  it('goes on with plain requests while no socket can be had, and asks again later', async () => {
    const { bridge, plain } = await freshBridge();
    const first = bridge.invoke('echo', {});
    await settle();
    FakeSocket.made[0].close(); // refused before it opened
    await expect(first).resolves.toBe('plain');
    await expect(bridge.invoke('echo', {})).resolves.toBe('plain');
    expect(plain).toEqual(['/invoke/echo', '/invoke/echo']);
    expect(FakeSocket.made).toHaveLength(1);
  });
});

describe('a command the page stops', () => {
  afterEach(() => {
    delete globalThis.location;
  });

  it('over the socket: KIVO is asked to stop that one request; its late answer is nobody\'s, the others go on', async () => {
    const { bridge, plain } = await freshBridge();
    const stop = new AbortController();
    const stopped = bridge.invoke('invert_image', { path: '/p/a.exr' }, { signal: stop.signal });
    const other = bridge.invoke('gaussian_blur', { path: '/p/b.png' });
    await settle();
    const [ws] = FakeSocket.made;
    ws.open();
    await settle();
    const [stoppedId, otherId] = ws.sent.map((m) => lines(m)[0]);
    stop.abort();
    await expect(stopped).rejects.toBe(bridge.STOPPED_TEXT);
    expect(ws.sent[2]).toBe(`${stoppedId}\nSTOP\n`);
    // Once only, however often it is stopped.
    stop.abort();
    ws.answer(stoppedId, 400, '"stopped: the caller has gone"');
    ws.answer(otherId, 200, '"/p/b-blur.png"');
    await expect(other).resolves.toBe('/p/b-blur.png');
    expect(ws.sent).toHaveLength(3);
    expect(plain).toEqual([]);
  });

  it('stopped before it is sent, nothing is sent', async () => {
    const { bridge } = await freshBridge();
    const stop = new AbortController();
    stop.abort();
    await expect(bridge.invoke('invert_image', {}, { signal: stop.signal })).rejects.toBe(bridge.STOPPED_TEXT);
    await settle();
    expect(FakeSocket.made.flatMap((ws) => ws.sent)).toEqual([]);
  });

  it('over a plain request: its connection is closed (KIVO\'s caller has gone), and KIVO is still said to answer', async () => {
    const { bridge } = await freshBridge();
    const signals = [];
    bridge.setFetch(
      (url, init) =>
        new Promise((_, reject) => {
          signals.push(init.signal);
          init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const stop = new AbortController();
    const call = bridge.invoke('invert_image', {}, { signal: stop.signal });
    await settle();
    stop.abort();
    await expect(call).rejects.toBe(bridge.STOPPED_TEXT);
    expect(signals).toEqual([stop.signal]);
    expect(bridge.kivoAnswers()).toBe(true);
  });

  it('turned away by a relaunch, it goes again, saying so each time; stopped while it waits, it goes no more', async () => {
    const { bridge } = await freshBridge();
    let sent = 0;
    bridge.setFetch(async () => {
      sent += 1;
      return sent < 3
        ? new Response('"KIVO is restarting"', { status: 503, headers: { 'Content-Type': 'application/json' } })
        : new Response('"/p/a-inverted.png"', { status: 200, headers: { 'Content-Type': 'application/json' } });
    });
    let resent = 0;
    await expect(bridge.invoke('invert_image', {}, { onResend: () => (resent += 1) })).resolves.toBe('/p/a-inverted.png');
    expect([sent, resent]).toEqual([3, 2]);

    sent = 0;
    const stop = new AbortController();
    const call = bridge.invoke('invert_image', {}, { signal: stop.signal, onResend: () => (resent += 1) });
    await vi.waitFor(() => expect(sent).toBe(1));
    stop.abort();
    await expect(call).rejects.toBe(bridge.STOPPED_TEXT);
    await new Promise((r) => setTimeout(r, 400));
    expect([sent, resent]).toEqual([1, 2]);
  });

  it('a command whose socket a relaunch ended goes again, saying so; a read that goes again says nothing', async () => {
    const { bridge, plain } = await freshBridge();
    bridge.dispatchPushEntry({ event: 'kivo://restarting', payload: {} });
    let resent = 0;
    const call = bridge.invoke('invert_image', {}, { onResend: () => (resent += 1) });
    await settle();
    const [ws] = FakeSocket.made;
    ws.open();
    await settle();
    ws.close();
    await expect(call).resolves.toBe('plain');
    expect([plain, resent]).toEqual([['/invoke/invert_image'], 1]);
  });
});
