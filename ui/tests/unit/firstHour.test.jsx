import { describe, it, expect, vi, afterEach } from 'vitest';
import { createRoot } from 'solid-js';
import { createUiState } from '../../src/state/uiState.jsx';
import { keepExistingFiles, missingFilesText } from '../../src/state/fileSlots.js';
import { resolutionOf } from '../../src/generate/formRules.js';
import { accountAddress } from '../../src/account/address.js';
import { nameParts } from '../../src/layout/BreakableName.jsx';
import { distinctCheckpoints } from '../../src/models/hubRules.js';
import { curatedModels } from '../../src/state/presets.js';
import { createChatStore } from '../../src/chat/chatStore.js';

const inRoot = (fn) => createRoot((dispose) => fn(dispose));
afterEach(() => vi.useRealTimers());

// A command client whose answers the test sets; every call is journaled.
function client({ apiKey = '', queue = () => [], files = new Set() } = {}) {
  const calls = [];
  const settings = { render_location: 'Local', rerorez_settings: { username: '', password: '', api_key: apiKey } };
  const rec = (name, fn) => async (...args) => {
    calls.push(name);
    return fn(...args);
  };
  const api = {
    localApi: {
      Settings: { get_kivo_settings: rec('get_kivo_settings', () => structuredClone(settings)) },
      Files: { fileMetadata: rec('file_metadata', (p) => (files.has(p) ? { size: 1 } : Promise.reject('No such file or directory (os error 2)'))) },
      Queue: { getQueue: rec('get_queue', () => queue()) },
    },
    serviceApi: { User: { apiGetMe: rec('api_get_me', () => ({ id: 'u1', art_cloud: { enabled: true } })) } },
  };
  return { api, calls, settings };
}

describe('the account service is asked only while logged in', () => {
  it('logged out: the settings are read again, the user never asked for', async () => {
    const { api, calls } = client();
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      await ui.handleGetMe();
      await ui.handleGetMe();
      expect(calls.filter((c) => c === 'api_get_me')).toEqual([]);
      expect(ui.me()).toBeUndefined();
      expect(ui.signedIn()).toBe(false);
      dispose();
    });
  });

  it('a log-in that stored the key since the last settings read is seen at once', async () => {
    const { api, calls, settings } = client();
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      await ui.handleGetMe();
      settings.rerorez_settings.api_key = 'key-1';
      await ui.handleGetMe();
      expect(calls.filter((c) => c === 'api_get_me')).toHaveLength(1);
      expect(ui.me()?.id).toBe('u1');
      expect(ui.signedIn()).toBe(true);
      dispose();
    });
  });

  it('a log-out asks nothing more of the service, also with reads under way as it starts', async () => {
    const { api, calls, settings } = client({ apiKey: 'key-1' });
    let releaseRead;
    let holdReads = false;
    const read = api.localApi.Settings.get_kivo_settings;
    api.localApi.Settings.get_kivo_settings = async () => {
      const answer = await read();
      if (holdReads) await new Promise((r) => (releaseRead = r));
      return answer;
    };
    let releaseMe;
    let heldUsers = 0;
    const getMe = api.serviceApi.User.apiGetMe;
    api.serviceApi.User.apiGetMe = async () => {
      const user = await getMe();
      if (heldUsers++ < 2) await new Promise((r) => (releaseMe = r));
      return user;
    };
    // The program drops the key before it asks the service.
    api.serviceApi.User.apiLogut = async () => {
      calls.push('api_logout');
      settings.rerorez_settings.api_key = '';
    };
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      const first = ui.handleGetMe();
      await vi.waitFor(() => expect(releaseMe).toBeTypeOf('function'));
      releaseMe();
      await first;
      expect(ui.me()?.id).toBe('u1');

      // A user read and a settings read that saw the key, both answered after the log-out began.
      releaseMe = undefined;
      const userRead = ui.handleGetMe();
      await vi.waitFor(() => expect(releaseMe).toBeTypeOf('function'));
      holdReads = true;
      const settingsRead = ui.handleGetKivoSettings();
      await vi.waitFor(() => expect(releaseRead).toBeTypeOf('function'));
      const out = ui.handleLogout();
      holdReads = false;
      releaseRead();
      releaseMe();
      await Promise.all([userRead, settingsRead, out]);
      await ui.handleGetMe();

      expect(calls.filter((c) => c === 'api_get_me')).toHaveLength(2);
      expect(calls.indexOf('api_logout')).toBeGreaterThan(calls.lastIndexOf('api_get_me'));
      expect(ui.me()).toBeUndefined();
      expect(ui.signedIn()).toBe(false);
      dispose();
    });
  });
});

describe('a render sent from the form shows in the RENDER slot when done', () => {
  const out = '/k/renders/out.png';
  const listed = (status) => [{ id: '1', filename: out, status }];
  async function run(steps) {
    vi.useFakeTimers();
    let answer = [];
    const files = new Set();
    const { api } = client({ queue: () => answer, files });
    let ui;
    let dispose;
    createRoot((d) => ((ui = createUiState(api)), (dispose = d)));
    ui.setGenerate({ pos: 'my prompt', filename: '' });
    ui.awaitRender(out);
    const seen = [];
    for (const step of steps) {
      answer = step.queue;
      if (step.written) files.add(out);
      await vi.advanceTimersByTimeAsync(1000);
      seen.push(ui.generate.filename);
    }
    expect(ui.generate.pos).toBe('my prompt');
    dispose();
    return seen;
  }

  it.each([
    ['queued, rendering, then finished (left the listing)', [{ queue: listed('QUEUED') }, { queue: listed('RENDERING'), written: true }, { queue: [] }], ['', '', out]],
    ['a listing read before the render was stored does not end the wait', [{ queue: [] }, { queue: listed('QUEUED') }, { queue: [], written: true }], ['', '', out]],
    ['a failed render shows nothing, also when a later listing lacks it', [{ queue: listed('ERROR') }, { queue: [], written: true }], ['', '']],
    ['a render deleted before it wrote its picture shows nothing', [{ queue: listed('QUEUED') }, { queue: [] }, { queue: [], written: true }], ['', '', '']],
  ])('%s', async (_, steps, want) => {
    expect(await run(steps)).toEqual(want);
  });
});

describe('image slots take only files that exist', () => {
  it('empties the missing ones, in slot order, and says which', async () => {
    const there = new Set(['/k/b.png']);
    const { values, missing } = await keepExistingFiles({ pos: 'p', filename: '/k/r.png', img2img: '/k/a.png', img2img2: '/k/b.png' }, async (p) => there.has(p));
    expect(values).toEqual({ pos: 'p', filename: '', img2img: '', img2img2: '/k/b.png' });
    expect(missingFilesText(missing)).toBe("This render's picture was never written (r.png). Source image not found: a.png");
  });
  it('asks nothing for empty slots', async () => {
    const asked = [];
    const { missing } = await keepExistingFiles({ filename: '', img2img: undefined }, async (p) => (asked.push(p), false));
    expect(asked).toEqual([]);
    expect(missing).toEqual([]);
  });
});

describe('lists and names', () => {
  it.each([
    [{ width: 1152, height: 640 }, '1152x640'],
    [{ width: 512, height: 512 }, null],
    [{}, null],
  ])('RES for %j shows %s', (record, want) => {
    expect(resolutionOf(record)).toBe(want);
  });

  it.each([
    ['  New.User@Example.TEST ', 'new.user@example.test'],
    ['ann@x.io', 'ann@x.io'],
    ['', ''],
  ])('the address %j is stored as %j', (typed, want) => {
    expect(accountAddress(typed)).toBe(want);
  });

  it('names wrap only after their separators', () => {
    expect(nameParts('mradermacher/Qwen3-8B-abliterated-GGUF')).toEqual(['mradermacher/', 'Qwen3-', '8B-', 'abliterated-', 'GGUF']);
    expect(nameParts('flux1-dev_q8.gguf').join('')).toBe('flux1-dev_q8.gguf');
  });

  it('the curated list shows each repository file once, files of one repository apart', () => {
    const shown = distinctCheckpoints(curatedModels);
    const keys = shown.map((m) => `${m.reponame} ${m.modelfiles?.[0] ?? ''}`);
    expect(new Set(keys).size).toBe(keys.length);
    expect(shown.filter((m) => m.reponame === 'dseditor/FluxGGUF').map((m) => m.modelfiles[0])).toHaveLength(3);
    expect(curatedModels).toHaveLength(65);
  });
});

describe('the chat runs where this build can run it', () => {
  it.each([
    [false, true, true],
    [true, true, false],
    [true, false, true],
  ])('GPU in this build %s, switch on GPU %s: cpu %s', async (available, gpu, cpu) => {
    let sent;
    const store = createRoot(() => createChatStore({ Chat: { chat: async (args) => ((sent = args), 'ok') } }));
    store.setGpuAvailable(available);
    store.setGpu(gpu);
    await store.handleChat();
    expect(sent.cpu).toBe(cpu);
  });
});
