// A stand-in for the program's bridge in browser tests: answers /session,
// /events, /asset and /invoke/<name> for the commands the first screens use,
// and records every command call.

const appDir = '/home/kivo/KIVO/';

function svgImage(label, hue) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,55%)"/><stop offset="1" stop-color="hsl(${(hue + 80) % 360},70%,25%)"/></linearGradient></defs>
<rect width="1024" height="1024" fill="url(#g)"/><circle cx="512" cy="440" r="220" fill="rgba(255,255,255,0.25)"/>
<text x="512" y="900" font-size="56" text-anchor="middle" fill="#fff" font-family="sans-serif">${label}</text></svg>`;
}

export function createFakeBackend(options = {}) {
  const calls = [];
  const settings = {
    render_location: 'Local',
    serve_render_worker: false,
    num_previews: 0,
    auto_download_images: true,
    // A fake with a user is logged in: the settings hold an account key.
    rerorez_settings: { username: '', password: '', api_key: options.user ? 'key-fake' : '' },
    status: 'READY',
    serve_nr_comfy: false,
    comfy_url: 'http://127.0.0.1:8188',
  };
  const queue = [];
  const renders = [`${appDir}renders/2025-01-05_10_00_00_a cat.png`, `${appDir}renders/2025-01-04_09_00_00_a dog.png`];
  const folders = {
    [appDir.slice(0, -1)]: { dirs: [`${appDir}renders`, `${appDir}loras`], files: [`${appDir}source.png`] },
    [`${appDir}renders`]: { dirs: [`${appDir}renders/portraits`], files: renders },
    [`${appDir}renders/portraits`]: { dirs: [], files: [`${appDir}renders/portraits/p1.png`] },
    [`${appDir}loras`]: { dirs: [], files: [`${appDir}loras/my-style.safetensors`] },
  };
  const failNext = new Map();
  const assetPaths = [];

  const commands = {
    get_kivo_settings: () => settings,
    update_kivo_settings: ({ newSettings }) => (Object.assign(settings, newSettings), null),
    system_info: () => ({
      machine_id: 'test',
      kivo_version: '0.11.16',
      gpu: { name: 'CPU', memory_info: { free: 0, total: 0, used: 0 } },
      picture_workers: 'user, mount, pid, network and IPC namespaces, a system-call filter, no new privileges, data and file-size limits',
      picture_protection: 'Full: each picture is read in a sealed-off process that sees none of your files and can change nothing.',
    }),
    api_get_me: () => (options.user ? options.user : Promise.reject('not logged in')),
    app_dir: () => appDir,
    list_loras_dir: () => folders[`${appDir}loras`].files,
    list_render_dir: () => renders,
    list_dir: ({ path }) => folders[path.replace(/\/$/, '')]?.files ?? [],
    list_directories: ({ path }) => folders[path.replace(/\/$/, '')]?.dirs ?? [],
    list_render_directories: () => folders[`${appDir}renders`].dirs,
    get_image_metadata: ({ input }) => (input.endsWith('source.png') ? { width: 1216, height: 832 } : { width: 1024, height: 1024 }),
    png_load_metadata: () => Promise.reject('no metadata'),
    generate: ({ render }) => {
      const id = String(queue.length + 1);
      queue.push({ ...render, id });
      return `${appDir}renders/out-${id}.png`;
    },
    get_queue: () => queue,
    'plugin:os|platform': () => 'linux',
    ...(options.commands ?? {}),
  };

  async function answer(name, args) {
    calls.push({ name, args });
    if (failNext.has(name)) {
      const text = failNext.get(name);
      failNext.delete(name);
      return { status: 400, body: JSON.stringify(text) };
    }
    const fn = commands[name];
    if (!fn) return { status: 404, body: JSON.stringify(`Command ${name} not found`) };
    try {
      const value = await fn(args ?? {});
      return { status: 200, body: JSON.stringify(value ?? null) };
    } catch (e) {
      return { status: 400, body: JSON.stringify(String(e)) };
    }
  }

  /**
   * Installs the routes on a Playwright page or context. With `only`, just
   * those commands are answered here and everything else reaches the real
   * program.
   */
  async function install(target, only) {
    if (only) {
      await target.route('**/invoke/**', async (route) => {
        const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/invoke/'.length));
        if (!only.includes(name)) return route.fallback();
        const body = route.request().postData();
        const { status, body: out } = await answer(name, body ? JSON.parse(body) : {});
        await route.fulfill({ status, contentType: 'application/json', body: out });
      });
      return;
    }
    // Every page of the target holds a session, as if opened from KIVO's address.
    await target.addInitScript(() => {
      if (!sessionStorage.getItem('kivo-session')) sessionStorage.setItem('kivo-session', 'f'.repeat(64));
    });
    await target.route('**/session', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ window: false, platform: 'linux', launch: 'fake', asset_key: 'e'.repeat(64) }) }),
    );
    let seq = 0;
    await target.route('**/events?*', async (route) => {
      const wait = Number(new URL(route.request().url()).searchParams.get('wait_ms') ?? 0);
      if (wait > 0) await new Promise((r) => setTimeout(r, Math.min(wait, 1500)));
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ next: seq, missed: 0, events: [] }) });
    });
    await target.route('**/asset?*', (route) => {
      const path = new URL(route.request().url()).searchParams.get('path') ?? '';
      assetPaths.push(path);
      const name = path.slice(path.lastIndexOf('/') + 1);
      const hue = [...name].reduce((h, c) => (h + c.charCodeAt(0) * 7) % 360, 0);
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: svgImage(name, hue) });
    });
    await target.route('**/invoke/**', async (route) => {
      const url = new URL(route.request().url());
      const name = decodeURIComponent(url.pathname.slice('/invoke/'.length));
      const body = route.request().postData();
      const { status, body: out } = await answer(name, body ? JSON.parse(body) : {});
      await route.fulfill({ status, contentType: 'application/json', body: out });
    });
  }

  const addLora = (name) => folders[`${appDir}loras`].files.push(`${appDir}loras/${name}`);
  return { calls, queue, settings, install, failNext, appDir, assetPaths, addLora };
}
