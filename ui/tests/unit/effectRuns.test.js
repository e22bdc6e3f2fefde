// An effect (FX) KIVO takes long over: quiet for a moment, then the page
// names the effect and the picture; Stop frees the menu at once and stops
// the command, and nothing is called an error; the effect's own errors are
// its own; turned away by a relaunch, it goes again and the page says so.
import { describe, it, expect, vi, afterEach } from 'vitest';
import { createRoot } from 'solid-js';
import { createEffectRun, SLOW_EFFECT_MS, slowEffectText } from '../../src/state/effectRuns.js';

const inRoot = (fn) => createRoot((dispose) => fn(dispose));
afterEach(() => vi.useRealTimers());

const INVERT = { name: 'Invert Image RGB', fn: 'invert_image', options: {} };
const BLUR = { name: 'Gaussian Blur', fn: 'gaussian_blur', options: { sigma: 8 } };

// A command the test settles: its arguments and options as invoke got them.
function kivo() {
  const calls = [];
  const call = (name, args, options) =>
    new Promise((resolve, reject) => {
      const entry = { name, args, options, resolve, reject };
      calls.push(entry);
      // As the bridge does: a stop rejects at once.
      options.signal.addEventListener('abort', () => reject('stopped by this page'));
    });
  return { calls, call };
}

describe('an effect that takes long', () => {
  it('is quiet for a moment, then says so, naming the effect and the picture', async () => {
    vi.useFakeTimers();
    const k = kivo();
    await inRoot(async (dispose) => {
      const fx = createEffectRun(k.call);
      const done = fx.run(BLUR, '/home/u/Pictures/big.exr');
      expect(k.calls[0]).toMatchObject({ name: 'gaussian_blur', args: { path: '/home/u/Pictures/big.exr', sigma: 8 } });
      expect(fx.running()).toEqual({ name: 'Gaussian Blur', path: '/home/u/Pictures/big.exr' });
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS - 1);
      expect(fx.note()).toBe('');
      await vi.advanceTimersByTimeAsync(1);
      expect(fx.note()).toBe('Gaussian Blur of big.exr is taking long.');
      k.calls[0].resolve('/home/u/KIVO/big-blur.png');
      await expect(done).resolves.toBe('/home/u/KIVO/big-blur.png');
      expect([fx.running(), fx.note()]).toEqual([null, '']);
      dispose();
    });
  });

  it.each([
    ['a direction control', '/p/\u202Egpj.exr', 'Invert Image RGB of ?gpj.exr is taking long.'],
    ['a line break', '/p/a\nb.exr', 'Invert Image RGB of a?b.exr is taking long.'],
    ['a very long name', `/p/${'x'.repeat(200)}.exr`, `Invert Image RGB of ${'x'.repeat(30)}…${'x'.repeat(25)}.exr is taking long.`],
  ])('a planted name with %s is cleaned as the panes clean it', (_, path, text) => {
    expect(slowEffectText(INVERT.name, path)).toBe(text);
  });

  it('Stop frees the menu at once, stops the command, and reports nothing', async () => {
    vi.useFakeTimers();
    const k = kivo();
    await inRoot(async (dispose) => {
      const fx = createEffectRun(k.call);
      const done = fx.run(INVERT, '/p/planted.exr');
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS);
      expect(fx.note()).not.toBe('');
      fx.stop();
      expect([fx.running(), fx.note()]).toEqual([null, '']);
      expect(k.calls[0].options.signal.aborted).toBe(true);
      await expect(done).resolves.toBeNull();
      // A late answer of the stopped command changes nothing; the next effect runs.
      const next = fx.run(BLUR, '/p/plain.png');
      k.calls[0].resolve('/p/planted-inverted.png');
      expect(fx.running()).toEqual({ name: 'Gaussian Blur', path: '/p/plain.png' });
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS);
      expect(fx.note()).toBe('Gaussian Blur of plain.png is taking long.');
      k.calls[1].resolve('/p/plain-blur.png');
      await expect(next).resolves.toBe('/p/plain-blur.png');
      dispose();
    });
  });

  it("the effect's own error is its own, slow or not", async () => {
    vi.useFakeTimers();
    const k = kivo();
    await inRoot(async (dispose) => {
      const fx = createEffectRun(k.call);
      const quick = fx.run(INVERT, '/p/a.png');
      k.calls[0].reject('KIVO is busy: too many picture commands are waiting; try again in a moment');
      await expect(quick).rejects.toBe('KIVO is busy: too many picture commands are waiting; try again in a moment');
      const slow = fx.run(INVERT, '/p/planted.exr');
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS);
      k.calls[1].reject('/p/planted.exr could not be read: it took longer than 60 s');
      await expect(slow).rejects.toBe('/p/planted.exr could not be read: it took longer than 60 s');
      expect([fx.running(), fx.note()]).toEqual([null, '']);
      dispose();
    });
  });

  it('one at a time: a second effect asked while one runs is not sent', async () => {
    const k = kivo();
    await inRoot(async (dispose) => {
      const fx = createEffectRun(k.call);
      const first = fx.run(INVERT, '/p/a.png');
      await expect(fx.run(BLUR, '/p/a.png')).resolves.toBeNull();
      expect(k.calls).toHaveLength(1);
      k.calls[0].resolve('/p/a-inverted.png');
      await expect(first).resolves.toBe('/p/a-inverted.png');
      dispose();
    });
  });

  it('turned away by a relaunch, it says it runs again, and its answer comes from the relaunched KIVO', async () => {
    vi.useFakeTimers();
    const k = kivo();
    await inRoot(async (dispose) => {
      const fx = createEffectRun(k.call);
      const done = fx.run(INVERT, '/p/planted.exr');
      // Turned away before its slow mark: said at once, and the mark takes nothing from it.
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS / 2);
      k.calls[0].options.onResend();
      expect(fx.note()).toBe('KIVO relaunched: Invert Image RGB of planted.exr runs again.');
      await vi.advanceTimersByTimeAsync(SLOW_EFFECT_MS);
      expect(fx.note()).toBe('KIVO relaunched: Invert Image RGB of planted.exr runs again.');
      expect(fx.running()).toEqual({ name: 'Invert Image RGB', path: '/p/planted.exr' });
      k.calls[0].resolve('/p/planted-inverted.png');
      await expect(done).resolves.toBe('/p/planted-inverted.png');
      expect(fx.note()).toBe('');
      dispose();
    });
  });
});
