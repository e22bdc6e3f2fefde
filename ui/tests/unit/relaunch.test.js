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

  it('a chat sent right after a relaunch gets every message the relaunched program pushed', async () => {
    const { bridge } = await freshModules();
    globalThis.window = globalThis;
    globalThis.location = { hash: '', pathname: '/', search: '', href: 'http://127.0.0.1:4000/' };
    globalThis.sessionStorage = { getItem: () => SECRET, setItem: () => {} };
    const program = fakeProgram();
    bridge.setFetch((url, init) => program.answer(String(url), init));
    expect(await bridge.startSession()).toBe('open');
    await bridge.pushReady();

    // Relaunch: the old program tells the page and goes. The chat sent
    // meanwhile waits in the socket's queue; the new program runs it first,
    // before the page reads its push path.
    program.restart();
    const got = [];
    const reader = new bridge.Channel((m) => got.push(m.msg));
    const answer = bridge.invoke('chat', { args: {}, reader });
    await program.commandQueued();
    program.exec();
    expect(await answer).toBe('Hello there');
    while (!reader.closed) await new Promise((r) => setTimeout(r, 5));
    expect(got.join('')).toBe('Hello there');
    expect(program.reads()).toContain('/events?after=0&wait_ms=0&launch=l2');
  }, 10000);
});

// Every tab follows a relaunch, whichever tab asked for it: the push path
// says what it waits for; its notice and the disabled button go once KIVO
// is back relaunched, says it did not relaunch, or stops answering.
describe('a relaunch as every tab sees it', () => {
  afterEach(() => {
    delete globalThis.location;
    delete globalThis.sessionStorage;
    delete globalThis.window;
  });

  // A program whose push path hands out what `push` gives it; `gone()` makes
  // it stop answering, as a killed KIVO does.
  async function watchingTab() {
    const { bridge, updater } = await freshModules();
    await openSession(bridge, 'l1');
    globalThis.window = globalThis;
    const entries = [];
    const waiters = [];
    let answering = true;
    bridge.setFetch(async (url) => {
      if (!answering) throw new TypeError('Failed to fetch');
      if (url === '/session') return json({ window: false, platform: 'linux', launch: 'l1', asset_key: '' });
      if (url.startsWith('/events?')) {
        const query = new URLSearchParams(url.slice('/events?'.length));
        const after = Math.min(Number(query.get('after')), entries.length);
        if (entries.length <= after && query.get('wait_ms') !== '0') await new Promise((wake) => waiters.push(wake));
        if (!answering) throw new TypeError('Failed to fetch');
        return json({ next: entries.length, missed: 0, lost: [], launch: 'l1', events: entries.slice(after) });
      }
      if (url === '/invoke/plugin:process|restart') return json({ restarting: true, waits_for_render: false, waits_for_commands: ['chat'] });
      return json(null);
    });
    await updater.watchRelaunch();
    await bridge.pushReady();
    const push = (event, payload) => {
      entries.push({ seq: entries.length + 1, event, payload });
      for (const wake of waiters.splice(0)) wake();
    };
    const gone = () => {
      answering = false;
      for (const wake of waiters.splice(0)) wake();
    };
    return { bridge, updater, push, gone };
  }

  const until = async (test) => {
    for (const giveUp = Date.now() + 5000; !test(); ) {
      if (Date.now() > giveUp) throw new Error('not in time');
      await new Promise((r) => setTimeout(r, 5));
    }
  };

  const chatWaits = 'KIVO relaunches once the chat answer under way has finished: this page goes on by itself.';

  it.each([
    [{ render: false, commands: ['chat'] }, chatWaits],
    [{ render: false, commands: ['plugin:process|restart', 'chat'] }, chatWaits],
    [{ render: true, commands: [] }, 'KIVO relaunches once the running render has finished: this page goes on by itself.'],
    [{ commands: [] }, 'KIVO relaunches: this page goes on by itself in a moment.'],
  ])('a tab that did not ask shows what the relaunch waits for (%j), until KIVO stops answering', async (payload, text) => {
    const { updater, push, gone } = await watchingTab();
    expect(updater.relaunchNotice()).toBe('');
    push('kivo://restart-waiting', payload);
    await until(() => updater.relaunchNotice() !== '');
    expect(updater.relaunchNotice()).toBe(text);
    expect(updater.relaunching()).toBe(true);
    gone();
    await until(() => !updater.relaunching());
    expect(updater.relaunchNotice()).toBe('');
  });

  it('the tab that asked: its notice and button go when KIVO quits while the relaunch waits', async () => {
    const { updater, gone } = await watchingTab();
    await expect(updater.relaunch()).resolves.toBe(chatWaits);
    expect(updater.relaunchNotice()).toBe(chatWaits);
    expect(updater.relaunching()).toBe(true);
    gone();
    await until(() => !updater.relaunching());
    expect(updater.relaunchNotice()).toBe('');
  });

  it('the relaunch goes ahead, or KIVO says it did not relaunch', async () => {
    const { updater, push } = await watchingTab();
    push('kivo://restart-waiting', { render: false, commands: ['chat'] });
    await until(() => updater.relaunchNotice() === chatWaits);
    push('kivo://restart-failed', 'the program file is gone');
    await until(() => !updater.relaunching());
    expect(updater.relaunchNotice()).toBe('');
  });
});

describe('installing an update', () => {
  // get_queue answers "no queue" in an app folder that never queued a render.
  it.each([
    ['no queue', json('no queue', 400), 'no update to install'],
    ['an empty queue', json([]), 'no update to install'],
    ['a queue that renders', json([{ id: 1, status: 'RENDERING' }]), 'A render is running: install the update when it has finished'],
    ['a queue that cannot be read', json('database is locked', 400), 'database is locked'],
  ])('%s', async (_, queue, failure) => {
    const { bridge, updater } = await freshModules();
    const sent = [];
    bridge.setFetch(async (url) => {
      sent.push(url);
      if (url === '/invoke/get_queue') return queue.clone();
      return json('no update to install', 400);
    });
    await expect(updater.installUpdate({ rid: 1 }, () => {})).rejects.toBe(failure);
    const installs = failure === 'no update to install';
    expect(sent.includes('/invoke/plugin:updater|download_and_install')).toBe(installs);
  });
});

// One program on one port across a relaunch: its launch id, its push path
// numbered from 1, long-polls that wait, 503 for the session while it
// restarts, and a chat command that streams its reply on the page's channel
// (one that came during the restart is run by the next program first).
function fakeProgram() {
  let launch = 'l1';
  let entries = [];
  let restarting = false;
  const waiters = [];
  const queued = [];
  let noteQueued;
  const arrived = new Promise((r) => (noteQueued = r));
  const reads = [];
  const push = (entry) => {
    entries.push({ seq: entries.length + 1, ...entry });
    for (const wake of waiters.splice(0)) wake();
  };
  const chat = (body) => {
    const id = Number(JSON.parse(body).reader.slice('__CHANNEL__:'.length));
    ['Hello', ' there'].forEach((msg, index) => push({ channel: id, index, message: { msg, status: 'Thinking' } }));
    push({ channel: id, index: 2, end: true });
    return json('Hello there');
  };
  return {
    reads: () => reads,
    restart() {
      push({ event: 'kivo://restarting', payload: {} });
      restarting = true;
    },
    commandQueued: () => arrived,
    exec() {
      launch = 'l2';
      entries = [];
      restarting = false;
      for (const run of queued.splice(0)) run();
    },
    async answer(url, init) {
      if (url.startsWith('/invoke/chat')) {
        if (!restarting) return chat(init.body);
        noteQueued();
        return new Promise((resolve) => queued.push(() => resolve(chat(init.body))));
      }
      if (restarting) return json('KIVO is restarting', 503);
      if (url === '/session') return json({ window: false, platform: 'linux', launch, asset_key: 'ab'.repeat(32) });
      if (url.startsWith('/events?')) {
        reads.push(url);
        const query = new URLSearchParams(url.slice('/events?'.length));
        let after = Math.min(Number(query.get('after')), entries.length);
        if (query.get('launch') && query.get('launch') !== launch) after = 0;
        if (entries.length <= after && query.get('wait_ms') !== '0') {
          await new Promise((wake) => waiters.push(wake));
        }
        return json({ next: entries.length, missed: 0, lost: [], launch, events: entries.filter((e) => e.seq > after) });
      }
      return json(null);
    },
  };
}
