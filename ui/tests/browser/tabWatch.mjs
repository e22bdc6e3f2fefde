// What the browser passes of the page's socket watch in a tab: its sockets,
// the commands it sent over them and when each was answered, the bridge
// requests it sent as plain requests, the files it is loading, and what came
// back 403.

export async function interfaceShown(page, timeout = 30000) {
  await page.waitForSelector('[data-testid="generate-form"]', { timeout });
  await page.waitForFunction(() => document.querySelector('[data-testid="version"]')?.textContent, null, { timeout });
  return true;
}

const text = (payload) => (Buffer.isBuffer(payload) ? payload.toString('latin1') : String(payload));

// tab.commands: {target, sentAt, answeredAt, status, stoppedAt} of each
// request sent over one of the tab's sockets ("<id>\n<method>\n<target>\n..."
// out, "<id>\n<status>\n..." back; ids count per socket; "<id>\nSTOP\n" out
// stops one).
export function watchTab(page) {
  const tab = { page, sockets: [], framesSent: 0, commands: [], plain: [], refused: [], filesLoading: 0 };
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/socket')) return;
    tab.sockets.push(ws.url());
    const waiting = new Map();
    ws.on('framesent', (frame) => {
      tab.framesSent += 1;
      const [id, method, target] = text(frame.payload).split('\n', 3);
      if (method === 'STOP') {
        const stopped = waiting.get(id);
        if (stopped) stopped.stoppedAt = Date.now();
        return;
      }
      const command = { target, sentAt: Date.now(), answeredAt: null, status: null, stoppedAt: null };
      waiting.set(id, command);
      tab.commands.push(command);
    });
    ws.on('framereceived', (frame) => {
      const answer = text(frame.payload);
      const [id, status] = answer.split('\n', 2);
      if (status === '403') tab.refused.push(answer.slice(0, 200));
      const command = waiting.get(id);
      if (!command) return;
      waiting.delete(id);
      command.answeredAt = Date.now();
      command.status = Number(status);
    });
  });
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/invoke/') || path === '/events' || path === '/session') tab.plain.push(path);
    if (path === '/asset') tab.filesLoading += 1;
  });
  // The browser's few connections to the program are shared by its tabs:
  // files still loading may hold them.
  const loaded = (r) => new URL(r.url()).pathname === '/asset' && (tab.filesLoading -= 1);
  page.on('requestfinished', loaded);
  page.on('requestfailed', loaded);
  page.on('response', (r) => {
    if (r.status() === 403 && !r.url().includes('/picture-socket')) tab.refused.push(`${r.status()} ${r.url()}`);
  });
  return tab;
}

// fetch(url) from the tab: how long it took and its status.
export const timedFetch = (page, url) =>
  page.evaluate(async (u) => {
    const began = performance.now();
    const r = await fetch(u, { cache: 'no-store' });
    await r.arrayBuffer();
    return { ms: performance.now() - began, status: r.status };
  }, url);

// Milliseconds from a click on Settings until its screen is drawn, timed in
// the page: on a busy machine the harness's own steps around a click (each a
// round trip through the browser) take seconds the page does not. Then away
// from it, so that the next time draws it anew. `shoot(page)` runs while it
// shows.
export async function settingsShown(page, shoot) {
  const ms = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const shown = () => document.querySelector('[data-testid="settings-location"]');
        const button = document.querySelector('button[title="Settings"]');
        if (!button) return reject(new Error('no Settings button'));
        const began = performance.now();
        const timer = setTimeout(() => reject(new Error('Settings did not show within 30 s')), 30000);
        const look = () => {
          if (!shown()) return;
          watch.disconnect();
          clearTimeout(timer);
          requestAnimationFrame(() => resolve(performance.now() - began));
        };
        const watch = new MutationObserver(look);
        watch.observe(document.body, { childList: true, subtree: true });
        button.click();
        look();
      }),
  );
  if (shoot) await shoot(page);
  await page.click('button[title="Network Rendering"]');
  await page.waitForSelector('[data-testid="settings-location"]', { state: 'detached', timeout: 30000 });
  return Math.round(ms);
}
