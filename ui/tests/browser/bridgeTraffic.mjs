// The page's calls to KIVO and their answers as a pass sees them, whichever
// way they went: as plain requests, or over the tab's socket (one binary
// message each way: "<id>\n<method>\n<target>\n<proof>\n<type>\n<body>" and
// "<id>\n<status>\n<type>\n<body>").

const text = (payload) => (typeof payload === 'string' ? payload : Buffer.from(payload).toString('utf8'));
const pathOf = (target) => decodeURIComponent(new URL(target, 'http://page').pathname);

/**
 * Watches `page`: on('request', fn) gets {path, method, body, via},
 * on('answer', fn) gets {path, status, body, via, request, text}, where
 * `request` is what the page sent and text() resolves with the whole body
 * (a plain request's answer has `body` '' until read); each returns a
 * function that stops it. waitForAnswer(test, timeoutMs) resolves with the
 * first answer from now on that `test` accepts.
 */
export function bridgeTraffic(page) {
  const handlers = { request: new Set(), answer: new Set() };
  const emit = (kind, entry) => {
    for (const handler of [...handlers[kind]]) handler(entry);
  };
  const plainRequest = (r) => ({ path: pathOf(r.url()), method: r.method(), body: r.postData() ?? '', via: 'http' });
  page.on('request', (r) => emit('request', plainRequest(r)));
  page.on('response', (r) =>
    emit('answer', { path: pathOf(r.url()), status: r.status(), body: '', via: 'http', request: plainRequest(r.request()), text: () => r.text() }),
  );
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/socket')) return;
    const targets = new Map();
    ws.on('framesent', (frame) => {
      const [id, method, target, , , ...rest] = text(frame.payload).split('\n');
      if (!target) return;
      const path = pathOf(target);
      const request = { path, method, body: rest.join('\n'), via: 'socket' };
      targets.set(id, request);
      emit('request', request);
    });
    ws.on('framereceived', (frame) => {
      const [id, status, , ...rest] = text(frame.payload).split('\n');
      const request = targets.get(id);
      if (request === undefined) return;
      targets.delete(id);
      const body = rest.join('\n');
      emit('answer', { path: request.path, status: Number(status), body, via: 'socket', request, text: () => Promise.resolve(body) });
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

// The page's request in a socket message: {id, method, path, body}.
function socketRequest(message) {
  const [id, method, target, , , ...rest] = text(message).split('\n');
  return { id, method, path: target ? pathOf(target) : '', body: rest.join('\n') };
}

/**
 * For passes that script the page's socket: every socket `target` (a page
 * or a context; before the page opens one) opens to KIVO goes through the
 * pass, which can then refuse new ones (`refusing`), cut the open ones as a
 * vanished program would (`cut()`), and hold the page's requests that
 * `test({method, path, body})` accepts until `release()` (what it returns)
 * sends them on; held ones of a socket that ended are dropped, the page
 * sends them again. Resolves with that control.
 */
export async function scriptPageSockets(target) {
  const links = new Set();
  const holds = new Set();
  const control = {
    refusing: false,
    opened: 0,
    get open() {
      return links.size;
    },
    // Resolves once the page saw its sockets end.
    cut() {
      return Promise.all([...links].map((link) => link.close()));
    },
    hold(test) {
      const hold = { test, held: [] };
      holds.add(hold);
      return () => {
        holds.delete(hold);
        for (const { link, message } of hold.held) if (links.has(link)) link.server.send(message);
      };
    },
  };
  await target.routeWebSocket(
    (url) => url.pathname === '/socket',
    async (ws) => {
      if (control.refusing) return ws.close();
      const server = ws.connectToServer();
      const link = {
        server,
        async close() {
          if (!links.delete(link)) return;
          await Promise.all([ws.close(), server.close()]);
        },
      };
      links.add(link);
      control.opened += 1;
      ws.onMessage((message) => {
        const request = socketRequest(message);
        const hold = [...holds].find((h) => h.test(request));
        if (hold) hold.held.push({ link, message });
        else server.send(message);
      });
      ws.onClose(() => link.close());
      server.onClose(() => link.close());
    },
  );
  return control;
}
