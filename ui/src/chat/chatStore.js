// The conversation for the whole run, with the switches and the model choice.
import { createSignal } from 'solid-js';
import { localApi, Channel } from '../api/client.js';
import {
  NO_SESSION_TEXT,
  RESTARTING_TEXT,
  SESSION_LOST_TEXT,
  UNREACHABLE_TEXT,
  onReachableChange,
  onRelaunched,
  onSessionBack,
} from '../api/bridge.js';
import { chatModels } from './chatModels.js';
import {
  chatArgs,
  clearedConversation,
  emptyConversation,
  piecesMissing,
  receive,
  removeEntry,
  replied,
  send,
  takeBack,
} from './chatRules.js';

/** What the chat says of a message KIVO did not take while it restarted, however long the page waited. */
export const RESTART_TOO_LONG_TEXT =
  'KIVO was restarting for too long and did not take this message. It is back in the input: send it again once ' +
  'KIVO is back.';

// The bridge's failures of a command that KIVO never ran (or never got),
// and what the chat says of each.
const NOT_RUN = new Map([
  [UNREACHABLE_TEXT, UNREACHABLE_TEXT],
  [SESSION_LOST_TEXT, SESSION_LOST_TEXT],
  [NO_SESSION_TEXT, NO_SESSION_TEXT],
  [RESTARTING_TEXT, RESTART_TOO_LONG_TEXT],
]);
const NOT_SENT_SENTENCES = new Set(NOT_RUN.values());
/** The chat's status once a command answered: its answer has ended, whatever its channel said last. */
export const ENDED_STATUS = 'Ready';

export function createChatStore(api = localApi) {
  const [conversation, setConversation] = createSignal(emptyConversation());
  const [newChat, setNewChat] = createSignal('');
  const [submitting, setSubmitting] = createSignal(false);
  const [gpu, setGpu] = createSignal(true);
  // Whether this build has a GPU engine at all; without one the switch
  // shows, and the command gets, the CPU whatever `gpu` holds.
  const [gpuAvailable, setGpuAvailable] = createSignal(false);
  const runsOnGpu = () => gpu() && gpuAvailable();
  const [deepThink, setDeepThink] = createSignal(false);
  const [selectedModel, setSelectedModel] = createSignal(1);
  const [ipcChannelStatus, setIpcChannelStatus] = createSignal();

  // An engine error, or why a message was not sent.
  const statusIsFailure = () => {
    const status = ipcChannelStatus();
    return NOT_SENT_SENTENCES.has(status) || String(status ?? '').startsWith('Error');
  };
  // Why a message was not sent goes once KIVO (or its session) is back.
  const clearStatus = (text) => setIpcChannelStatus((now) => (now === text ? undefined : now));
  onReachableChange((answers) => answers && clearStatus(UNREACHABLE_TEXT));
  onSessionBack(() => clearStatus(SESSION_LOST_TEXT));
  onRelaunched(() => clearStatus(RESTART_TOO_LONG_TEXT));

  // The newest message sent: only its end ends the busy state.
  let newest = null;

  async function handleChat() {
    const text = newChat();
    const sent = send(conversation(), text, deepThink());
    const generation = sent.generation;
    newest = generation;
    // Once the command answered, its status is that of an ended answer: a
    // message of its channel that comes later (or never: its last ones may
    // be lost across a relaunch) does not bring "Thinking" back.
    let answered = false;
    const settle = (status) => {
      answered = true;
      if (newest === generation) setIpcChannelStatus(status);
    };
    const reader = new Channel(
      (message) => {
        setConversation((c) => receive(c, generation, message));
        if (!answered) setIpcChannelStatus(message?.status);
      },
      (count) => setConversation((c) => piecesMissing(c, generation, count)),
    );
    setSubmitting(true);
    setConversation(sent.conversation);
    setNewChat('');
    try {
      const reply = await api.Chat.chat(chatArgs(chatModels[selectedModel()], sent.prompt, runsOnGpu()), reader);
      setConversation((c) => replied(c, generation, reply));
      settle(ENDED_STATUS);
    } catch (e) {
      if (!NOT_RUN.has(e)) {
        console.error('chat:', e);
        settle(`Error: ${e}`);
        return;
      }
      // Not sent: the message goes back to the input (before anything typed
      // since), to be sent again; the status says why.
      const back = takeBack(conversation(), generation);
      if (back) {
        reader.close();
        setConversation(back);
        setNewChat((now) => (now === '' ? text : `${text}\n${now}`));
      }
      setIpcChannelStatus(NOT_RUN.get(e));
    } finally {
      if (newest === generation) setSubmitting(false);
    }
  }
  function clearChat() {
    setSubmitting(false);
    setConversation((c) => clearedConversation(c));
  }
  const deleteChatSection = (key) => setConversation((c) => removeEntry(c, key));
  return {
    conversation, newChat, setNewChat, submitting, setSubmitting, gpu, setGpu, gpuAvailable, setGpuAvailable, runsOnGpu,
    deepThink, setDeepThink,
    selectedModel, setSelectedModel, ipcChannelStatus, statusIsFailure, handleChat, clearChat, deleteChatSection,
  };
}

export const chatStore = createChatStore();
