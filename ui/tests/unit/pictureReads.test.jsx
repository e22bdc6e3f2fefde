import { describe, it, expect, vi, afterEach } from 'vitest';
import { createRoot } from 'solid-js';
import { createUiState } from '../../src/state/uiState.jsx';
import { pictureName, refusedPictureText, REFUSED_PICTURE_STATUS, slowPictureText, SLOW_READ_MS, whyRefused } from '../../src/state/pictureReads.js';

const inRoot = (fn) => createRoot((dispose) => fn(dispose));
afterEach(() => vi.useRealTimers());

// A client whose picture sizes answer when the test says: `answer(path,
// size)` or `fail(path, text)` settles the oldest read of that path.
function pictures() {
  const waiting = [];
  const settle = (path, how) => {
    const i = waiting.findIndex((w) => w.path === path);
    if (i < 0) throw new Error(`no read of ${path} waits`);
    const [read] = waiting.splice(i, 1);
    how(read);
  };
  const api = {
    localApi: {
      Image: {
        getImageMetadata: (path) => new Promise((resolve, reject) => waiting.push({ path, resolve, reject })),
      },
    },
    serviceApi: { User: {} },
  };
  return {
    api,
    waiting,
    answer: (path, size) => settle(path, (r) => r.resolve(size)),
    fail: (path, text) => settle(path, (r) => r.reject(text)),
  };
}

// A picture put into a slot as the page's pickers do: shown first, its size read after.
function pick(ui, slot, path) {
  ui.setGenerate({ [slot]: path, ...(slot === 'filename' ? {} : { filename: '' }) });
  return ui.takePictureSize(slot, path);
}

const inSlot = (ui, slot) => ({ read: ui.pictureRead(slot), reading: ui.readingPictures() });

describe('a picture whose size takes long', () => {
  it('reads quietly for a moment, then its pane says so, naming it; its size then fills W/H', async () => {
    vi.useFakeTimers();
    const kivo = pictures();
    await inRoot(async (dispose) => {
      const ui = createUiState(kivo.api);
      const done = pick(ui, 'img2img', '/home/u/Pictures/photo.exr');
      expect(inSlot(ui, 'img2img')).toEqual({ read: { id: expect.any(Number), path: '/home/u/Pictures/photo.exr', slow: false }, reading: true });
      await vi.advanceTimersByTimeAsync(SLOW_READ_MS - 1);
      expect(ui.pictureRead('img2img').slow).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(ui.pictureRead('img2img').slow).toBe(true);
      expect(slowPictureText(ui.pictureRead('img2img').path)).toBe(
        'Reading photo.exr is taking long: you can go on with another picture meanwhile.',
      );
      kivo.answer('/home/u/Pictures/photo.exr', { width: 4032, height: 3024 });
      await done;
      expect(inSlot(ui, 'img2img')).toEqual({ read: undefined, reading: false });
      expect(ui.generate).toMatchObject({ width: 4032, height: 3024 });
      expect(ui.error()).toBe('');
      dispose();
    });
  });

  it("the current picture's error is shown as ever, and the sentence goes", async () => {
    vi.useFakeTimers();
    const kivo = pictures();
    await inRoot(async (dispose) => {
      const ui = createUiState(kivo.api);
      const done = pick(ui, 'img2img', '/p/planted.exr');
      await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
      expect(ui.pictureRead('img2img').slow).toBe(true);
      kivo.fail('/p/planted.exr', '/p/planted.exr could not be read: it took longer than 60 s');
      await done;
      expect(ui.error()).toBe('/p/planted.exr could not be read: it took longer than 60 s');
      expect(inSlot(ui, 'img2img')).toEqual({ read: undefined, reading: false });
      expect(ui.generate).toMatchObject({ img2img: '/p/planted.exr', width: 1024, height: 1024 });
      dispose();
    });
  });

  // The user goes on while the slow picture is still read; how its late
  // answer comes must not matter.
  describe.each([
    ['answers its size', (kivo, path) => kivo.answer(path, { width: 9000, height: 7000 })],
    ['fails', (kivo, path) => kivo.fail(path, `${path} could not be read: it took longer than 60 s`)],
  ])('a picture left while it is read, which then %s,', (_, late) => {
    const slow = '/p/slow.jpg';

    it('is replaced by another picture in its pane: the newer one fills W/H, nothing is said of the one left', async () => {
      vi.useFakeTimers();
      const kivo = pictures();
      await inRoot(async (dispose) => {
        const ui = createUiState(kivo.api);
        const first = pick(ui, 'img2img', slow);
        await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
        expect(ui.pictureRead('img2img').slow).toBe(true);
        const second = pick(ui, 'img2img', '/p/next.png');
        // The newer picture is read at once; the sentence was about the one left.
        expect(inSlot(ui, 'img2img')).toEqual({ read: { id: expect.any(Number), path: '/p/next.png', slow: false }, reading: true });
        kivo.answer('/p/next.png', { width: 1216, height: 832 });
        await second;
        expect(ui.generate).toMatchObject({ img2img: '/p/next.png', width: 1216, height: 832 });
        expect(inSlot(ui, 'img2img')).toEqual({ read: undefined, reading: false });
        late(kivo, slow);
        await first;
        expect(ui.generate).toMatchObject({ img2img: '/p/next.png', width: 1216, height: 832 });
        expect(ui.error()).toBe('');
        dispose();
      });
    });

    it('comes after a newer picture in its pane that is slow too: the newer one keeps its sentence', async () => {
      vi.useFakeTimers();
      const kivo = pictures();
      await inRoot(async (dispose) => {
        const ui = createUiState(kivo.api);
        const first = pick(ui, 'img2img', slow);
        await vi.advanceTimersByTimeAsync(SLOW_READ_MS / 2);
        const second = pick(ui, 'img2img', '/p/also-slow.tif');
        // The first read's timer finds it replaced: no sentence about it.
        await vi.advanceTimersByTimeAsync(SLOW_READ_MS / 2);
        expect(ui.pictureRead('img2img')).toMatchObject({ path: '/p/also-slow.tif', slow: false });
        late(kivo, slow);
        await first;
        await vi.advanceTimersByTimeAsync(SLOW_READ_MS / 2);
        expect(ui.pictureRead('img2img')).toMatchObject({ path: '/p/also-slow.tif', slow: true });
        expect(ui.error()).toBe('');
        expect(ui.generate).toMatchObject({ width: 1024, height: 1024 });
        kivo.answer('/p/also-slow.tif', { width: 64, height: 48 });
        await second;
        expect(ui.generate).toMatchObject({ width: 64, height: 48 });
        dispose();
      });
    });

    it.each([
      ['its pane closed', (ui) => ui.generateSetters.setImg2Img('')],
      ['moved to RENDER by its label', (ui) => ui.setGenerate({ filename: ui.generate.img2img, img2img: '' })],
    ])('is left by %s: the sentence and the dimmed GENERATE go at once', async (__, leave) => {
      vi.useFakeTimers();
      const kivo = pictures();
      await inRoot(async (dispose) => {
        const ui = createUiState(kivo.api);
        const first = pick(ui, 'img2img', slow);
        await vi.advanceTimersByTimeAsync(SLOW_READ_MS);
        expect(inSlot(ui, 'img2img').reading).toBe(true);
        leave(ui);
        expect(inSlot(ui, 'img2img')).toEqual({ read: undefined, reading: false });
        late(kivo, slow);
        await first;
        expect(ui.generate).toMatchObject({ width: 1024, height: 1024 });
        expect(ui.error()).toBe('');
        dispose();
      });
    });

    it('is the same picture picked again: only the second read counts', async () => {
      const kivo = pictures();
      await inRoot(async (dispose) => {
        const ui = createUiState(kivo.api);
        const first = pick(ui, 'img2img', slow);
        const second = pick(ui, 'img2img', slow);
        late(kivo, slow);
        await first;
        expect(ui.error()).toBe('');
        expect(ui.generate).toMatchObject({ width: 1024, height: 1024 });
        expect(ui.pictureRead('img2img')).toMatchObject({ path: slow });
        kivo.answer(slow, { width: 640, height: 480 });
        await second;
        expect(ui.generate).toMatchObject({ width: 640, height: 480 });
        dispose();
      });
    });
  });

  it('a picture still in its pane when a newer one in another pane set W/H: its late size is not taken, its error is shown', async () => {
    const kivo = pictures();
    await inRoot(async (dispose) => {
      const ui = createUiState(kivo.api);
      for (const [late, error] of [
        [(path) => kivo.answer(path, { width: 9000, height: 7000 }), ''],
        [(path) => kivo.fail(path, 'slow.jpg: damaged'), 'slow.jpg: damaged'],
      ]) {
        const first = pick(ui, 'img2img', '/p/slow.jpg');
        // FX on SOURCE 2: its output goes there.
        const fx = pick(ui, 'img2img2', '/p/temp/b-invert.png');
        kivo.answer('/p/temp/b-invert.png', { width: 320, height: 240 });
        await fx;
        expect(ui.generate).toMatchObject({ img2img: '/p/slow.jpg', width: 320, height: 240 });
        expect(ui.pictureRead('img2img')).toMatchObject({ path: '/p/slow.jpg' });
        late('/p/slow.jpg');
        await first;
        expect(ui.generate).toMatchObject({ width: 320, height: 240 });
        expect(ui.error()).toBe(error);
      }
      dispose();
    });
  });

  it('a render loaded into RENDER reads there: a pick into SOURCE 1 meanwhile closes it, and its answer is dropped', async () => {
    const kivo = pictures();
    await inRoot(async (dispose) => {
      const ui = createUiState({
        ...kivo.api,
        localApi: { ...kivo.api.localApi, Files: { pngLoadMetadata: async () => null } },
      });
      const loading = ui.handleLoadRender('/k/renders/r.png');
      await vi.waitFor(() => expect(ui.pictureRead('filename')).toMatchObject({ path: '/k/renders/r.png' }));
      const picked = pick(ui, 'img2img', '/p/next.png');
      kivo.answer('/p/next.png', { width: 1216, height: 832 });
      await picked;
      kivo.fail('/k/renders/r.png', 'r.png: damaged');
      await loading;
      expect(ui.generate).toMatchObject({ filename: '', img2img: '/p/next.png', width: 1216, height: 832 });
      expect(ui.error()).toBe('');
      dispose();
    });
  });
});

describe('the name a sentence gives a picture', () => {
  it.each([
    ['/home/u/Pictures/photo.exr', 'photo.exr'],
    ['photo.exr', 'photo.exr'],
    ['/p/IMG_2024 (1).HEIC', 'IMG_2024 (1).HEIC'],
    ['/p/bild-äöü-写真.jpg', 'bild-äöü-写真.jpg'],
    // A planted name's control characters would garble the sentence; its
    // direction marks would turn it round ("gpj.exe" shown as "exe.jpg").
    ['/p/a\nb\tc\u001b[31m.png', 'a?b?c?[31m.png'],
    ['/p/photo\u202Egpj.exe', 'photo?gpj.exe'],
    ['/p/x\u2066y\u2069\u200f.png', 'x?y??.png'],
    [`/p/${'a'.repeat(40)}${'b'.repeat(40)}.jpg`, `${'a'.repeat(30)}…${'b'.repeat(25)}.jpg`],
    [`/p/${'😀'.repeat(70)}`, `${'😀'.repeat(30)}…${'😀'.repeat(29)}`],
  ])('%j is named %j', (path, name) => {
    expect(pictureName(path)).toBe(name);
    expect(slowPictureText(path)).toBe(`Reading ${name} is taking long: you can go on with another picture meanwhile.`);
  });
});

describe('a picture the asset route refuses for its cost', () => {
  const answering = (status, body) => async () => ({ status, text: async () => body });
  it('says why in its pane; any other failure says nothing of its own', async () => {
    const reason = "the JPEG file's 500 scans pass over its 8000x6000 picture 333 times, more than any picture needs";
    const cases = [
      [answering(REFUSED_PICTURE_STATUS, reason), reason],
      [answering(REFUSED_PICTURE_STATUS, ` ${reason}\u202e\n`), reason],
      [answering(REFUSED_PICTURE_STATUS, 'x'.repeat(5000)), `${'x'.repeat(299)}…`],
      [answering(404, 'not found'), ''],
      [answering(200, ''), ''],
      [async () => { throw new TypeError('Failed to fetch'); }, ''],
    ];
    for (const [fetcher, said] of cases) expect(await whyRefused('/asset?path=%2Fp.jpg', fetcher)).toBe(said);
    expect(refusedPictureText('/home/u/Downloads/planted\u202eGPJ.jpg', reason)).toBe(`KIVO does not show planted?GPJ.jpg: ${reason}.`);
  });
});
