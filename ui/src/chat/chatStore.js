// The conversation for the whole run, with the switches and the model choice.
import { createSignal } from 'solid-js';
import { localApi, Channel } from '../api/client.js';
import { NO_SESSION_TEXT, SESSION_LOST_TEXT, UNREACHABLE_TEXT, onReachableChange, onSessionBack } from '../api/bridge.js';
import { chatModels } from './chatModels.js';
import { chatArgs, emptyConversation, receive, removeEntry, send, takeBack } from './chatRules.js';

// The bridge's failures of a command that KIVO never ran (or never got).
const NOT_RUN = new Set([UNREACHABLE_TEXT, SESSION_LOST_TEXT, NO_SESSION_TEXT]);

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
    return NOT_RUN.has(status) || String(status ?? '').startsWith('Error');
  };
  // Why a message was not sent goes once KIVO (or its session) is back.
  const clearStatus = (text) => setIpcChannelStatus((now) => (now === text ? undefined : now));
  onReachableChange((answers) => answers && clearStatus(UNREACHABLE_TEXT));
  onSessionBack(() => clearStatus(SESSION_LOST_TEXT));

  async function handleChat() {
    const text = newChat();
    const sent = send(conversation(), text, deepThink());
    const generation = sent.generation;
    const reader = new Channel((message) => {
      setConversation((c) => receive(c, generation, message));
      setIpcChannelStatus(message?.status);
    });
    setSubmitting(true);
    setConversation(sent.conversation);
    setNewChat('');
    try {
      await api.Chat.chat(chatArgs(chatModels[selectedModel()], sent.prompt, runsOnGpu()), reader);
    } catch (e) {
      if (!NOT_RUN.has(e)) {
        console.error('chat:', e);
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
      setIpcChannelStatus(e);
    } finally {
      setSubmitting(false);
    }
  }
  function clearChat() {
    setSubmitting(false);
    setConversation(emptyConversation());
  }
  const deleteChatSection = (key) => setConversation((c) => removeEntry(c, key));
  return {
    conversation, newChat, setNewChat, submitting, setSubmitting, gpu, setGpu, gpuAvailable, setGpuAvailable, runsOnGpu,
    deepThink, setDeepThink,
    selectedModel, setSelectedModel, ipcChannelStatus, statusIsFailure, handleChat, clearChat, deleteChatSection,
  };
}

export const chatStore = createChatStore();
