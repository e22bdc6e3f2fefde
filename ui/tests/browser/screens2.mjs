// Browser pass over the second half of the interface against the real
// program (againstKivo.mjs --pass screens2.mjs --hub-online --hub-seed
// hubSeed.json): renders browser and projects, image tools on fixture PNGs,
// the resize dialog, queue cards, the model manager and repository view on
// the fake hub (download with a moving bar), settings, a video in the
// renders, the Tech Lab, account, credits and the render network; and, with
// stubbed answers for commands the pass does not run for real (stubs.mjs:
// chat and the autoencoder round trip need real weights, the updater and
// restart must not act), chat, the round trip and the updater. Screenshots
// go to KIVO_UI_OUT.
import { withoutPageSocket } from './bridgeTraffic.mjs';
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';
import { createStubs } from './stubs.mjs';
import { pageInvoke } from './pageProof.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
mkdirSync(outDir, { recursive: true });
let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ': ' + detail}`);
}
async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  let value;
  while (!(value = await fn().catch(() => undefined)) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  return value;
}
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
const shot = async (page, name) => {
  await settled(page).catch(() => {});
  await page.screenshot({ path: join(outDir, `${name}.png`) });
};
async function pick(page, scope, text) {
  const box = typeof scope === 'string' ? page.locator(`[data-testid="${scope}"]`) : scope;
  await box.locator('.solid-select-control').click();
  await box.locator('.solid-select-option').getByText(text, { exact: true }).first().click();
}
const invoke = (page, name, args = {}) =>
  pageInvoke(page, name, args).then((r) =>
    r.status === 200 ? JSON.parse(r.text) : Promise.reject(new Error(`${name}: ${r.status} ${r.text}`)),
  );

// A plain RGB PNG of the given size.
function png(width, height, hue = 0) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([(hue + x) % 256, (x * 3) % 256, 120], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const renders = join(appDir, 'renders');
mkdirSync(renders, { recursive: true });
const fileA = join(renders, 'render-a.png');
const fileB = join(renders, 'render-b.png');
const fileC = join(renders, 'render-c.png');
const clip = join(renders, 'clip.mp4');
execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=160x120:rate=10', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', clip]);
const touch = (path, data, ageSeconds) => {
  writeFileSync(path, data);
  const t = new Date(Date.now() - ageSeconds * 1000);
  execFileSync('touch', ['-d', t.toISOString(), path]);
};
touch(fileC, png(512, 512, 30), 40);
touch(fileB, png(640, 480, 60), 30);
touch(fileA, png(1024, 768, 90), 20);
execFileSync('touch', ['-d', new Date(Date.now() - 10000).toISOString(), clip]);

// Built into the program by now: files, queue, hub, settings, account,
// network. Still answered here: chat (it needs a real model), the
// autoencoder round trip (it reads a full-size autoencoder from the hub file
// of the large SD3.5 model, which the fake hub's text seeds cannot hold, and
// sends the 1024x768 render through it on the CPU: gigabytes and tens of
// seconds; app/commands/tests runs the real command through the bridge), and
// the window's updater and restart (the pass must neither update nor restart
// kivo).
const stubs = createStubs(['chat', 'vae_encode_decode', 'plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
const serviceUrl = process.env.KIVO_UI_SERVICE_URL;
const seed = (what, body) =>
  fetch(`${serviceUrl}/__fake/${what}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
const password = 'pw-Never-In-The-Console-7';
const tester = await seed('users', { email: 'tester@example.test', password, display_name: 'Tester', admin: true, available: 12.5 });
await seed('users', { email: 'bea@example.test', password: 'pw-bea', display_name: 'Bea', available: 5 });
await seed('users', { email: 'cy@example.test', password: 'pw-cy', display_name: 'Cy', available: 5 });
const profile = mkdtempSync(join(tmpdir(), 'kivo-ui-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1500, height: 950 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
});
// This pass scripts and watches the page's requests as plain requests: the
// page goes without its socket here (bridgeTraffic.mjs).
await withoutPageSocket(context);
await stubs.install(context);
const page = context.pages()[0] ?? (await context.newPage());
const consoleText = [];
const pageErrors = [];
page.on('console', (m) => consoleText.push(m.text()));
page.on('pageerror', (e) => pageErrors.push(String(e)));
page.on('dialog', (d) => d.accept());
const requests = [];
const began = Date.now();
page.on('request', (r) => {
  if (!r.url().includes('/invoke/')) return;
  const entry = { name: decodeURIComponent(new URL(r.url()).pathname.slice(8)), body: r.postData(), at: Date.now() - began };
  requests.push(entry);
  r.response().then((res) => (entry.answered = { status: res?.status(), at: Date.now() - began }), () => {});
});
// The bridge calls of the last seconds, for a failure's report.
const recentCalls = () =>
  requests
    .slice(-40)
    .map((r) => `${r.at} ${r.name} -> ${r.answered ? `${r.answered.status} at ${r.answered.at}` : 'unanswered'}`)
    .join('\n');
const sent = (name) => requests.filter((r) => r.name === name).map((r) => JSON.parse(r.body || '{}'));
const slot = (name) => page.locator(`[data-testid="pane-${name}"]`).getAttribute('data-path').catch(() => null);
const size = async () => `${await page.inputValue('[data-testid="width"]')}x${await page.inputValue('[data-testid="height"]')}`;
const card = (path) => page.locator(`[data-testid="render-file"][data-path="${path}"]`);
const nav = async (title) => page.locator(`button[title="${title}"]`).click();
// The error banner is emptied 20 s after a text is set, whatever it shows
// then: a later text may stay only a moment, less than a slow machine's
// look takes. So every text it shows is recorded, and a check looks for its
// text among those shown since a mark taken before the action.
const recordBanner = () =>
  page.evaluate(() => {
    window.__banner = [];
    const record = () => {
      const text = document.querySelector('[data-testid="error-banner"]')?.textContent ?? '';
      if (window.__banner[window.__banner.length - 1] !== text) window.__banner.push(text);
    };
    record();
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const bannerMark = () => page.evaluate(() => window.__banner.length);
const bannerTexts = (mark) => page.evaluate((from) => window.__banner.slice(from), mark);
const bannerShows = (mark, test) => until(async () => (await bannerTexts(mark)).some(test));

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');
  await recordBanner();

  // ---- renders browser and projects -------------------------------------
  const listed = await until(async () => (await page.locator('[data-testid="render-file"]').count()) === 4 || undefined);
  const order = await page.locator('[data-testid="render-file"]').evaluateAll((els) => els.map((e) => e.dataset.path.split('/').pop()));
  check('renders listed newest first', listed && order.join(',') === 'clip.mp4,render-a.png,render-b.png,render-c.png', order.join(','));
  await page.click('[data-testid="project-new"]');
  await page.fill('[data-testid="project-name"]', 'portraits');
  await page.press('[data-testid="project-name"]', 'Tab');
  await page.click('[data-testid="project-create"]');
  check('a new project folder is made', await until(async () => existsSync(join(renders, 'portraits'))));
  await card(fileB).locator('[data-testid="file-actions"]').click();
  await until(async () => {
    await card(fileB).locator('[data-testid="file-move"] .solid-select-control').click();
    return (await card(fileB).locator('.solid-select-option').getByText('portraits', { exact: true }).count()) > 0;
  }, 8000);
  await card(fileB).locator('.solid-select-option').getByText('portraits', { exact: true }).click();
  check('Move to puts the file into the project', await until(async () => existsSync(join(renders, 'portraits', 'render-b.png'))));
  check('the moved file leaves the list', await until(async () => (await card(fileB).count()) === 0));
  await card(fileC).locator('[data-testid="file-actions"]').click();
  await card(fileC).locator('[data-testid="file-delete"]').click();
  check('delete removes the file and its card', await until(async () => !existsSync(fileC) && (await card(fileC).count()) === 0));
  await pick(page, 'project-select', 'portraits');
  check('the project shows its file', await until(async () => (await card(join(renders, 'portraits', 'render-b.png')).count()) === 1));
  await shot(page, '30-project');
  await pick(page, 'project-select', '..');
  check('".." returns to the renders folder', await until(async () => (await card(fileA).count()) === 1));
  for (let i = 0; i < 3; i++) await pick(page, 'project-select', '..');
  await until(async () => (await page.locator(`[data-testid="render-file"][data-path="${join(appDir, 'source.png')}"]`).count()) === 1);
  const folders = sent('list_dir').concat(sent('list_directories')).map((a) => a.path);
  check('".." stops at the app folder', folders.length > 0 && folders.every((p) => p && p.startsWith(appDir)), folders.filter((p) => !p?.startsWith(appDir)).join(','));
  await pick(page, 'project-select', '/');
  await until(async () => (await card(fileA).count()) === 1);

  // ---- load, Src and the image tools ------------------------------------
  await card(fileA).locator('[data-testid="file-load"]').click();
  check('Load makes the file the RENDER slot', (await until(() => slot('render'))) === fileA);
  check('the loaded card is selected', await until(async () => (await card(fileA).getAttribute('data-selected')) === 'true'));
  const fx = async (pane, name) => {
    const p = page.locator(`[data-testid="pane-${pane}"]`);
    // The menu of the previous effect closes once that effect is done.
    await until(async () => (await page.locator('[data-testid="fx-menu"]').count()) === 0);
    await p.locator('[data-testid="fx"]').click();
    await p.locator('[data-testid="fx-menu"] button', { hasText: name }).first().click();
  };
  await fx('render', 'Invert Image RGB');
  const inverted = await until(async () => ((await slot('source1')) ?? '').endsWith('render-a-invert.png') && (await slot('source1')));
  check('an effect on RENDER lands in SOURCE 1 and empties RENDER', inverted && (await page.locator('[data-testid="pane-render"]').count()) === 0, String(await slot('source1')));
  check('the effect output keeps the size', (await until(async () => (await size()) === '1024x768')) === true || (await size()) === '1024x768', await size());
  await fx('source1', 'Rotate Image 90');
  const rotated = await until(async () => ((await slot('source1')) ?? '').endsWith('-rotate.png') && (await size()) === '768x1024');
  check('Rotate on SOURCE 1 replaces it and swaps the size', rotated, `${await slot('source1')} ${await size()}`);
  for (const [name, word] of [['Add Noise', 'noise'], ['Luma Map', 'luma'], ['Find Edges', 'edge'], ['Gaussian Blur', 'blur']]) {
    const before = await slot('source1');
    await fx('source1', name);
    const out = await until(async () => ((await slot('source1')) !== before ? slot('source1') : undefined));
    check(`${name} writes the ${word} file into SOURCE 1 at 768x1024`, out?.includes(`-${word}.png`) && out.includes('/temp/') && (await size()) === '768x1024', `${out} ${await size()}`);
  }
  await shot(page, '31-effects');

  // SOURCE 2 through the form's second picker, then an effect on it
  await page.locator('button[title="Second image source"]').click();
  await page.locator('button[title="Choose image source 2"]').click();
  await page.waitForSelector('[data-testid="file-picker"]');
  await page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'source.png' }).click();
  check('SOURCE 2 picked', (await until(() => slot('source2'))) === join(appDir, 'source.png'));
  const s1 = await slot('source1');
  await fx('source2', 'Rotate Image 90');
  const s2 = await until(async () => ((await slot('source2')) ?? '').endsWith('source-rotate.png') && (await size()) === '832x1216' && (await slot('source2')));
  check('Rotate on SOURCE 2 replaces SOURCE 2 only and sets 832x1216', s2 && (await slot('source1')) === s1, `${await slot('source2')} ${await size()}`);

  // resize dialog on SOURCE 2 (832x1216)
  await until(async () => (await page.locator('[data-testid="fx-menu"]').count()) === 0);
  await page.locator('[data-testid="pane-source2"] [data-testid="fx"]').click();
  await page.locator('[data-testid="pane-source2"] [data-testid="fx-menu"] button', { hasText: 'Resize Image' }).click();
  await page.waitForSelector('[data-testid="resize-dialog"]');
  await until(async () => (await page.textContent('[data-testid="resize-current"]')).startsWith('832 x 1216'));
  await page.fill('[data-testid="resize-width"]', '416');
  check('the lock keeps the ratio (416 → 608)', (await page.inputValue('[data-testid="resize-height"]')) === '608');
  const marks = await page.locator('[data-testid="resize-w-marks"] [data-mark]').evaluateAll((els) => els.map((e) => e.dataset.mark));
  check('416: check for %16, box for %64', marks.join(',') === 'check,box', marks.join(','));
  await shot(page, '32-resize-dialog');
  await page.click('[data-testid="resize-go"]');
  const resized = await until(async () => ((await slot('source1')) ?? '').endsWith('source-rotate-_416x608.png') && (await page.locator('[data-testid="resize-dialog"]').count()) === 0);
  check('the resized file becomes SOURCE 1 at 416x608', resized && (await size()) === '416x608', `${await slot('source1')} ${await size()}`);

  // ---- Tech Lab ---------------------------------------------------------
  await card(fileA).locator('[data-testid="file-load"]').click();
  await until(async () => (await slot('render')) === fileA);
  await nav('Tech Lab');
  await page.waitForSelector('[data-testid="lab-source"]');
  const labSource = await page.textContent('[data-testid="lab-source"]');
  check('the Tech Lab takes the render as SOURCE', labSource.includes('render-a.png'), labSource);
  const roundTrip = await bannerMark();
  await page.click('[data-testid="vae-roundtrip"]');
  check('a failed round trip goes to the banner, not OUTPUT', (await bannerShows(roundTrip, (t) => t.includes('vae round trip failed'))) && (await page.locator('[data-testid="lab-output"]').count()) === 0);
  stubs.state.vae = () => ({ status: 200, body: fileA });
  await page.click('[data-testid="vae-roundtrip"]');
  check('a round trip shows OUTPUT', await until(async () => (await page.locator('[data-testid="lab-output"]').count()) === 1));
  await shot(page, '33-tech-lab');
  await page.locator('[data-testid="error-banner"] button').click().catch(() => {});
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  check('back on Generate the render is SOURCE 1', (await until(() => slot('source1'))) === fileA);

  // ---- video in the renders browser -------------------------------------
  const video = card(clip).locator('video');
  check('the MP4 is shown in a video player', (await video.count()) === 1);
  const played = await video.evaluate(async (v) => {
    v.muted = true;
    if (v.readyState < 1) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }));
    v.currentTime = 1.5;
    await new Promise((r) => v.addEventListener('seeked', r, { once: true }));
    const at = v.currentTime;
    await v.play();
    await new Promise((r) => setTimeout(r, 600));
    return { duration: v.duration, at, later: v.currentTime, error: v.error?.code ?? 0 };
  });
  check('the video plays and seeks (byte ranges)', played.error === 0 && played.duration > 2.5 && Math.abs(played.at - 1.5) < 0.2 && played.later > played.at, JSON.stringify(played));
  await shot(page, '34-video');

  // ---- queue cards ------------------------------------------------------
  const record = (id, status, extra = {}) => ({ id, status, pos: `queued ${id}`, img2imgstrength: 0.5, width: 64, height: 64, steps: 4, pipeline: 'SDXL', reponame: 'kivo-test/not-there', created: new Date().toISOString(), ...extra });
  await invoke(page, 'update_render', { render: record('900', 'PAUSED') });
  const qcard = (id) => page.locator(`[data-testid="queue-card"][data-id="${id}"]`);
  check('a paused render shows its card', await until(async () => (await qcard('900').getAttribute('data-status')) === 'PAUSED'));
  await shot(page, '35-queue-paused');
  await qcard('900').locator('[data-testid="card-resume"]').click();
  const resumed = await until(async () => ((await invoke(page, 'get_render', { id: '900' })).status !== 'PAUSED' ? true : undefined));
  const upd = sent('update_render').find((a) => a.render?.id === '900' && a.render.status === 'ACTIVE');
  check('resume sends ACTIVE built from a fresh read', resumed && upd && upd.render.pos === 'queued 900');
  const ended = await until(async () => ['ERROR', 'FINISHED', 'CANCELED'].includes((await invoke(page, 'get_render', { id: '900' })).status) || undefined, 60000);
  check('the resumed render was taken by the queue runner', ended);
  await until(async () => (await qcard('900').getAttribute('data-status')) === 'ERROR', 5000);
  await shot(page, '36-queue-error');
  await qcard('900').locator('[data-testid="card-delete"]').click();
  check('delete hides the card and removes the render', await until(async () => (await qcard('900').count()) === 0 && (await invoke(page, 'get_render', { id: '900' }).then(() => false, () => true))));
  // ---- model manager against the fake hub -------------------------------
  const manager = await bannerMark();
  await page.getByRole('button', { name: 'MODEL BROWSER' }).click();
  await page.waitForSelector('[data-testid="model-manager"]');
  check('no stored token shows "No Token"', await bannerShows(manager, (t) => t.includes('No Token')));
  await page.fill('[data-testid="model-search"]', 'tiny');
  await page.press('[data-testid="model-search"]', 'Enter');
  await page.click('[data-testid="tab-SEARCH"]');
  check('the search lists the hub answer', await until(async () => (await page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-schnell"]').count()) === 1));
  const search = sent('hf_list_models').map((a) => a.params).find((p) => p.search === 'tiny');
  check('search keys: search, sort downloads, direction -1, others null', search && search.sort === 'downloads' && search.direction === '-1' && search.author === null && search.limit === null, JSON.stringify(search));
  await page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-schnell"]').click();
  await page.waitForSelector('[data-testid="hub-file"][data-file="flux1-schnell-q8_0.gguf"]', { timeout: 15000 });
  check('the detected pipeline box', await until(async () => (await page.textContent('[data-testid="detected-pipeline"]')).includes('FLUX_SCHNELL')));
  check('"Repository Size" only on the open card', await until(async () => (await page.locator('[data-testid="repo-size"]').count()) === 1));
  const row = page.locator('[data-testid="hub-file"][data-file="flux1-schnell-q8_0.gguf"]');
  // Every value the bar takes: events pushed in one batch change it several
  // times before the observer runs, so each change's old value is kept too.
  await row.locator('[data-testid="hub-file-bar"]').evaluate((bar) => {
    window.__bar = [];
    new MutationObserver((changes) => {
      for (const change of changes.slice(1)) window.__bar.push(Number(change.oldValue));
      window.__bar.push(Number(bar.dataset.progress));
    }).observe(bar, { attributes: true, attributeFilter: ['data-progress'], attributeOldValue: true });
  });
  await row.locator('[data-testid="hub-file-download"]').click();
  await until(async () => (await page.evaluate(() => window.__bar.some((v) => v > 0 && v < 100))) || undefined, 60000);
  await shot(page, '38-download-moving');
  const done = await until(async () => (await row.locator('[data-testid="hub-file-delete"]').count()) === 1, 120000);
  const bar = await page.evaluate(() => window.__bar);
  check('the download bar moves and fills', done && bar.some((v) => v > 0 && v < 100) && bar[bar.length - 1] === 100, bar.join(','));
  await shot(page, '39-downloaded');
  await row.locator('[data-testid="hub-file-delete"]').click();
  check('delete brings the download button back', await until(async () => (await row.locator('[data-testid="hub-file-download"]').count()) === 1, 10000));
  await page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-lora"]').click();
  const lora = page.locator('[data-testid="hub-file"][data-file="style-lora.safetensors"] button', { hasText: 'Use Lora' });
  await lora.waitFor({ timeout: 15000 });
  await lora.click();
  check('Use Lora makes it active', await until(async () => (await page.locator('[data-testid="hub-file"][data-file="style-lora.safetensors"]').textContent()).includes('Lora Active')));
  await page.click('[data-testid="tab-LOCAL"]');
  const local = page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-schnell"]');
  check('the cache lists the downloaded repository', await until(async () => (await local.count()) === 1, 8000));
  await page.click('[data-testid="hf-settings-toggle"]');
  await page.click('[data-testid="hf-token-edit"]');
  await page.fill('[data-testid="hf-token-input"]', 'hf_secret_for_this_test');
  await page.press('[data-testid="hf-token-input"]', 'Tab');
  await page.click('[data-testid="hf-token-save"]');
  await until(async () => (await page.locator('[data-testid="hf-settings"]').count()) === 0);
  await page.click('[data-testid="hf-settings-toggle"]');
  const tokenState = await until(async () => (await page.textContent('[data-testid="hf-token-state"]')) || undefined);
  check('the stored-token line shows, never the token', tokenState && !tokenState.includes('hf_secret_for_this_test'), tokenState);
  await page.click('[data-testid="hf-settings-toggle"]');
  // the draft box follows its own render
  await page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-schnell"]').click();
  await page.waitForSelector('[data-testid="draft-box"]');
  check('the draft box is ready', (await page.textContent('[data-testid="draft-status"]')) === 'DRAFT');
  await page.fill('[data-testid="draft-prompt"]', 'a tiny test');
  await page.click('[data-testid="draft-submit"]');
  check('the draft box follows the render it sent', await until(async () => (await page.textContent('[data-testid="draft-file"]').catch(() => '')).includes('/renders/')));
  await shot(page, '40-model-page');
  await page.click('[data-testid="load-finetune"]');
  check('Load Finetune sets the FLUX schnell values and opens Generate', await until(async () => (await page.inputValue('[data-testid="steps"]')) === '5' && (await page.textContent('[data-testid="panel-title"]')) === 'Generate'));
  await page.getByRole('button', { name: 'MODEL BROWSER' }).click();
  await page.click('[data-testid="tab-LOCAL"]');
  // The card leaves with the first cache listing the page reads after the
  // deletion (it lists again every 5 s): that listing is waited for, not a
  // time that a slow machine overruns.
  const schnellCard = page.locator('[data-testid="repo-card"][data-repo="kivo-test/tiny-schnell"]');
  const deletion = page.waitForResponse((r) => r.url().includes('/invoke/delete_directory'), { timeout: 120000 });
  await schnellCard.locator('[data-testid="repo-delete"]').click();
  const deleted = await deletion;
  const listing = await page.waitForRequest((r) => r.url().includes('/invoke/list_huggingface_cache'), { timeout: 120000 });
  const relisted = await listing.response();
  const gone = await until(async () => (await schnellCard.count()) === 0);
  check('a cached repository can be deleted', deleted.ok() && relisted?.ok() && gone, `${deleted.status()} ${await deleted.text()} / ${relisted?.status()} ${await relisted?.text()}`);
  await page.locator('[data-testid="error-banner"] button').click().catch(() => {});

  // ---- settings, updater and account ------------------------------------
  stubs.state.update = { rid: 7, currentVersion: '0.11.16', version: '0.12.0', date: '2026-12-01', body: 'faster', rawJson: {} };
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  const settingsOpened = await bannerMark();
  await nav('Settings');
  await page.waitForSelector('[data-testid="settings-screen"]');
  check('an update is announced', await bannerShows(settingsOpened, (t) => t.includes('found update 0.12.0 from 2026-12-01 with notes faster')));
  check('nothing installs before the press', sent('plugin:updater|download_and_install').length === 0);
  const installing = await bannerMark();
  await page.click('[data-testid="update-install"]');
  check(
    'install shows its progress and relaunches',
    await until(async () => (await bannerTexts(installing)).some((t) => t.includes('update installed')) && stubs.calls.some((c) => c.name === 'plugin:process|restart')),
    `${JSON.stringify(await bannerTexts(installing).catch(() => []))} / ${stubs.calls.map((c) => c.name).filter((n) => n.startsWith('plugin')).join(',')}`,
  );
  check('the progress bar is full', (await page.locator('[data-testid="update-progress"] [data-fraction]').getAttribute('data-fraction')) === '1');
  await shot(page, '41-settings-update');
  stubs.state.update = undefined;
  await pick(page, 'settings-location', 'Network');
  check('render location stored', await until(async () => (await invoke(page, 'get_kivo_settings')).render_location === 'Network'));
  const worker = (await invoke(page, 'get_kivo_settings')).serve_render_worker;
  await page.click('#serverRenderWorker');
  check('network rendering switch stored', await until(async () => (await invoke(page, 'get_kivo_settings')).serve_render_worker === !worker));
  const auto = (await invoke(page, 'get_kivo_settings')).auto_download_images === true;
  await page.click('#autoDownloadImages');
  check('auto download switch stored', await until(async () => ((await invoke(page, 'get_kivo_settings')).auto_download_images === true) === !auto));
  await page.click('[data-testid="reset-venv"]');
  check('Reinstall Python Env calls reset_venv', await until(async () => sent('reset_venv').length === 1));
  const machine = (await invoke(page, 'system_info')).machine_id;
  check('the machine row shows the whole id', (await page.textContent('[data-testid="machine-row"]')).includes(machine));
  await pick(page, 'settings-location', 'Local');
  // register, agreement, login (the fake account service)
  await page.click('[data-testid="to-register"]');
  await page.fill('[data-testid="reg-email"]', 'New.User@Example.test');
  await page.fill('[data-testid="reg-password"]', password);
  await page.fill('[data-testid="reg-confirm"]', password + 'x');
  await page.fill('[data-testid="reg-name"]', 'New User');
  await page.press('[data-testid="reg-name"]', 'Tab');
  const registering = await bannerMark();
  await page.click('[data-testid="register"]');
  check('different passwords are refused', (await bannerShows(registering, (t) => t === 'Passwords must match')) && sent('api_register').length === 0);
  await page.fill('[data-testid="reg-confirm"]', password);
  await page.press('[data-testid="reg-confirm"]', 'Tab');
  await page.click('[data-testid="register"]');
  await page.waitForSelector('[data-testid="agreement"]');
  await shot(page, '42-agreement');
  await page.click('[data-testid="agree"]');
  await until(async () => sent('api_login').length === 1);
  check('register and the log-in after it send the same lower-cased e-mail, with this machine', sent('api_register')[0]?.input.email === 'new.user@example.test' && sent('api_login')[0]?.input.email === 'new.user@example.test' && sent('api_register')[0]?.input.machine_id === machine, JSON.stringify([sent('api_register')[0], sent('api_login')[0]?.input.email]));
  check('the new account is logged in after "Agree" and its card shows', await until(async () => (await page.textContent('[data-testid="account-card"]')).includes('New User'), 8000));
  await shot(page, '43-account');
  await page.click('[data-testid="logout"]');
  await page.waitForSelector('[data-testid="login-form"]');
  await page.fill('[data-testid="login-email"]', 'tester@example.test');
  await page.fill('[data-testid="login-password"]', 'wrong');
  await page.press('[data-testid="login-password"]', 'Tab');
  await page.click('[data-testid="login"]');
  check('a refused login shows in the form', await until(async () => (await page.textContent('[data-testid="login-error"]')).length > 0));
  await page.fill('[data-testid="login-password"]', password);
  await page.press('[data-testid="login-password"]', 'Tab');
  await page.click('[data-testid="login"]');
  check('login with the right password', await until(async () => (await page.textContent('[data-testid="account-card"]')).includes('Tester'), 8000));

  // ---- admin -------------------------------------------------------------
  await until(async () => (await page.locator('button[title="Users"]').count()) === 1, 8000);
  await nav('Users');
  await page.waitForSelector('[data-testid="admin-user"]');
  const names = await page.locator('[data-testid="admin-user"]').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
  check('admin list by balance, stable', names.slice(0, 3).join(',') === 'Tester,Bea,Cy', names.join(','));
  check('admin total', (await page.textContent('[data-testid="admin-total"]')).trim() === 'Users Total Credit $22.5', await page.textContent('[data-testid="admin-total"]'));
  await shot(page, '44-admin');

  // network cards (renders of the account on the fake service)
  await seed('network_renders', { id: 'nr1', status: 'RENDERING', user_id: tester.id, render: record('e1', 'RENDERING', { step: 3, steps: 10, created: undefined }) });
  await seed('network_renders', { id: 'nr2', status: 'PAUSED', user_id: tester.id, render: record('e2', 'PAUSED', { created: undefined }) });
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  check(
    'the account\'s network renders get cards',
    await until(async () => (await qcard('nr1').count()) === 1 && (await qcard('nr2').count()) === 1, 10000),
    JSON.stringify([
      await invoke(page, 'network_render_get_all_ids', { limit: 100 }).catch((e) => String(e)),
      await invoke(page, 'network_render_get_by_id', { id: 'nr1' }).catch((e) => String(e)),
    ]),
  );
  check('a rendering network card offers no pause, cancel or delete', (await qcard('nr1').locator('[data-testid^="card-"][data-testid$="e"]').count()) === 0 && (await qcard('nr1').locator('[data-testid="card-cancel"],[data-testid="card-pause"],[data-testid="card-delete"]').count()) === 0);
  check('its step text and bar', (await qcard('nr1').textContent()).includes('3 / 10 Steps') && (await qcard('nr1').locator('[data-testid="card-progress"]').count()) === 1);
  await qcard('nr2').locator('[data-testid="card-resume"]').click();
  check('resuming a network card updates only the service status', await until(async () => sent('network_render_update').some((a) => a.id === 'nr2' && JSON.stringify(a.input) === '{"status":"ACTIVE"}')));
  await page.click('[data-testid="queue-filters"]');
  await page.click('[data-testid="filter-PAUSED"]');
  const lastIds = await until(async () => {
    const all = sent('network_render_get_all_ids');
    const last = all[all.length - 1];
    return last && !last.searches.includes('PAUSED') ? last : undefined;
  });
  check('the status filter changes the network request', lastIds && lastIds.searches.length === lastIds.searchFields.length && lastIds.limit === 100 && lastIds.sortField === 'created_at', JSON.stringify(lastIds));
  await shot(page, '37-queue-filters');


  // ---- network screen and clusters --------------------------------------
  await seed('workers', { id: 'w-studio', user_id: tester.id, name: 'Studio GPU', status: 'ACTIVE', kind: 'PEER', machine_id: 'machine-abcdef-123', memory: 23.5, peer_config: { serve_cloud: false } });
  await nav('Network Rendering');
  await page.waitForSelector('[data-testid="network-screen"]');
  check('credits shown', await until(async () => (await page.textContent('[data-testid="credits-available"]')).includes('$12.5')));
  await page.click('[data-testid="add-credits"]');
  check('without a publishable key card payments are not configured', (await page.locator('[data-testid="payments-off"]').count()) === 1);
  await page.click('[data-testid="add-credits"]');
  await page.click('[data-testid="transfer-toggle"]');
  await page.fill('[data-testid="transfer-amount"]', '2.5');
  await page.fill('[data-testid="transfer-email"]', 'bea@example.test');
  await page.press('[data-testid="transfer-email"]', 'Tab');
  await page.click('[data-testid="transfer-send"]');
  check('a transfer moves the credits', await until(async () => (await page.textContent('[data-testid="credits-available"]')).includes('$10'), 12000), await page.textContent('[data-testid="credits-available"]'));
  check('the worker of the account is listed', await until(async () => (await page.locator('[data-testid="worker-card"][data-id="w-studio"]').textContent()).includes('Studio GPU'), 8000));
  await page.click('[data-testid="worker-local"]');
  await page.click('[data-testid="worker-create"]');
  const peer = await until(async () => sent('worker_create')[0]);
  check('a local worker is asked for without a cloud request', peer && peer.kind === 'PEER' && !('cloudConfig' in peer) && peer.name === 'NVIDIA GeForce RTX 4090', JSON.stringify(peer));
  // The relaunch that follows the registration has a banner of its own beside it.
  check('the registration of this machine is announced', await until(async () => (await page.locator('[data-testid="message-banner"]', { hasText: 'This machine is registered as worker "NVIDIA GeForce RTX 4090"' }).count()) === 1, 8000));
  await shot(page, '44-local-worker');
  await page.click('[data-testid="cluster-new"]');
  await page.fill('[data-testid="cluster-name"]', 'Friends');
  await page.press('[data-testid="cluster-name"]', 'Tab');
  await page.click('[data-testid="cluster-create"]');
  const cluster = page.locator('[data-testid="cluster-card"]', { hasText: 'Friends' });
  check('a new cluster gets its card', await until(async () => (await cluster.count()) === 1, 10000));
  await cluster.locator('[data-testid="cluster-gear"]').click();
  check('the creator is its administrator', await until(async () => (await cluster.locator('[data-testid="cluster-member"]').count()) === 1 && (await cluster.locator('[data-testid="cluster-delete"]').count()) === 1, 8000));
  await cluster.locator('[data-testid="cluster-add-user"]').click();
  await cluster.locator('[data-testid="cluster-user-email"]').fill('bea@example.test');
  await cluster.locator('[data-testid="cluster-user-email"]').press('Tab');
  await cluster.locator('[data-testid="cluster-user-add"]').click();
  const bea = cluster.locator('[data-testid="cluster-member"]', { hasText: 'Bea' });
  check('an invited user joins the cluster', await until(async () => (await bea.count()) === 1, 10000));
  await until(async () => (await bea.locator('button', { hasText: /Disable|Activate/ }).count()) === 1, 8000);
  const before = await bea.locator('h6').textContent();
  await bea.locator('button', { hasText: /Disable|Activate/ }).click();
  check('member access switched', await until(async () => (await bea.locator('h6').textContent()) !== before, 10000), before);
  await cluster.locator('[data-testid="cluster-add-gpu"]').click();
  await pick(page, cluster, 'Studio GPU');
  // (The fake service lists a farm's workers only from their creation; the
  // worker's own record shows the farm.)
  check('a worker put into the cluster names it', await until(async () => (await page.textContent('[data-testid="worker-card"][data-id="w-studio"] [data-testid="worker-farm"]')) === 'Friends', 10000));
  await shot(page, '45-network');
  await seed('workers', { id: 'w-here', user_id: tester.id, name: 'This machine', status: 'INACTIVE', kind: 'PEER', machine_id: machine });
  check('"Setup Local GPU" hides once this machine is a worker', await until(async () => (await page.locator('[data-testid="worker-local"]').count()) === 0, 10000));
  await cluster.locator('[data-testid="cluster-delete"]').click();
  check('Delete Cluster removes its card', await until(async () => (await cluster.count()) === 0, 10000));

  // ---- chat --------------------------------------------------------------
  await page.getByRole('button', { name: 'KIVO TEXT' }).click();
  await page.waitForSelector('[data-testid="chat-screen"]');
  stubs.state.chatScript = [
    { msg: '', status: 'Loading Model' },
    { msg: 'Hello **world**', status: 'Working' },
    { msg: '\n```cpp\nint main() { return 0; }\n```\n', status: 'Working' },
    { msg: '', status: 'Ready' },
    { msg: '', status: 'Ready' },
  ];
  await page.fill('[data-testid="chat-input"]', 'first question');
  await page.click('[data-testid="chat-send"]');
  check('the streamed answer renders as Markdown with highlighted C++', await until(async () => (await page.locator('[data-testid="chat-section"][data-role="answer"] strong').count()) === 1 && (await page.locator('[data-testid="chat-section"] code.language-cpp .hljs-keyword').count()) > 0));
  check('the status shows Ready', await until(async () => (await page.textContent('[data-testid="chat-status"]')) === 'Ready'));
  const prompt1 = sent('chat')[0]?.args?.prompt;
  check('the prompt carries the marker', prompt1 === '\n\n/no_think\nfirst question\n\n', JSON.stringify(prompt1));
  stubs.state.chatScript = [
    { msg: 'x <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>', status: 'Working' },
    { msg: ' [bad](javascript:window.__pwned=3) [good](https://example.com) <iframe src="https://example.com"></iframe><style>body{display:none}</style>', status: 'Working' },
    { msg: '', status: 'Ready' },
    { msg: '', status: 'Ready' },
  ];
  await until(async () => (await page.locator('[data-testid="chat-send"]').count()) === 1);
  await page.fill('[data-testid="chat-input"]', 'second');
  await page.click('[data-testid="chat-send"]');
  await until(async () => (await page.locator('[data-testid="chat-section"]').count()) === 4);
  await until(async () => (await page.locator('[data-testid="chat-section"] a', { hasText: 'good' }).count()) === 1);
  const hostile = await page.evaluate(() => {
    const root = document.querySelector('[data-testid="chat-conversation"]');
    const good = [...root.querySelectorAll('a')].find((a) => a.textContent === 'good');
    const bad = [...root.querySelectorAll('a')].find((a) => a.textContent === 'bad');
    return {
      pwned: window.__pwned ?? null,
      script: root.querySelectorAll('script,iframe,style').length,
      onerror: [...root.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on'))),
      badHref: bad?.getAttribute('href') ?? null,
      goodTarget: good?.getAttribute('target'),
      goodRel: good?.getAttribute('rel') ?? '',
    };
  });
  check('a hostile answer is made harmless', hostile.pwned === null && hostile.script === 0 && !hostile.onerror && hostile.badHref === null && hostile.goodTarget === '_blank' && hostile.goodRel.includes('noopener'), JSON.stringify(hostile));
  const answers = await page.locator('[data-testid="chat-section"][data-role="answer"]').allTextContents();
  check('Gemma answers stay apart', answers.length === 2 && answers[0].includes('Hello') && !answers[0].includes('good') && answers[1].includes('good'), answers.join(' | '));
  await shot(page, '46-chat');

  // ---- nothing secret in the console -------------------------------------
  const settings = await invoke(page, 'get_kivo_settings');
  const secrets = [password, 'hf_secret_for_this_test', settings.rerorez_settings?.api_key].filter((s) => s && s.length > 3);
  const leaked = consoleText.filter((line) => secrets.some((s) => line.includes(s)));
  check('no password, token or key in the console', leaked.length === 0, leaked.join(' | '));
  check('no page errors', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e);
  console.log(`at ${Date.now() - began} ms; the last bridge calls:\n${recentCalls()}`);
  await shot(page, '59-failure').catch(() => {});
} finally {
  await context.unrouteAll({ behavior: 'ignoreErrors' });
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
