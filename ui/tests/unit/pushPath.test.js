// The push path as a page sees it: the cursor is learnt before a command
// that carries a channel is sent, and channel messages and named events
// are dispatched from the long-poll answers.
import { describe, it, expect } from 'vitest';
import { Channel, invoke, listen, setFetch, setSessionSecret } from '../../src/api/bridge.js';

describe('push path', () => {
  it('learns the cursor first, then delivers channel messages in order and events', async () => {
    globalThis.window = globalThis;
    setSessionSecret('5'.repeat(64));
    const requests = [];
    let channelId;
    let eventsServed = 0;
    const json = (value) => new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } });
    setFetch(async (url) => {
      requests.push(String(url));
      if (String(url).startsWith('/invoke/')) return json('the whole reply');
      eventsServed += 1;
      if (eventsServed === 1) return json({ next: 5, missed: 0, events: [] });
      if (eventsServed === 2)
        return json({
          next: 9,
          missed: 0,
          events: [
            { seq: 6, channel: channelId, index: 1, message: { msg: 'b', status: 'Thinking' } },
            { seq: 7, event: 'deep-link://new-url', payload: ['kivo://model/a/b'] },
            { seq: 8, channel: channelId + 1, index: 0, message: { msg: 'other page' } },
            { seq: 9, channel: channelId, index: 0, message: { msg: 'a', status: 'Thinking' } },
          ],
        });
      if (eventsServed === 3) return json({ next: 10, missed: 0, events: [{ seq: 10, channel: channelId, index: 2, end: true }] });
      return new Promise(() => {}); // park the loop
    });

    const events = [];
    await listen('deep-link://new-url', (e) => events.push(e));
    const got = [];
    const channel = new Channel((m) => got.push(m.msg));
    channelId = channel.id;
    expect(await invoke('chat', { args: {}, reader: channel })).toBe('the whole reply');

    const firstInvoke = requests.findIndex((u) => u.startsWith('/invoke/'));
    expect(requests[0]).toBe('/events?after=18446744073709551615&wait_ms=0');
    expect(firstInvoke).toBeGreaterThan(0);

    for (let i = 0; i < 50 && !channel.closed; i++) await new Promise((r) => setTimeout(r, 5));
    expect(got).toEqual(['a', 'b']);
    expect(channel.closed).toBe(true);
    expect(events).toEqual([{ event: 'deep-link://new-url', payload: ['kivo://model/a/b'] }]);
    expect(requests).toContain('/events?after=5&wait_ms=25000');
    expect(requests).toContain('/events?after=9&wait_ms=25000');
  });
});
