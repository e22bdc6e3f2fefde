// A chat message sent while KIVO does not answer: it goes back to the input
// to be sent again and the chat says why; once KIVO answers, the reason
// goes. A message KIVO read (an answer piece came) or turned down with its
// own error stays in the conversation. Runs the store over the real bridge
// with a fetch that fails as a stopped program's does.
import { describe, it, expect, vi, afterEach } from 'vitest';
import { takeBack, send, receive, emptyConversation, clearedConversation } from '../../src/chat/chatRules.js';
import * as bridge from '../../src/api/bridge.js';
import { createChatStore, RESTART_TOO_LONG_TEXT } from '../../src/chat/chatStore.js';

const SECRET = '5'.repeat(64);
const ok = () => new Response('null', { status: 200, headers: { 'Content-Type': 'application/json' } });

async function storeOverBridge() {
  bridge.setSessionSecret(SECRET);
  let away = false;
  bridge.setFetch(async () => {
    if (away) throw new TypeError('Failed to fetch');
    return ok();
  });
  await bridge.invoke('system_info'); // each case starts with KIVO answering
  away = true;
  // `during(reader, store)` runs while the command is on its way.
  let during = () => {};
  const api = {
    Chat: {
      chat: async (args, reader) => {
        await during(reader, store);
        return bridge.invoke('chat', { args, reader });
      },
    },
  };
  const store = createChatStore(api);
  return {
    store,
    setAway: (value) => (away = value),
    setDuring: (fn) => (during = fn),
  };
}

const shown = (store) => store.conversation().entries.map((e) => [e.role, e.text]);

afterEach(() => vi.restoreAllMocks());

describe('a chat message sent while KIVO does not answer', () => {
  it('goes back to the input; the chat says why; the sentence goes once KIVO answers', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { store, setAway } = await storeOverBridge();
    store.setNewChat('draw me a fox');
    await store.handleChat();
    expect(store.newChat()).toBe('draw me a fox');
    expect(shown(store)).toEqual([]);
    expect(store.ipcChannelStatus()).toBe(bridge.UNREACHABLE_TEXT);
    expect(store.statusIsFailure()).toBe(true);
    expect(store.submitting()).toBe(false);
    expect(errors).not.toHaveBeenCalled();

    setAway(false);
    await bridge.invoke('system_info');
    expect(store.ipcChannelStatus()).toBeUndefined();
    // Sent again: it is in the conversation and the input is free.
    await store.handleChat();
    expect(store.newChat()).toBe('');
    expect(shown(store)[0]).toEqual(['user', '\n\n \ndraw me a fox\n\n']);
  });

  it.each([
    {
      what: 'text typed meanwhile stays after the message',
      during: (reader, store) => store.setNewChat('and a hen'),
      input: 'draw me a fox\nand a hen',
      entries: [],
    },
    {
      what: 'an answer begun stays with its message; the input stays free',
      during: (reader) => reader.onmessage({ msg: 'A fox', status: 'Thinking' }),
      input: '',
      entries: [
        ['user', '\n\n \ndraw me a fox\n\n'],
        ['answer', 'A fox'],
      ],
    },
    {
      what: 'a status without words takes nothing back',
      during: (reader) => reader.onmessage({ msg: '', status: 'Loading model' }),
      input: 'draw me a fox',
      entries: [],
    },
  ])('$what', async ({ during, input, entries }) => {
    const { store, setDuring } = await storeOverBridge();
    setDuring(during);
    store.setNewChat('draw me a fox');
    await store.handleChat();
    expect(store.newChat()).toBe(input);
    expect(shown(store)).toEqual(entries);
    expect(store.ipcChannelStatus()).toBe(bridge.UNREACHABLE_TEXT);
  });

  it('the earlier conversation stays as it was', async () => {
    const { store, setAway, setDuring } = await storeOverBridge();
    setAway(false);
    setDuring((reader) => reader.onmessage({ msg: 'Hello', status: 'Finished' }));
    store.setNewChat('hi');
    await store.handleChat();
    const before = shown(store);
    setAway(true);
    setDuring(() => {});
    store.setNewChat('and now?');
    await store.handleChat();
    expect(shown(store)).toEqual(before);
    expect(store.newChat()).toBe('and now?');
  });

  it("the chat's own error keeps the message in the conversation", async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = createChatStore({
      Chat: {
        chat: async (args, reader) => {
          reader.onmessage({ msg: '', status: 'Error: no model file' });
          throw 'no model file';
        },
      },
    });
    store.setNewChat('hello');
    await store.handleChat();
    expect(store.newChat()).toBe('');
    expect(shown(store)[0]).toEqual(['user', '\n\n \nhello\n\n']);
    expect(store.ipcChannelStatus()).toBe('Error: no model file');
    expect(store.statusIsFailure()).toBe(true);
    expect(errors).toHaveBeenCalled();
  });
});

describe('taking a message back', () => {
  it('removes only its own two entries and ends its generation', () => {
    const first = send(emptyConversation(), 'one', false);
    const done = receive(first.conversation, first.generation, { msg: 'reply', status: 'Finished' });
    const second = send(done, 'two', false);
    const back = takeBack(second.conversation, second.generation);
    expect(back.entries).toEqual(done.entries);
    expect(second.generation.ended).toBe(true);
    // a late piece of it goes nowhere
    expect(receive(back, second.generation, { msg: 'late', status: 'Thinking' })).toBe(back);
  });
  it('is refused once a piece of the answer came', () => {
    const s = send(emptyConversation(), 'one', false);
    const c = receive(s.conversation, s.generation, { msg: 'r', status: 'Thinking' });
    expect(takeBack(c, s.generation)).toBeNull();
    expect(s.generation.ended).toBe(false);
  });
});

describe('a message KIVO did not take while it restarted', () => {
  it('goes back to the input once the page gives up waiting, and the chat says why', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.setSessionSecret(SECRET);
    let sent = 0;
    bridge.setFetch(async () => {
      sent += 1;
      return new Response(JSON.stringify('KIVO is restarting'), { status: 503, headers: { 'Content-Type': 'application/json' } });
    });
    // Two minutes pass between the tries.
    let now = Date.now();
    vi.spyOn(Date, 'now').mockImplementation(() => (now += 45000));
    const store = createChatStore({ Chat: { chat: (args, reader) => bridge.invoke('chat', { args, reader }) } });
    store.setNewChat('draw me a fox');
    await store.handleChat();
    expect(sent).toBeGreaterThan(1);
    expect(store.newChat()).toBe('draw me a fox');
    expect(shown(store)).toEqual([]);
    expect(store.ipcChannelStatus()).toBe(RESTART_TOO_LONG_TEXT);
    expect(store.statusIsFailure()).toBe(true);
    expect(store.submitting()).toBe(false);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('a message still on its way when the conversation is cleared', () => {
  it('never takes back the next message or its answer', async () => {
    let failFirst;
    const firstFails = new Promise((r) => (failFirst = r));
    let calls = 0;
    const store = createChatStore({
      Chat: {
        chat: async (args, reader) => {
          calls += 1;
          if (calls === 1) {
            await firstFails;
            throw bridge.UNREACHABLE_TEXT;
          }
          reader.onmessage({ msg: 'A hen.', status: 'Thinking' });
          return 'A hen.';
        },
      },
    });
    store.setNewChat('draw me a fox');
    const first = store.handleChat();
    store.clearChat();
    store.setNewChat('draw me a hen');
    await store.handleChat();
    failFirst();
    await first;
    expect(shown(store)).toEqual([
      ['user', '\n\n \ndraw me a hen\n\n'],
      ['answer', 'A hen.'],
    ]);
    expect(store.newChat()).toBe('draw me a fox');
    expect(store.submitting()).toBe(false);
  });

  it('keys go on counting after a clear', () => {
    const first = send(emptyConversation(), 'one', false);
    const cleared = clearedConversation(first.conversation);
    expect(cleared.entries).toEqual([]);
    const second = send(cleared, 'two', false);
    expect([second.generation.userKey, second.generation.answerKey]).toEqual([3, 4]);
    expect(takeBack(second.conversation, first.generation).entries).toEqual(second.conversation.entries);
  });
});

