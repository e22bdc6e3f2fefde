// An effect (FX) KIVO has not answered yet: after a moment the page says so,
// naming the effect and the picture, and the user may stop it (a planted
// file can hold its worker for minutes). A relaunch meanwhile turns the
// effect away unrun; it goes again to the relaunched KIVO, and the page says so.
import { createSignal } from 'solid-js';
import { invoke } from '../api/bridge.js';
import { pictureName } from './pictureReads.js';

/** How long an effect may take before the page says it is taking long. */
export const SLOW_EFFECT_MS = 1500;

export const slowEffectText = (effect, path) => `${effect} of ${pictureName(path)} is taking long.`;
export const effectAgainText = (effect, path) => `KIVO relaunched: ${effect} of ${pictureName(path)} runs again.`;

/**
 * One effect at a time. `run(effect, path)` resolves with the command's
 * answer (the new file's path), or null when the user stopped it; rejects
 * with the effect's error. `running()` is {name, path} of the effect under
 * way (null: none), `note()` what the page says of it ('' while it is quick).
 */
export function createEffectRun(call = invoke) {
  const [running, setRunning] = createSignal(null);
  const [note, setNote] = createSignal('');
  let current = null;

  function free() {
    current = null;
    setRunning(null);
    setNote('');
  }

  async function run(effect, path) {
    if (current) return null;
    const mine = new AbortController();
    current = mine;
    setRunning({ name: effect.name, path });
    setNote('');
    const slow = setTimeout(() => {
      if (current === mine && !note()) setNote(slowEffectText(effect.name, path));
    }, SLOW_EFFECT_MS);
    try {
      return await call(
        effect.fn,
        { path, ...effect.options },
        {
          signal: mine.signal,
          onResend: () => current === mine && setNote(effectAgainText(effect.name, path)),
        },
      );
    } catch (e) {
      // Stopped at the user's word: nothing went wrong.
      if (mine.signal.aborted) return null;
      throw e;
    } finally {
      clearTimeout(slow);
      if (current === mine) free();
    }
  }

  /** Stops the effect under way: the menu is free at once, and KIVO ends the command. */
  function stop() {
    const stopping = current;
    if (!stopping) return;
    free();
    stopping.abort();
  }

  return { running, note, run, stop };
}
