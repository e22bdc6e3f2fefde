// A relaunch as the page lives it: the command is answered before KIVO
// replaces itself, and a command the old program turned away while handing
// over ("KIVO is restarting", 503: not run) is sent again with a new proof,
// while a refusal is not.
import { describe, it, expect, vi } from 'vitest';

const SECRET = '9'.repeat(64);

const json = (value, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

async function freshModules() {
  vi.resetModules();
  const bridge = await import('../../src/api/bridge.js');
  bridge.setSessionSecret(SECRET);
  const updater = await import('../../src/account/updater.js');
  return { bridge, updater };
}

describe('relaunch', () => {
  it.each([
    [{ restarting: true, waits_for_render: false }, 'RELAUNCH_TEXT'],
    [{ restarting: true, waits_for_render: true }, 'RELAUNCH_WAITS_TEXT'],
  ])('the answer %j says what the page shows', async (answer, text) => {
    const { bridge, updater } = await freshModules();
    const sent = [];
    bridge.setFetch(async (url) => {
      sent.push(url);
      return json(answer);
    });
    await expect(updater.relaunch()).resolves.toBe(updater[text]);
    expect(sent).toEqual(['/invoke/plugin:process|restart']);
  });

  it('a command turned away while KIVO hands over is sent again, each time with a new proof', async () => {
    const { bridge } = await freshModules();
    const proofs = [];
    bridge.setFetch(async (url, init) => {
      proofs.push(init.headers['X-Kivo-Auth']);
      return proofs.length < 3 ? json('KIVO is restarting', 503) : json({ ok: 1 });
    });
    await expect(bridge.invoke('get_kivo_settings')).resolves.toEqual({ ok: 1 });
    expect(proofs).toHaveLength(3);
    expect(new Set(proofs).size).toBe(3);
  });

  it('a refused command is not sent again', async () => {
    const { bridge } = await freshModules();
    let calls = 0;
    bridge.setFetch(async () => {
      calls += 1;
      return json('request refused: missing or wrong secret', 403);
    });
    await expect(bridge.invoke('get_kivo_settings')).rejects.toBe('request refused: missing or wrong secret');
    expect(calls).toBe(1);
  });
});
