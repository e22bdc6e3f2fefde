// The self-update steps the Settings screen runs: check, then (on the
// user's word, with no render running) download and install with progress,
// then relaunch. One procedure at a time.
import { invoke, Channel } from '../api/bridge.js';
import { localApi } from '../api/client.js';

/** What the page says while KIVO relaunches; why it did not, when it could not, comes as an event. */
export const RELAUNCH_TEXT = 'KIVO relaunches: this page goes on by itself in a moment.';
export const RELAUNCH_WAITS_TEXT = 'KIVO relaunches once the running render has finished: this page goes on by itself.';
export const RESTART_FAILED_EVENT = 'kivo://restart-failed';

/** Asks KIVO to relaunch; resolves with the sentence the page shows meanwhile. */
export async function relaunch() {
  const answer = await invoke('plugin:process|restart');
  return answer?.waits_for_render ? RELAUNCH_WAITS_TEXT : RELAUNCH_TEXT;
}

let running = false;

export async function checkForUpdate() {
  if (running) return undefined;
  console.log('check for update.');
  const update = await invoke('plugin:updater|check', {});
  console.log('update', update ? { version: update.version, date: update.date } : update);
  return update ?? undefined;
}

/** The progress texts and fraction of a download's events, in order. */
export function progressTracker() {
  let expected = 0;
  let received = 0;
  return (event) => {
    if (event?.event === 'Started') {
      expected = event.data?.contentLength ?? 0;
      return { text: `started downloading ${expected} bytes`, fraction: 0 };
    }
    if (event?.event === 'Progress') {
      received += event.data?.chunkLength ?? 0;
      return { text: `downloaded ${received} from ${expected}`, fraction: expected ? Math.min(1, received / expected) : 0 };
    }
    if (event?.event === 'Finished') return { text: 'download finished', fraction: 1 };
    return undefined;
  };
}

const RUNNING = ['LOADING', 'RENDERING'];

/** Installs `update`; refuses while a render runs. `onProgress({text, fraction})`. */
export async function installUpdate(update, onProgress) {
  if (running) return;
  const queue = await localApi.Queue.getQueue();
  if ((queue ?? []).some((r) => RUNNING.includes(r.status))) throw 'A render is running: install the update when it has finished';
  running = true;
  try {
    const track = progressTracker();
    let finished;
    const downloaded = new Promise((resolve) => (finished = resolve));
    const onEvent = new Channel((event) => {
      const step = track(event);
      if (step) onProgress(step);
      if (event?.event === 'Finished') finished();
    });
    await invoke('plugin:updater|download_and_install', { onEvent, rid: update.rid });
    // The answer may overtake the channel's last messages: let them land first.
    await Promise.race([downloaded, new Promise((resolve) => setTimeout(resolve, 3000))]);
    onProgress({ text: 'update installed', fraction: 1 });
    await relaunch();
  } finally {
    running = false;
  }
}
