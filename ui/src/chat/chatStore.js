// The conversation for the whole run, with the switches and the model choice.
import { createSignal } from 'solid-js';
import { localApi, Channel } from '../api/client.js';
import { chatModels } from './chatModels.js';
import { chatArgs, emptyConversation, receive, removeEntry, send } from './chatRules.js';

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

  async function handleChat() {
    const sent = send(conversation(), newChat(), deepThink());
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
      console.error('chat:', e);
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
    selectedModel, setSelectedModel, ipcChannelStatus, handleChat, clearChat, deleteChatSection,
  };
}

export const chatStore = createChatStore();
