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

describe('a channel whose messages KIVO could not keep for this page', () => {
  it('is told which went, goes on with the rest in order, and reports how many', async () => {
    const { Channel: FreshChannel, setFetch: freshFetch, setSessionSecret: freshSecret, invoke: freshInvoke } =
      await freshBridge();
    globalThis.window = globalThis;
    freshSecret('6'.repeat(64));
    let channelId;
    let polls = 0;
    const json = (value) => new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } });
    const message = (index) => ({ seq: 10 + index, channel: channelId, index, message: { msg: `m${index}` } });
    freshFetch(async (url) => {
      if (String(url).startsWith('/invoke/')) return json('m0m1m2m3m4m5');
      polls += 1;
      if (polls === 1) return json({ next: 5, missed: 0, lost: [], events: [] });
      // Messages 1 and 2 went while the page did not read; 3 came out of order.
      if (polls === 2)
        return json({ next: 14, missed: 0, lost: [{ channel: channelId, before: 3 }, { channel: 424242, before: 9 }], events: [message(0), message(3)] });
      if (polls === 3) return json({ next: 17, missed: 0, lost: [], events: [message(4), message(5), { seq: 17, channel: channelId, index: 6, end: true }] });
      return new Promise(() => {}); // park the loop
    });
    const got = [];
    const losses = [];
    const channel = new FreshChannel((m) => got.push(m.msg), (count) => losses.push(count));
    channelId = channel.id;
    await freshInvoke('chat', { args: {}, reader: channel });
    for (let i = 0; i < 100 && !channel.closed; i++) await new Promise((r) => setTimeout(r, 5));
    expect(got).toEqual(['m0', 'm3', 'm4', 'm5']);
    expect(losses).toEqual([2]);
    expect(channel.lost).toBe(2);
    expect(channel.closed).toBe(true);
  });

  it('skips only what it does not hold, and ends when the end went too', async () => {
    const { Channel: FreshChannel } = await freshBridge();
    const got = [];
    const losses = [];
    const channel = new FreshChannel((m) => got.push(m), (count) => losses.push(count));
    channel.receive({ index: 0, message: 'a' });
    channel.receive({ index: 2, message: 'c' });
    channel.receive({ index: 4, end: true });
    channel.lose(1); // nothing it lacks
    expect(losses).toEqual([]);
    channel.lose(4);
    expect(got).toEqual(['a', 'c']);
    expect(losses).toEqual([2]);
    expect(channel.closed).toBe(true);
  });
});

async function freshBridge() {
  const { vi } = await import('vitest');
  vi.resetModules();
  return import('../../src/api/bridge.js');
}
