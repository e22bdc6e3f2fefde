import { describe, it, expect, vi, afterEach } from 'vitest';
import { createRoot } from 'solid-js';
import { createUiState, nextProject, WorkPanel, createRenderFilesStore } from '../../src/state/uiState.jsx';
import { formValuesFromLoaded } from '../../src/state/loadedRecord.js';

function fakeApi(overrides = {}) {
  const calls = [];
  const rec = (name, fn) => async (...args) => {
    calls.push([name, ...args]);
    return fn(...args);
  };
  const settings = { render_location: 'Local', serve_render_worker: false, num_previews: 0, rerorez_settings: { username: '', password: '', api_key: 'k' }, status: 'READY', serve_nr_comfy: false };
  const api = {
    localApi: {
      Settings: {
        get_kivo_settings: rec('get', () => ({ ...settings })),
        update_kivo_settings: rec('update', (s) => Object.assign(settings, s) && null),
      },
      Files: {
        pngLoadMetadata: rec('png', overrides.png ?? (() => null)),
        listRenderDirectories: rec('projects', overrides.projects ?? (() => [])),
        listDirectories: rec('dirs', overrides.projects ?? (() => [])),
        fileMetadata: rec('file', overrides.file ?? (() => ({ size: 1 }))),
      },
      Queue: { getQueue: rec('queue', overrides.queue ?? (() => [])) },
      Image: { getImageMetadata: rec('size', overrides.size ?? (() => ({ width: 640, height: 480 }))) },
    },
    serviceApi: { User: {} },
  };
  return { api, calls, settings };
}

const inRoot = (fn) => createRoot((dispose) => fn(dispose));
afterEach(() => vi.useRealTimers());

describe('projects', () => {
  it.each([
    ['/home/u/KIVO/renders/a/b', '..', '/home/u/KIVO/renders/a'],
    ['/', '..', '/'],
    ['/single', '..', '/single'],
    ['/home/u/KIVO/renders/a', '/', '/'],
    ['/', '/home/u/KIVO/renders/p', '/home/u/KIVO/renders/p'],
  ])('from %s, %s gives %s', (current, value, want) => {
    expect(nextProject(current, value)).toBe(want);
    inRoot((dispose) => {
      const ui = createUiState(fakeApi().api);
      ui.setCurrentProject(current);
      ui.setCurrentProject(value);
      expect(ui.currentProject()).toBe(want);
      dispose();
    });
  });

  it('replaces the project list when its content differs, sorted', async () => {
    let answer = ['/r/c', '/r/a', '/r/b'];
    const { api } = fakeApi({ projects: () => answer });
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      await ui.getProjects();
      expect(ui.projectOptions()).toEqual(['..', '/', '/r/a', '/r/b', '/r/c']);
      const before = ui.projects();
      await ui.getProjects();
      expect(ui.projects()).toBe(before);
      answer = ['/r/c', '/r/a', '/r/b', '/r/d'];
      await ui.getProjects();
      expect(ui.projects()).toEqual(['/r/a', '/r/b', '/r/c', '/r/d']);
      dispose();
    });
  });
});

describe('error banner', () => {
  it('each text clears 20 s after the first call that is still pending', () => {
    vi.useFakeTimers();
    inRoot((dispose) => {
      const ui = createUiState(fakeApi().api);
      ui.setError('first');
      expect(ui.error()).toBe('first');
      vi.advanceTimersByTime(15000);
      ui.setError('second');
      expect(ui.error()).toBe('second');
      vi.advanceTimersByTime(4999);
      expect(ui.error()).toBe('second');
      vi.advanceTimersByTime(1);
      expect(ui.error()).toBe('');
      ui.setError('third');
      vi.advanceTimersByTime(15000);
      expect(ui.error()).toBe('');
      dispose();
    });
  });
});

describe('settings', () => {
  it('updates run one at a time and each keeps the other fields', async () => {
    const { api, calls, settings } = fakeApi();
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      await Promise.all([ui.handleUpdateRenderLocation('Network'), ui.handleUpdateRenderWorker(true)]);
      expect(calls.map((c) => c[0])).toEqual(['get', 'update', 'get', 'update']);
      expect(settings).toMatchObject({ render_location: 'Network', serve_render_worker: true, status: 'READY' });
      expect(settings.rerorez_settings.api_key).toBe('k');
      expect(ui.renderLocation()).toBe('Local');
      await ui.handleGetKivoSettings();
      expect(ui.renderLocation()).toBe('Network');
      expect(ui.renderWorker()).toBe(true);
      expect(ui.autoDownloadImages()).toBe(false);
      dispose();
    });
  });
});

describe('loading a render file', () => {
  it.each([
    [{ pipeline: 'DDPM', scheduler: 'x' }, { pipeline: 'SDXL', scheduler: 'DDPM' }],
    [{ pipeline: 'DDIM' }, { pipeline: 'SDXL', scheduler: 'DDIM' }],
    [{ pipeline: 'EULER_ANCESTRAL' }, { pipeline: 'SDXL', scheduler: 'EULER_ANCESTRAL' }],
    [{ pipeline: 'FLUX', scheduler: 'linear' }, { pipeline: 'FLUX_DEV_Q', scheduler: 'EXPONENTIAL', reponame: 'city96/FLUX.1-dev-gguf' }],
    [{ pipeline: 'SD3', reponame: '3.5-large' }, { pipeline: 'SD35_LARGE', scheduler: 'LINEAR', reponame: 'stabilityai/stable-diffusion-3.5-large' }],
    [{ pipeline: 'SD3', reponame: '3.5-medium' }, { pipeline: 'SD35_MEDIUM', reponame: 'stabilityai/stable-diffusion-3.5-medium' }],
    [{ pipeline: 'SD3', reponame: 'other' }, { pipeline: 'SD3', scheduler: 'LINEAR', reponame: 'other' }],
    [{ pipeline: 'DIFFUSERS', reponame: 'Qwen/Qwen-Image' }, { pipeline: 'DIFFUSERS_QWEN_IMAGE' }],
    [{ pipeline: 'DIFFUSERS', reponame: 'x/HiDream-I1' }, { pipeline: 'DIFFUSERS_HIDREAM' }],
    [{ pipeline: 'DIFFUSERS', reponame: 'b/FLUX.2-dev' }, { pipeline: 'DIFFUSERS_FLUX.2' }],
    [{ pipeline: 'DIFFUSERS', reponame: 'T/Z-Image' }, { pipeline: 'DIFFUSERS_Z-IMAGE' }],
    [{ pipeline: 'DIFFUSERS', reponame: 'a/b' }, { pipeline: 'DIFFUSERS' }],
    [{ pipeline: 'SDXL', scheduler: 'ddim', step_noise: 'Student', start_noise: 'Student' }, { scheduler: 'DDIM', step_noise: 'StudentT', start_noise: 'StudentT' }],
    [{ step_blend_factor: 0.5, step_blend_count: 0 }, { step_blend_count: 1 }],
    [{ step_blend_factor: 0.5, step_blend_count: 3 }, { step_blend_count: 3 }],
    [{ img2img2: null }, { img2img2: '' }],
  ])('%j reads as %j', (stored, want) => {
    const values = formValuesFromLoaded({ status: 'FINISHED', img2imgstrength: 0.5, ...stored }, '/k/r.png');
    expect(values).toMatchObject({ ...want, filename: '/k/r.png' });
  });

  it('a render record fills the form; the file size wins', async () => {
    const { api } = fakeApi({ png: () => ({ status: 'FINISHED', img2imgstrength: 0.3, pipeline: 'DDPM', frames: null, width: 1, height: 2, pos: 'dog' }) });
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      ui.setWorkPanel(WorkPanel.Settings);
      ui.setGenerate({ frames: 24, img2img: '/k/src.png' });
      await ui.handleLoadRender('/k/r.png');
      expect(ui.workPanel()).toBe(WorkPanel.Txt2Img);
      expect(ui.showWelcome()).toBe(false);
      expect(ui.generate).toMatchObject({ pipeline: 'SDXL', scheduler: 'DDPM', pos: 'dog', filename: '/k/r.png', img2img: '', width: 640, height: 480, img2imgstrength: 0.3 });
      expect(ui.generate.frames).toBeUndefined();
      dispose();
    });
  });

  it.each([
    ['without a record', () => Promise.reject('no metadata')],
    ['answering no record', () => null],
  ])('a plain image (%s) keeps the user\'s form and takes the file and its size', async (_, png) => {
    const { api } = fakeApi({ png });
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      ui.setGenerate({ pos: 'a lighthouse at dusk', neg: 'blur', pipeline: 'SDXL', steps: 30, img2img: '/k/s.png' });
      await ui.handleLoadRender('/k/plain.png');
      expect(ui.generate).toMatchObject({ pos: 'a lighthouse at dusk', neg: 'blur', pipeline: 'SDXL', steps: 30, filename: '/k/plain.png', img2img: '', width: 640, height: 480 });
      dispose();
    });
  });

  it('a loaded record whose files are missing leaves those slots empty and says so', async () => {
    const missing = new Set(['/k/never-written.png', '/k/gone-source.png']);
    const { api } = fakeApi({
      png: () => ({ status: 'FINISHED', pos: 'cat', img2img: '/k/gone-source.png', img2img2: '/k/there.png' }),
      file: (p) => (missing.has(p) ? Promise.reject('No such file or directory (os error 2)') : { size: 9 }),
    });
    await inRoot(async (dispose) => {
      const ui = createUiState(api);
      await ui.handleLoadRender('/k/r.png');
      expect(ui.generate).toMatchObject({ pos: 'cat', filename: '/k/r.png', img2img: '', img2img2: '/k/there.png' });
      expect(ui.error()).toBe('Source image not found: gone-source.png');

      const kept = await ui.setGenerateWithFiles({ status: 'ERROR', pos: 'dog', filename: '/k/never-written.png', img2img: '' });
      expect(kept.filename).toBe('');
      expect(ui.generate).toMatchObject({ pos: 'dog', filename: '' });
      expect(ui.error()).toBe("This render's picture was never written (never-written.png)");
      dispose();
    });
  });
});

describe('render files store', () => {
  it('asks no listing for an empty path and replaces the list only when it differs', async () => {
    let answer = ['/a', '/b'];
    const calls = [];
    const store = createRenderFilesStore({
      Files: {
        listRenderDir: async () => (calls.push('render'), answer),
        listDir: async (p) => (calls.push(p), answer),
      },
    });
    await store.handleGetRenderFiles('');
    expect(calls).toEqual([]);
    await store.handleGetRenderFiles('/');
    const first = store.renderFiles();
    answer = ['/a', '/b'];
    await store.handleGetRenderFiles('/k/renders/p');
    expect(store.renderFiles()).toBe(first);
    answer = ['/b', '/a'];
    await store.handleGetRenderFiles('/');
    expect(store.renderFiles()).toEqual(['/b', '/a']);
    expect(calls).toEqual(['render', '/k/renders/p', 'render']);
  });
});
