// The chat screen: model presets, CPU/GPU and deep-think switches, the
// conversation rendered as safe Markdown (it follows a streaming answer
// unless the user scrolled up), and the input.
import { createEffect, createSignal, For, on, Show, onCleanup, onMount } from 'solid-js';
import X from 'lucide-solid/icons/x';
import Copy from 'lucide-solid/icons/copy';
import Trash2 from 'lucide-solid/icons/trash-2';
import Lightbulb from 'lucide-solid/icons/lightbulb';
import Send from 'lucide-solid/icons/send';
import LoaderCircle from 'lucide-solid/icons/loader-circle';
import { copyToClipboard } from '../api/client.js';
import { onReachableChange } from '../api/bridge.js';
import { Button } from '../layout/Button.jsx';
import { BreakableName } from '../layout/BreakableName.jsx';
import { useUi } from '../state/uiState.jsx';
import { chatStore as s } from './chatStore.js';
import { chatModels } from './chatModels.js';
import { copyText, missingText } from './chatRules.js';
import { chatHtml } from './markdown.js';
import 'highlight.js/styles/github-dark.css';

function ChatSection(props) {
  let box;
  let frame = 0;
  let version = 0;
  let complete = true;
  // One render per animation frame, whatever the number of pieces.
  const render = () => {
    if (frame) return;
    frame = requestAnimationFrame(async () => {
      frame = 0;
      const mine = ++version;
      const text = props.text;
      let shown;
      try {
        shown = await chatHtml(text);
      } catch (e) {
        // Whatever failed, the words stay readable.
        console.error('chat rendering:', e);
        shown = { complete: false };
      }
      if (mine !== version || !box) return;
      complete = shown.complete;
      if (shown.html === undefined) box.textContent = text;
      else box.innerHTML = shown.html;
    });
  };
  createEffect(on(() => props.text, render));
  // A grammar that could not be fetched is fetched again once KIVO answers.
  onCleanup(onReachableChange((answers) => answers && !complete && render()));
  onCleanup(() => frame && cancelAnimationFrame(frame));
  return (
    <div data-testid="chat-section" data-role={props.role} style={{ position: 'relative', background: 'rgba(0,0,0,0.5)', 'border-radius': '0.6em', padding: '0.6em 2.4em 0.6em 1em', margin: '0.4em 0' }}>
      <div class="chat-markdown" ref={box} />
      <Show when={props.missing > 0}>
        <div data-testid="chat-missing" role="status" style={{ color: 'rgb(255,190,120)', 'font-size': '0.85em', 'margin-top': '0.4em' }}>
          {missingText(props.missing)}
        </div>
      </Show>
      <div style={{ position: 'absolute', top: '0.2em', right: '0.2em' }}>
        <Button minimal title="Copy" testid="chat-copy" onClick={() => copyToClipboard(copyText(props.text)).catch(() => {})}>
          <Copy size="0.9em" />
        </Button>
      </div>
      <div style={{ position: 'absolute', bottom: '0.2em', right: '0.2em' }}>
        <Button minimal title="Delete" testid="chat-delete" onClick={props.onDelete}>
          <Trash2 size="0.9em" />
        </Button>
      </div>
    </div>
  );
}

// The GPU engines exist only in the macOS build; elsewhere every model runs
// on the CPU.
const platformHasGpu = (platform) => platform === 'macos';

/**
 * Keeps a scrolling box at its bottom while its content grows, unless the
 * user has scrolled up; `follow()` sticks it to the bottom again.
 */
function useFollowBottom() {
  let box;
  let stuck = true;
  const nearBottom = () => box.scrollHeight - box.scrollTop - box.clientHeight < 24;
  const toBottom = () => box && (box.scrollTop = box.scrollHeight);
  const observer = new MutationObserver(() => stuck && toBottom());
  onMount(() => {
    observer.observe(box, { childList: true, subtree: true, characterData: true });
    toBottom();
  });
  onCleanup(() => observer.disconnect());
  return {
    ref: (el) => (box = el),
    onScroll: () => (stuck = nearBottom()),
    follow: () => {
      stuck = true;
      toBottom();
    },
  };
}

export default function ChatScreen() {
  const ui = useUi();
  const [listOpen, setListOpen] = createSignal(false);
  const selected = () => chatModels[s.selectedModel()];
  createEffect(() => s.setGpuAvailable(platformHasGpu(ui.currentPlatform())));
  const conversation = useFollowBottom();
  const send = () => {
    conversation.follow();
    s.handleChat();
  };
  const failed = s.statusIsFailure;
  return (
    <div data-testid="chat-screen" style={{ display: 'flex', width: '100%', height: '100%' }}>
      <div style={{ width: '18em', 'flex-shrink': 0, 'font-size': '0.8em', padding: '0.5em', display: 'flex', 'flex-direction': 'column', 'min-height': 0, 'min-width': 0 }}>
        <div style={{ display: 'flex', 'align-items': 'center' }}>
          <Button minimal title="Clear conversation" testid="chat-clear" onClick={s.clearChat}>
            <X size="1em" />
          </Button>
          <Button active={!s.runsOnGpu()} testid="chat-cpu" onClick={() => s.setGpu(false)}>
            CPU
          </Button>
          <Show
            when={s.gpuAvailable()}
            fallback={
              <Button disabled testid="chat-gpu" title="This build runs every model on the CPU">
                GPU
              </Button>
            }
          >
            <Button active={s.gpu()} testid="chat-gpu" onClick={() => s.setGpu(true)}>
              GPU
            </Button>
          </Show>
        </div>
        <div
          data-testid="chat-status"
          role={failed() ? 'alert' : undefined}
          style={{ 'overflow-wrap': 'anywhere', 'white-space': 'pre-wrap', margin: '0.2em 0.3em 0.4em', color: failed() ? 'rgb(255,140,120)' : undefined }}
        >
          {s.ipcChannelStatus()}
        </div>
        <b style={{ cursor: 'pointer' }} data-testid="chat-model" onClick={() => setListOpen(!listOpen())}>
          <BreakableName text={selected().repo} />
        </b>
        <Show when={listOpen()}>
          <div class="scrollbar" style={{ 'overflow-y': 'auto', display: 'flex', 'flex-direction': 'column' }}>
            <For each={chatModels}>
              {(m, i) => (
                <Button active={m.repo === selected().repo} onClick={() => (s.setSelectedModel(i()), setListOpen(false))}>
                  {m.name}
                </Button>
              )}
            </For>
          </div>
        </Show>
      </div>
      <div style={{ flex: 1, 'max-width': '60em', display: 'flex', 'flex-direction': 'column', 'min-height': 0 }}>
        <div class="scrollbar" data-testid="chat-conversation" ref={conversation.ref} onScroll={conversation.onScroll} style={{ flex: 1, 'overflow-y': 'auto', 'min-height': 0 }}>
          <For each={s.conversation().entries.filter((e) => e.text !== '' || e.missing > 0)}>
            {(entry) => <ChatSection text={entry.text} role={entry.role} missing={entry.missing} onDelete={() => s.deleteChatSection(entry.key)} />}
          </For>
          <Show when={s.submitting()}>
            <div data-testid="chat-running" style={{ 'overflow-wrap': 'anywhere' }}>{s.ipcChannelStatus()}</div>
          </Show>
        </div>
        <div style={{ display: 'flex' }}>
          <textarea
            data-testid="chat-input"
            rows={5}
            placeholder="..."
            autocapitalize="off"
            autocomplete="off"
            style={{ flex: 1, 'font-size': '20px' }}
            value={s.newChat()}
            onInput={(e) => s.setNewChat(e.currentTarget.value)}
          />
          <div style={{ display: 'flex', 'flex-direction': 'column' }}>
            <Button minimal title="Clear input" onClick={() => (s.setNewChat(''), s.setSubmitting(false))}>
              <X size="1em" />
            </Button>
            <Button minimal active={s.deepThink()} title="Deep think" testid="chat-think" onClick={() => s.setDeepThink(!s.deepThink())}>
              <Lightbulb size="1em" />
            </Button>
            <Show
              when={!s.submitting()}
              fallback={
                <Button minimal disabled title="Working">
                  <LoaderCircle class="spin" size="1em" />
                </Button>
              }
            >
              <Button testid="chat-send" title="Send" style={{ background: 'blueviolet' }} onClick={send}>
                <Send size="1em" />
              </Button>
            </Show>
          </div>
        </div>
      </div>
      <div style={{ width: '2em' }} />
    </div>
  );
}
