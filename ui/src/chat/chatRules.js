// The conversation as plain data: user entries with their marker, the
// prompt sent, and where each generation's streamed pieces go. Every
// generation owns its answer entry (made when it is sent), so two answers
// never mix and a deleted entry takes its later pieces with it.

export function userEntry(text, deepThink) {
  return `\n\n${deepThink ? '/think' : '/no_think'}\n${text}\n\n`;
}

/** An entry as shown and kept: the first markers replaced by a blank. */
export function displayed(entry) {
  return entry.replace('/no_think', ' ').replace('/think', ' ');
}

/** What "copy" puts on the clipboard. */
export function copyText(text) {
  return text.replace('<think>', '').replace('</think>', '').replace(/^\n+/, '');
}

export function emptyConversation() {
  return { entries: [], nextKey: 1 };
}

/**
 * The conversation emptied. Keys go on counting: a generation still under
 * way (or still being sent) names its own entries only, never a later
 * message's.
 */
export function clearedConversation(conversation) {
  return { entries: [], nextKey: conversation.nextKey };
}

/**
 * Sends `text`: answers the new conversation, the prompt (the kept entries
 * and the new one with its marker, joined) and the generation, which names
 * its answer entry.
 */
export function send(conversation, text, deepThink) {
  const entry = userEntry(text, deepThink);
  const prompt = conversation.entries.map((e) => e.text).join('') + entry;
  const userKey = conversation.nextKey;
  const answerKey = userKey + 1;
  const entries = [
    ...conversation.entries,
    { key: userKey, role: 'user', text: displayed(entry) },
    { key: answerKey, role: 'answer', text: '' },
  ];
  return { conversation: { entries, nextKey: answerKey + 1 }, prompt, generation: { userKey, answerKey, ended: false } };
}

/**
 * A generation whose command failed before any answer piece came: the
 * conversation without its two entries (the message goes back to the
 * input), its later pieces going nowhere. Null once a piece arrived: the
 * message was read, the answer so far stays.
 */
export function takeBack(conversation, generation) {
  const answer = conversation.entries.find((e) => e.key === generation.answerKey);
  if (answer && answer.text !== '') return null;
  generation.ended = true;
  const mine = new Set([generation.userKey, generation.answerKey]);
  return { ...conversation, entries: conversation.entries.filter((e) => !mine.has(e.key)) };
}

/** One channel message of a generation. */
export function receive(conversation, generation, message) {
  const status = message?.status;
  const msg = message?.msg ?? '';
  let next = conversation;
  if (!generation.ended && msg !== '') {
    const at = conversation.entries.findIndex((e) => e.key === generation.answerKey);
    if (at >= 0) {
      const entries = conversation.entries.slice();
      entries[at] = { ...entries[at], text: entries[at].text + msg };
      next = { ...conversation, entries };
    }
  }
  // Qwen ends an answer with "Finished", Gemma with "Ready": either closes it.
  if (status === 'Finished' || status === 'Ready') generation.ended = true;
  return next;
}

// Changes a generation's answer entry, when it is still there.
function withAnswer(conversation, generation, change) {
  const at = conversation.entries.findIndex((e) => e.key === generation.answerKey);
  if (at < 0) return conversation;
  const entries = conversation.entries.slice();
  entries[at] = change(entries[at]);
  return { ...conversation, entries };
}

/** Pieces of a generation's answer that never reached the page: the answer says so. */
export function piecesMissing(conversation, generation, count) {
  if (generation.whole) return conversation;
  return withAnswer(conversation, generation, (e) => ({ ...e, missing: (e.missing ?? 0) + count }));
}

/**
 * The command's own answer: the whole reply (the Qwen families answer it;
 * Gemma answers ""), shown in place of the pieces, which may have come only
 * in part. Later pieces go nowhere.
 */
export function replied(conversation, generation, reply) {
  if (typeof reply !== 'string' || reply === '') return conversation;
  generation.ended = true;
  generation.whole = true;
  return withAnswer(conversation, generation, (e) => ({ ...e, text: reply, missing: 0 }));
}

/** What an answer says of its missing pieces. */
export function missingText(count) {
  const what = count === 1 ? 'One piece' : `${count} pieces`;
  return `Text is missing here: ${what} of this answer did not reach this page while it was not reading.`;
}

export function removeEntry(conversation, key) {
  return { ...conversation, entries: conversation.entries.filter((e) => e.key !== key) };
}

export const SYSTEM_PROMPT = `You are a helpful assistant. Carry out the user's requests and answer them fully.
The user may be working with KIVO, an image generator, and may ask you for an image-generation prompt.
When asked for one, expand the user's concepts in a meaningful way (lighting, scenery, mood) while keeping the prompt short.`;

export function chatArgs(preset, prompt, gpu, seed = Math.floor(Math.random() * 12319310)) {
  return {
    model: null,
    prompt,
    sample_len: 10000,
    tokenizer: null,
    temperature: 0.8,
    top_p: null,
    top_k: null,
    seed,
    tracing: false,
    split_prompt: false,
    cpu: !gpu,
    repeat_penalty: 1.1,
    repeat_last_n: 64,
    repo: preset.repo,
    filename: preset.filename,
    tokenizer_repo: preset.tokenizer,
    model_type: preset.model,
    system: SYSTEM_PROMPT,
  };
}
