// A command KIVO turns away as busy is that command's error, shown at once
// with KIVO's sentence and sent once; only a command KIVO did not run for a
// restart is sent again until the next program takes it.
import { describe, it, expect, vi } from 'vitest';

const SECRET = '7'.repeat(64);
const QUEUE_BUSY = 'KIVO is busy: too many picture commands are waiting; try again in a moment';
const SESSION_BUSY = 'KIVO is busy: too many commands are waiting to run. Try again once some have finished.';

const json = (value, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

async function freshBridge() {
  vi.resetModules();
  const bridge = await import('../../src/api/bridge.js');
  bridge.setSessionSecret(SECRET);
  return bridge;
}

describe('busy answers', () => {
  it.each([
    ['the picture queue is full', 429, QUEUE_BUSY],
    ['the session has too many commands under way', 429, SESSION_BUSY],
    ['a busy answer with the restart status', 503, QUEUE_BUSY],
  ])('%s: the command fails at once with the sentence, sent once', async (_what, status, text) => {
    const bridge = await freshBridge();
    let sends = 0;
    bridge.setFetch(async () => {
      sends += 1;
      return json(text, status);
    });
    await expect(bridge.invoke('invert_image', { path: '/p/a.png' })).rejects.toBe(text);
    expect(sends).toBe(1);
  });

  it('a command not run for a restart is sent again until it is taken', async () => {
    const bridge = await freshBridge();
    let sends = 0;
    bridge.setFetch(async () => {
      sends += 1;
      return sends < 3 ? json('KIVO is restarting', 503) : json('/p/a-invert.png');
    });
    await expect(bridge.invoke('invert_image', { path: '/p/a.png' })).resolves.toBe('/p/a-invert.png');
    expect(sends).toBe(3);
  });
});
