// The self-update steps the Settings screen runs: check, then (on the
// user's word, with no render running) download and install with progress,
// then relaunch. One procedure at a time.
import { createSignal } from 'solid-js';
import { invoke, listen, Channel, currentLaunch, kivoAnswers, onReachableChange, onRelaunched } from '../api/bridge.js';
import { localApi } from '../api/client.js';

/** What the page says while KIVO relaunches; why it did not, when it could not, comes as an event. */
export const RELAUNCH_TEXT = 'KIVO relaunches: this page goes on by itself in a moment.';
export const RELAUNCH_WAITS_TEXT = 'KIVO relaunches once the running render has finished: this page goes on by itself.';
export const RESTART_FAILED_EVENT = 'kivo://restart-failed';
// Pushed to every page: what a relaunch waits for ({render, commands}), and
// that it goes ahead now.
export const RESTART_WAITING_EVENT = 'kivo://restart-waiting';
const RESTARTING_EVENT = 'kivo://restarting';
/** The Relaunch button's own text while a relaunch is announced. */
export const RELAUNCHING_LABEL = 'Relaunching…';
const RESTART_COMMAND = 'plugin:process|restart';

// The command whose answer streams a chat reply.
const CHAT_COMMAND = 'chat';

/**
 * The sentence for a relaunch that waits for what the answer of
 * plugin:process|restart names: the running render, chat answers and other
 * commands under way (KIVO cuts none of them).
 */
export function relaunchText(answer) {
  const commands = Array.isArray(answer?.waits_for_commands) ? answer.waits_for_commands : [];
  const chats = commands.filter((name) => name === CHAT_COMMAND).length;
  const others = commands.length - chats;
  const parts = [];
  if (answer?.waits_for_render) parts.push('the running render');
  if (chats) parts.push(chats === 1 ? 'the chat answer under way' : `${chats} chat answers under way`);
  if (others) parts.push(others === 1 ? 'the command under way' : `${others} commands under way`);
  if (parts.length === 0) return RELAUNCH_TEXT;
  const list = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}`;
  const one = parts.length === 1 && chats < 2 && others < 2;
  return `KIVO relaunches once ${list} ${one ? 'has' : 'have'} finished: this page goes on by itself.`;
}

const [relaunching, setRelaunching] = createSignal(false);
const [relaunchNotice, setRelaunchNotice] = createSignal('');
/**
 * True from a relaunch announced (asked for by this page, or pushed to
 * every page) until KIVO is back relaunched, says why it could not, or
 * stops answering.
 */
export { relaunching };
/** The sentence every page shows while a relaunch is announced ('' when none is). */
export { relaunchNotice };
// Whatever came last, a KIVO that does not answer relaunches nothing: an
// answer or a pushed notice that lands after it stopped shows nothing.
const [answering, setAnswering] = createSignal(kivoAnswers());
onReachableChange(setAnswering);
/** True while a relaunch is announced and KIVO answers: the Relaunch button waits. */
export const relaunchAnnounced = () => relaunching() && answering();
/** The relaunch sentence to show ('' when none). */
export const shownRelaunchNotice = () => (answering() ? relaunchNotice() : '');

function announce(text) {
  setRelaunching(true);
  setRelaunchNotice(text);
}

/** No relaunch is announced any more: KIVO is back relaunched, said it did not relaunch, or stopped answering. */
export function relaunchOver() {
  setRelaunching(false);
  setRelaunchNotice('');
}
/** A relaunch did not happen (KIVO said why). */
export const relaunchFailed = relaunchOver;

/** The sentence for the payload of RESTART_WAITING_EVENT: {render, commands}. */
export function relaunchWaitsText(payload) {
  const commands = Array.isArray(payload?.commands) ? payload.commands.filter((name) => name !== RESTART_COMMAND) : [];
  return relaunchText({ waits_for_render: payload?.render === true, waits_for_commands: commands });
}

let watching = null;
/**
 * Every page follows a relaunch, whichever page asked for it: what it waits
 * for, then that it goes ahead; and its end. Returns a function that stops.
 */
export async function watchRelaunch() {
  if (watching) return watching;
  const stops = [
    onRelaunched(relaunchOver),
    // A KIVO that quit (or was killed) while the relaunch waited relaunches nothing.
    onReachableChange((answers) => answers || relaunchOver()),
    await listen(RESTART_WAITING_EVENT, (event) => announce(relaunchWaitsText(event.payload))),
    await listen(RESTARTING_EVENT, () => announce(RELAUNCH_TEXT)),
    await listen(RESTART_FAILED_EVENT, relaunchOver),
  ];
  watching = () => {
    for (const stop of stops) stop();
    watching = null;
  };
  return watching;
}

/**
 * Asks KIVO to relaunch, once: resolves with the sentence the page shows
 * meanwhile, or null when no relaunch was started (one is already announced,
 * or the launch the page asked to end has already been replaced).
 */
export async function relaunch() {
  if (relaunchAnnounced()) return null;
  setRelaunching(true);
  const stop = onRelaunched(() => {
    stop();
    relaunchOver();
  });
  const ended = () => {
    stop();
    relaunchOver();
  };
  try {
    // Sent again to the next launch after this one stopped taking commands,
    // the request names the launch it meant, and starts nothing there.
    const launch = currentLaunch();
    const answer = await invoke(RESTART_COMMAND, launch ? { launch } : {});
    if (answer?.restarting === false) {
      ended();
      return null;
    }
    const text = relaunchText(answer);
    // Unless the relaunch is already over, or a pushed notice came first.
    if (relaunching() && !relaunchNotice()) setRelaunchNotice(text);
    return text;
  } catch (e) {
    ended();
    throw e;
  }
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
// get_queue's answer in an app folder that never queued a render.
const NO_QUEUE_TEXT = 'no queue';

// The queue's renders; none where no queue was ever made.
async function queuedRenders() {
  try {
    return (await localApi.Queue.getQueue()) ?? [];
  } catch (e) {
    if (e === NO_QUEUE_TEXT) return [];
    throw e;
  }
}

/** Installs `update`; refuses while a render runs. `onProgress({text, fraction})`. */
export async function installUpdate(update, onProgress) {
  if (running) return;
  const queue = await queuedRenders();
  if (queue.some((r) => RUNNING.includes(r.status))) throw 'A render is running: install the update when it has finished';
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
