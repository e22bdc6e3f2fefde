// Answers, inside the browser pass, for commands the pass does not run for
// real: chat and the autoencoder round trip (both built, but they need real
// model weights), the window's updater and process companions (the pass must
// neither update nor restart the program), and the service account and
// network where no fake service runs.
// A stub answers 200 with JSON, or 400 with the error text. `events` lets a
// stub push channel messages onto the page's push path, merged with the
// program's own entries.
import { proofFor } from './pageProof.mjs';

export function createStubs(only) {
  const calls = [];
  const pending = []; // push-path entries waiting for the page
  const state = {
    me: undefined,
    password: undefined,
    users: [
      { id: 'u2', display_name: 'Bea', email: 'bea@example.com', credits: { available: 5 }, admin: false },
      { id: 'u1', display_name: 'Tester', email: 'tester@example.com', credits: { available: 12.5 }, admin: true },
      { id: 'u3', display_name: 'Cy', email: 'cy@example.com', credits: { available: 5 }, admin: false },
    ],
    workers: [
      { id: 'w1', name: 'Studio GPU', status: 'ACTIVE', kind: 'PEER', machine_id: 'machine-abcdef-123', memory: 23.5, peer_config: { serve_cloud: false }, created_at: new Date().toISOString() },
    ],
    farms: [
      { id: 'f1', name: 'Friends', worker_ids: ['w1'], user_ids: ['u1', 'u2'], farm_access: [{ user_id: 'u1', farm_id: 'f1', status: 'ACTIVE', admin: true }, { user_id: 'u2', farm_id: 'f1', status: 'ACTIVE', admin: false }] },
    ],
    networkRenders: {},
    update: undefined,
    chatScript: [],
    vae: undefined,
  };
  const fail = (text) => ({ status: 400, body: text });
  const ok = (value) => ({ status: 200, body: value ?? null });

  const handlers = {
    api_get_me: () => (state.me ? ok(state.me) : fail('not logged in')),
    api_login: ({ input }) => {
      if (input.password !== state.password) return fail('Invalid email or password');
      state.me = { ...state.users[1], email: input.email };
      return ok(null);
    },
    api_register: ({ input }) => {
      state.password = input.password;
      return ok({ id: 'u9', display_name: input.name, email: input.email });
    },
    api_logout: () => ((state.me = undefined), ok(null)),
    api_update_me: ({ input }) => ok({ ...state.me, art_cloud: input.art_cloud }),
    request_reset_password: () => ok(null),
    set_password: ({ input }) => ((state.password = input.new_password), ok(null)),
    get_all_users: () => ok(state.users),
    api_get_user_by_id: ({ id }) => {
      const u = state.users.find((x) => x.id === id);
      return u ? ok(u) : fail('User Not Found');
    },
    api_transfer_credit: ({ input }) => (input.email ? ok(null) : fail('no such account')),
    api_payment_methods: () => ok([]),
    my_workers: () => ok(state.workers),
    my_farms: () => ok(state.farms),
    worker_get_by_id: ({ id }) => {
      const w = state.workers.find((x) => x.id === id);
      return w ? ok(w) : fail('Worker Not Found');
    },
    worker_create: (args) => {
      const w = { id: `w${state.workers.length + 1}`, name: args.name, status: 'ACTIVE', kind: args.kind, machine_id: 'other-machine', memory: 0, farm_id: args.farmId };
      state.workers.push(w);
      return ok(w);
    },
    worker_update: ({ id, newWorker }) => {
      const w = state.workers.find((x) => x.id === id);
      Object.assign(w, newWorker);
      return ok(null);
    },
    worker_delete: ({ id }) => ((state.workers = state.workers.filter((w) => w.id !== id)), ok(null)),
    farm_get_by_id: ({ id }) => ok(state.farms.find((f) => f.id === id)),
    farm_create: ({ name }) => {
      const f = { id: `f${state.farms.length + 1}`, name, worker_ids: [], user_ids: ['u1'], farm_access: [{ user_id: 'u1', farm_id: 'x', status: 'ACTIVE', admin: true }] };
      state.farms.push(f);
      return ok(f);
    },
    farm_add_user: () => ok(null),
    farm_update_user_access: ({ update }) => {
      for (const f of state.farms) for (const a of f.farm_access) if (a.user_id === update.user_id && a.farm_id === update.farm_id) a.status = update.status;
      return ok(null);
    },
    farm_delete: ({ id }) => ((state.farms = state.farms.filter((f) => f.id !== id)), ok(null)),
    network_render_get_all_ids: () => ok(Object.keys(state.networkRenders)),
    network_render_get_by_id: ({ id }) => (state.networkRenders[id] ? ok(state.networkRenders[id]) : fail('Network Render Not Found')),
    network_render_update: ({ id, input }) => ((state.networkRenders[id].status = input.status), ok(null)),
    network_render_delete: ({ id }) => (delete state.networkRenders[id], ok(null)),
    network_render_create: () => fail('not logged in'),
    vae_encode_decode: () => (state.vae ? state.vae() : fail('vae round trip failed')),
    'plugin:updater|check': () => ok(state.update ?? null),
    'plugin:updater|download_and_install': ({ onEvent }) => {
      const id = Number(String(onEvent).split(':')[1]);
      const events = [{ event: 'Started', data: { contentLength: 100 } }, { event: 'Progress', data: { chunkLength: 40 } }, { event: 'Progress', data: { chunkLength: 60 } }, { event: 'Finished' }];
      events.forEach((message, index) => pending.push({ channel: id, index, message }));
      pending.push({ channel: id, index: events.length, end: true });
      return ok(null);
    },
    'plugin:process|restart': () => ok(null),
    chat: async ({ reader }) => {
      const id = Number(String(reader).split(':')[1]);
      state.chatScript.forEach((message, index) => pending.push({ channel: id, index, message }));
      pending.push({ channel: id, index: state.chatScript.length, end: true });
      await new Promise((r) => setTimeout(r, 800));
      // As the real command answers: a Qwen reply is its pieces, Gemma's "".
      const gemma = state.chatScript.some((m) => m.status === 'Working');
      return ok(gemma ? '' : state.chatScript.filter((m) => m.status === 'Thinking').map((m) => m.msg).join(''));
    },
  };

  /** Installs the stubs (only the named ones, when given) and the merging push path. */
  async function install(context) {
    await context.route('**/invoke/**', async (route) => {
      const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/invoke/'.length));
      const fn = (!only || only.includes(name)) && handlers[name];
      if (!fn) return route.fallback();
      const body = route.request().postData();
      const args = body ? JSON.parse(body) : {};
      calls.push({ name, args });
      const { status, body: out } = await fn(args);
      await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(out) });
    });
    // The page long-polls the program; here it polls it briefly and often, so
    // stubbed channel messages arrive without waiting for the program.
    await context.route('**/events?*', async (route) => {
      const url = new URL(route.request().url());
      const after = url.searchParams.get('after');
      const wait = Number(url.searchParams.get('wait_ms') ?? 0);
      const end = Date.now() + Math.min(wait, 300);
      while (!pending.length && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
      if (pending.length) {
        const events = pending.splice(0);
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ next: after, missed: 0, events }) });
      }
      url.searchParams.set('wait_ms', '0');
      try {
        // The page's proof covers the address it asked for: the changed
        // address gets one of its own, made with the secret the page keeps.
        const headers = { ...route.request().headers() };
        const secret = await route.request().frame().evaluate(() => sessionStorage.getItem('kivo-session') ?? '');
        headers['x-kivo-auth'] = proofFor(secret, 'GET', url.pathname + url.search, url.origin);
        const response = await route.fetch({ url: url.toString(), headers });
        await route.fulfill({ response });
      } catch {
        // the page is closing
      }
    });
  }
  return { calls, state, install, pending };
}
