// The page's calls to KIVO and their answers as a pass sees them, whichever
// way they went: as plain requests, or over the tab's socket (one binary
// message each way: "<id>\n<method>\n<target>\n<proof>\n<type>\n<body>" and
// "<id>\n<status>\n<type>\n<body>").

const text = (payload) => (typeof payload === 'string' ? payload : Buffer.from(payload).toString('utf8'));
const pathOf = (target) => decodeURIComponent(new URL(target, 'http://page').pathname);

/**
 * Watches `page`: on('request', fn) gets {path, method, body, via},
 * on('answer', fn) gets {path, status, body, via}; each returns a function
 * that stops it. waitForAnswer(test, timeoutMs) resolves with the first
 * answer from now on that `test` accepts.
 */
export function bridgeTraffic(page) {
  const handlers = { request: new Set(), answer: new Set() };
  const emit = (kind, entry) => {
    for (const handler of [...handlers[kind]]) handler(entry);
  };
  page.on('request', (r) => emit('request', { path: pathOf(r.url()), method: r.method(), body: r.postData() ?? '', via: 'http' }));
  page.on('response', (r) => emit('answer', { path: pathOf(r.url()), status: r.status(), body: '', via: 'http' }));
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/socket')) return;
    const targets = new Map();
    ws.on('framesent', (frame) => {
      const [id, method, target, , , ...rest] = text(frame.payload).split('\n');
      if (!target) return;
      const path = pathOf(target);
      targets.set(id, path);
      emit('request', { path, method, body: rest.join('\n'), via: 'socket' });
    });
    ws.on('framereceived', (frame) => {
      const [id, status, , ...rest] = text(frame.payload).split('\n');
      const path = targets.get(id);
      if (path === undefined) return;
      targets.delete(id);
      emit('answer', { path, status: Number(status), body: rest.join('\n'), via: 'socket' });
    });
  });
  const on = (kind, handler) => {
    handlers[kind].add(handler);
    return () => handlers[kind].delete(handler);
  };
  const waitForAnswer = (test, timeoutMs) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`no such answer within ${timeoutMs} ms`));
      }, timeoutMs);
      const off = on('answer', (answer) => {
        if (!test(answer)) return;
        clearTimeout(timer);
        off();
        resolve(answer);
      });
    });
  return { on, waitForAnswer };
}

/**
 * For passes that watch or script the page's requests as plain requests
 * (routes, request events): the page gets no WebSocket and goes on with
 * plain requests, as it does wherever a socket cannot be had.
 */
export function withoutPageSocket(context) {
  return context.addInitScript(() => {
    Object.defineProperty(window, 'WebSocket', { value: undefined, configurable: true, writable: true });
  });
}
