// A relaunch as the page lives it: the command is answered before KIVO
// replaces itself, and a command the old program turned away while handing
// over ("KIVO is restarting", 503: not run) is sent again with a new proof,
// while a refusal is not.
import { describe, it, expect, vi, afterEach } from 'vitest';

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

// A tab whose session is open with launch `launch` (GET /session read).
async function openSession(bridge, launch) {
  const store = new Map([['kivo-session', SECRET]]);
  globalThis.location = { hash: '', pathname: '/', search: '', href: 'http://127.0.0.1:4000/' };
  globalThis.sessionStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
  bridge.setFetch(async () => json({ window: false, platform: 'linux', launch, asset_key: '' }));
  expect(await bridge.startSession()).toBe('open');
}

describe('relaunch', () => {
  afterEach(() => {
    delete globalThis.location;
    delete globalThis.sessionStorage;
  });

  it.each([
    [{ restarting: true, waits_for_render: false }, 'KIVO relaunches: this page goes on by itself in a moment.'],
    [{ restarting: true, waits_for_render: true, waits_for_commands: [] }, 'KIVO relaunches once the running render has finished: this page goes on by itself.'],
    [{ restarting: true, waits_for_render: false, waits_for_commands: ['chat'] }, 'KIVO relaunches once the chat answer under way has finished: this page goes on by itself.'],
    [{ restarting: true, waits_for_render: false, waits_for_commands: ['hf_list_models'] }, 'KIVO relaunches once the command under way has finished: this page goes on by itself.'],
    [
      { restarting: true, waits_for_render: true, waits_for_commands: ['chat', 'hf_download_file', 'reset_venv'] },
      'KIVO relaunches once the running render, the chat answer under way and 2 commands under way have finished: this page goes on by itself.',
    ],
    [{ restarting: true, waits_for_render: false, waits_for_commands: ['chat', 'chat'] }, 'KIVO relaunches once 2 chat answers under way have finished: this page goes on by itself.'],
  ])('the answer %j says what the page shows', async (answer, text) => {
    const { bridge, updater } = await freshModules();
    const sent = [];
    bridge.setFetch(async (url) => {
      sent.push(url);
      return json(answer);
    });
    await expect(updater.relaunch()).resolves.toBe(text);
    expect(sent).toEqual(['/invoke/plugin:process|restart']);
  });

  it('asks the launch it knows, once: no second request while the relaunch is announced', async () => {
    const { bridge, updater } = await freshModules();
    await openSession(bridge, 'launch-one');
    const bodies = [];
    bridge.setFetch(async (url, init) => {
      bodies.push([url, init.body]);
      return json({ restarting: true, waits_for_render: true, waits_for_commands: [] });
    });
    const first = updater.relaunch();
    const second = updater.relaunch();
    await expect(first).resolves.toBe(updater.RELAUNCH_WAITS_TEXT);
    await expect(second).resolves.toBeNull();
    await expect(updater.relaunch()).resolves.toBeNull();
    expect(bodies).toEqual([['/invoke/plugin:process|restart', JSON.stringify({ launch: 'launch-one' })]]);
    expect(updater.relaunching()).toBe(true);
    // Said why it could not: the button is free again.
    updater.relaunchFailed();
    expect(updater.relaunching()).toBe(false);
  });

  it('a request the next launch answers starts nothing there, and the page shows nothing for it', async () => {
    const { bridge, updater } = await freshModules();
    await openSession(bridge, 'launch-one');
    const sent = [];
    bridge.setFetch(async (url, init) => {
      sent.push(init.body);
      // Turned away by the old launch while it handed over; the new one answers.
      return sent.length === 1 ? json('KIVO is restarting', 503) : json({ restarting: false, relaunched: true });
    });
    await expect(updater.relaunch()).resolves.toBeNull();
    expect(sent).toEqual([JSON.stringify({ launch: 'launch-one' }), JSON.stringify({ launch: 'launch-one' })]);
    expect(updater.relaunching()).toBe(false);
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
