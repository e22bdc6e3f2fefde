// Whether KIVO answers, as the page tells it: a request that got no answer
// at all makes every command fail with one sentence (not the browser's bare
// "Failed to fetch") and tells the page's listeners; any answer, a command's
// or the push path's own, tells them KIVO is back.
import { describe, it, expect, vi, afterEach } from 'vitest';

const SECRET = '7'.repeat(64);

const json = (value, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

async function freshBridge() {
  vi.resetModules();
  const bridge = await import('../../src/api/bridge.js');
  bridge.setSessionSecret(SECRET);
  return bridge;
}

afterEach(() => {
  delete globalThis.window;
});

describe('KIVO not answering', () => {
  it('a command without an answer fails with the sentence; the next answer, even a refusal, ends it', async () => {
    const bridge = await freshBridge();
    const seen = [];
    const stop = bridge.onReachableChange((answers) => seen.push(answers));
    let away = true;
    bridge.setFetch(async () => {
      if (away) throw new TypeError('Failed to fetch');
      return json('no such render', 500);
    });
    expect(bridge.kivoAnswers()).toBe(true);
    await expect(bridge.invoke('generate', { render: {} })).rejects.toBe(bridge.UNREACHABLE_TEXT);
    await expect(bridge.invoke('system_info')).rejects.toBe(bridge.UNREACHABLE_TEXT);
    expect(bridge.kivoAnswers()).toBe(false);
    expect(seen).toEqual([false]);

    away = false;
    await expect(bridge.invoke('get_render')).rejects.toBe('no such render');
    expect(bridge.kivoAnswers()).toBe(true);
    expect(seen).toEqual([false, true]);

    stop();
    away = true;
    await expect(bridge.invoke('system_info')).rejects.toBe(bridge.UNREACHABLE_TEXT);
    expect(seen).toEqual([false, true]);
  });

  it('a request the page itself aborted says nothing about KIVO', async () => {
    const bridge = await freshBridge();
    bridge.setFetch(async () => {
      throw new DOMException('The user aborted a request.', 'AbortError');
    });
    await expect(bridge.invoke('system_info')).rejects.toBe('The user aborted a request.');
    expect(bridge.kivoAnswers()).toBe(true);
  });

  it('the push path notices KIVO back without any command', async () => {
    const bridge = await freshBridge();
    globalThis.window = globalThis;
    let away = false;
    let polls = 0;
    let back;
    const backSeen = new Promise((resolve) => (back = resolve));
    bridge.onReachableChange((answers) => answers && back());
    bridge.setFetch(async (url) => {
      if (away) throw new TypeError('Failed to fetch');
      if (url === '/session') return json({ window: false, platform: 'linux', launch: 'l1', asset_key: '' });
      polls += 1;
      if (polls === 1) {
        away = true; // KIVO stops between two reads
        return json({ next: 1, missed: 0, events: [] });
      }
      return new Promise(() => {}); // park the loop
    });
    await bridge.pushReady();
    await vi.waitFor(() => expect(bridge.kivoAnswers()).toBe(false), { timeout: 5000 });
    away = false;
    await backSeen;
    expect(bridge.kivoAnswers()).toBe(true);
  }, 15000);
});
