import { describe, expect, it, vi } from 'vitest';
import { userEntry, displayed, copyText, emptyConversation, send, receive, removeEntry, chatArgs, missingText } from '../../src/chat/chatRules.js';
import { createChatStore } from '../../src/chat/chatStore.js';
import { chatModels } from '../../src/chat/chatModels.js';
import { markdownToHtml, languageFor } from '../../src/chat/markdown.js';

const texts = (c) => c.entries.map((e) => e.text);

describe('chat entries and prompt', () => {
  it('first message: marker sent, a blank shown', () => {
    const { conversation, prompt } = send(emptyConversation(), 'T', false);
    expect(prompt).toBe('\n\n/no_think\nT\n\n');
    expect(texts(conversation)).toEqual(['\n\n \nT\n\n', '']);
  });
  it('a user text holding /think: the marker and the first /think become blanks', () => {
    const { conversation, prompt } = send(emptyConversation(), 'say /think now', false);
    expect(prompt).toBe('\n\n/no_think\nsay /think now\n\n');
    expect(texts(conversation)[0]).toBe('\n\n \nsay   now\n\n');
    expect(displayed(userEntry('x', true))).toBe('\n\n \nx\n\n');
  });
  it('second message: the whole conversation, only the newest marker', () => {
    let s = send(emptyConversation(), 'A', false);
    let c = receive(s.conversation, s.generation, { msg: '<think>r</think>answer', status: 'Thinking' });
    c = receive(c, s.generation, { msg: '', status: 'Finished' });
    const second = send(c, 'B', true);
    expect(second.prompt).toBe('\n\n \nA\n\n<think>r</think>answer\n\n/think\nB\n\n');
  });
  it('each generation fills its own entry; Gemma "Ready" ends an answer', () => {
    const first = send(emptyConversation(), 'one', false);
    let c = receive(first.conversation, first.generation, { msg: 'Hel', status: 'Working' });
    c = receive(c, first.generation, { msg: '', status: 'Ready' });
    const second = send(c, 'two', false);
    c = receive(second.conversation, second.generation, { msg: 'B1', status: 'Working' });
    // a late piece of the first generation, after its end, goes nowhere
    c = receive(c, first.generation, { msg: 'lost', status: 'Working' });
    c = receive(c, second.generation, { msg: 'B2', status: 'Working' });
    expect(texts(c).filter((t) => !t.includes('\n'))).toEqual(['Hel', 'B1B2']);
  });
  it('two generations at once never interleave', () => {
    const a = send(emptyConversation(), 'a', false);
    const b = send(a.conversation, 'b', false);
    let c = b.conversation;
    for (const [g, m] of [[a.generation, 'a1'], [b.generation, 'b1'], [a.generation, 'a2'], [b.generation, 'b2']]) c = receive(c, g, { msg: m, status: 'Thinking' });
    expect(texts(c).filter((t) => /^[ab]\d/.test(t))).toEqual(['a1a2', 'b1b2']);
  });
  it('a deleted answer drops its later pieces', () => {
    const s = send(emptyConversation(), 'x', false);
    let c = receive(s.conversation, s.generation, { msg: 'part', status: 'Thinking' });
    c = removeEntry(c, s.generation.answerKey);
    c = receive(c, s.generation, { msg: 'more', status: 'Thinking' });
    expect(texts(c)).toEqual(['\n\n \nx\n\n']);
  });
  it('copy removes the think tags and the leading line feeds', () => {
    expect(copyText('\n\n<think>reason</think>reply')).toBe('reasonreply');
  });
  it('chat arguments', () => {
    const args = chatArgs(chatModels[1], 'P', true, 42);
    expect(args).toMatchObject({ prompt: 'P', sample_len: 10000, temperature: 0.8, cpu: false, seed: 42, repeat_penalty: 1.1, repeat_last_n: 64, model_type: 'Qwen3_0Q', tokenizer_repo: 'Qwen/Qwen3-8B' });
    expect(chatModels).toHaveLength(22);
    expect(chatModels[0].repo).toBe(chatModels[8].repo);
    expect(chatArgs(chatModels[0], 'P', true).seed).toBeLessThan(12319310);
  });
});

describe('chat markdown', () => {
  it('a known fence is highlighted in its own class', async () => {
    const html = await markdownToHtml('```cpp\nint main() { return 0; }\n```');
    expect(html).toContain('<code class="hljs language-cpp">');
    expect(html).toContain('hljs-keyword');
  });
  it('an alias finds its language', async () => {
    expect(languageFor('js')).toBe('javascript');
    expect(languageFor('C++')).toBe('cpp');
    expect(await markdownToHtml('```py\nx = 1\n```')).toContain('language-python');
  });
  it('an unknown or absent fence is escaped text', async () => {
    for (const fence of ['```nosuchlang', '```']) {
      const html = await markdownToHtml(`${fence}\n<script>alert(1)</script>\n\`\`\``);
      expect(html).toContain('<code class="hljs">&lt;script&gt;alert(1)&lt;/script&gt;');
    }
  });
  it('a single line break is a break (GFM)', async () => {
    expect(await markdownToHtml('a\nb')).toContain('a<br>b');
  });
  // markdown.js afresh, with a haskell grammar whose first fetch fails as a
  // stopped KIVO's does.
  async function withFlakyGrammar(run) {
    vi.resetModules();
    const real = await import('highlight.js/lib/languages/haskell');
    const state = { tries: 0 };
    vi.doMock('virtual:hljs-languages', () => ({
      aliases: { haskell: 'haskell' },
      loaders: {
        haskell: async () => {
          state.tries += 1;
          if (state.tries === 1) throw new TypeError('Failed to fetch dynamically imported module');
          return real;
        },
      },
    }));
    try {
      await run(await import('../../src/chat/markdown.js'), state);
    } finally {
      vi.doUnmock('virtual:hljs-languages');
      vi.resetModules();
    }
  }
  it('a grammar that could not be loaded is loaded by a later answer', () =>
    withFlakyGrammar(async (fresh, state) => {
      expect(await fresh.markdownToHtml('```haskell\nx = 1\n```')).toContain('<code class="hljs">');
      expect(await fresh.markdownToHtml('```haskell\nx = 1\n```')).toContain('language-haskell');
      expect(state.tries).toBe(2);
    }));
  it("the chat's render says whether a grammar is still missing", () =>
    withFlakyGrammar(async (fresh, state) => {
      const first = await fresh.chatHtml('see\n```haskell\nx = 1\n```');
      expect(first.complete).toBe(false);
      expect(first.html).toContain('see');
      expect(await fresh.chatHtml('```haskell\nx = 1\n```')).toMatchObject({ complete: true });
      expect(await fresh.chatHtml('no fence at all')).toMatchObject({ complete: true });
      expect(state.tries).toBe(2);
    }));
});

describe('an answer whose pieces did not all reach the page', () => {
  // The command streams "Hel", then pieces 1 and 2 go before the page reads
  // them, then "d" and the end; it answers `reply`.
  const storeWithLoss = (reply) => {
    const seen = {};
    const store = createChatStore({
      Chat: {
        chat: async (args, reader) => {
          reader.receive({ index: 0, message: { msg: 'Hel', status: 'Thinking' } });
          reader.lose(3);
          reader.receive({ index: 3, message: { msg: 'd', status: 'Thinking' } });
          seen.during = store.conversation().entries.find((e) => e.role === 'answer');
          reader.receive({ index: 4, message: { msg: '', status: 'Finished' } });
          return reply;
        },
      },
    });
    return { store, seen };
  };
  it.each([
    { family: 'Qwen (answers the whole reply)', reply: 'Hello world', text: 'Hello world', missing: 0 },
    { family: 'Gemma (answers "")', reply: '', text: 'Held', missing: 2 },
  ])('says text is missing while it streams; at the end: $family', async ({ reply, text, missing }) => {
    const { store, seen } = storeWithLoss(reply);
    store.setNewChat('hi');
    await store.handleChat();
    expect(seen.during).toMatchObject({ text: 'Held', missing: 2 });
    expect(missingText(2)).toMatch(/missing/);
    const answer = store.conversation().entries.find((e) => e.role === 'answer');
    expect(answer.text).toBe(text);
    expect(answer.missing ?? 0).toBe(missing);
  });
});


// The chat's status once the command answered is that of an ended answer,
// whatever the channel said last: its last messages may never come (lost
// across a relaunch) or come after the answer.
describe('the status once the command answered', () => {
  const storeAnswering = (streamed, outcome) => {
    const store = createChatStore({
      Chat: {
        chat: async (args, reader) => {
          streamed.forEach((message, index) => reader.receive({ index, message }));
          store.late = () => reader.receive({ index: streamed.length, message: { msg: ' late', status: 'Thinking' } });
          if (outcome.error) throw outcome.error;
          return outcome.reply;
        },
      },
    });
    return store;
  };
  it.each([
    ['the end never came', [{ msg: 'Hel', status: 'Thinking' }], { reply: 'Hello' }, 'Ready', false],
    ['the end came', [{ msg: 'Hello', status: 'Thinking' }, { msg: '', status: 'Ready' }], { reply: 'Hello' }, 'Ready', false],
    ['Gemma, the end never came', [{ msg: 'Hel', status: 'Working' }], { reply: '' }, 'Ready', false],
    ['an error whose message never came', [{ msg: '', status: 'Loading Model' }], { error: 'no model file' }, 'Error: no model file', true],
  ])('%s', async (_, streamed, outcome, status, failure) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = storeAnswering(streamed, outcome);
    store.setNewChat('hi');
    await store.handleChat();
    expect(store.ipcChannelStatus()).toBe(status);
    expect(store.statusIsFailure()).toBe(failure);
    expect(store.submitting()).toBe(false);
    // A piece that comes after the answer does not bring "Thinking" back.
    store.late();
    expect(store.ipcChannelStatus()).toBe(status);
    errors.mockRestore();
  });
});
