// Browser pass over the interface: serves the built page with `vite
// preview`, stubs the program's bridge (fakeBackend.mjs), walks every
// screen of the first issue, checks what the Generate form sends, and
// keeps a screenshot of each step in tests/browser/out/.
//
//   npm run build && npm run screens
//
// Against the real program: start it (not headless), take the single-use
// address it prints ("KIVO interface: http://<127.a.b.c>:<port>/open?token=<t>")
// and run
//   KIVO_UI_URL=<that address> npm run screens
// Nothing is stubbed then, except the commands named in KIVO_UI_STUB
// (comma-separated, e.g. "list_dir,list_directories,app_dir"), which the
// fake answers for commands that have not landed yet.
import { bridgeTraffic } from './bridgeTraffic.mjs';
import { chromium } from 'playwright-core';
import { preview } from 'vite';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createFakeBackend } from './fakeBackend.mjs';
import { pageInvoke } from './pageProof.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..', '..');
const outDir = process.env.KIVO_UI_OUT ?? join(here, 'out');
mkdirSync(outDir, { recursive: true });

const realUrl = process.env.KIVO_UI_URL;
// The real program's app folder, when the caller seeded it (againstKivo.mjs):
// source.png (1216x832) and loras/my-style.safetensors.
const realAppDir = process.env.KIVO_UI_APP_DIR;
let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ': ' + detail}`);
}

async function pick(page, testid, text) {
  await page.locator(`[data-testid="${testid}"] .solid-select-control`).click();
  await page.locator(`[data-testid="${testid}"] .solid-select-option`).getByText(text, { exact: true }).first().click();
}

// Polls until `fn` gives a truthy value (or 10 s pass); returns the last value.
async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  let value;
  while (!(value = await fn()) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return value;
}

// Resolves once the page has drawn two more frames (the last change painted).
const settled = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

const shot = (page, name) => page.screenshot({ path: join(outDir, `${name}.png`) });

const server = realUrl
  ? undefined
  : await preview({ root: uiDir, logLevel: 'silent', preview: { host: '127.0.0.1', port: 0, strictPort: false } });
const base = realUrl ?? server.resolvedUrls.local[0];

const profile = mkdtempSync(join(tmpdir(), 'kivo-ui-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});

const fake = createFakeBackend({ user: { id: 'u1', display_name: 'Tester', admin: true, credits: { available: 12.5, reserved: 0 }, art_cloud: { enabled: false } } });
const stubbed = process.env.KIVO_UI_STUB?.split(',').filter(Boolean);
if (!realUrl) await fake.install(context);
else if (stubbed?.length) await fake.install(context, stubbed);

// The queue as the back end holds it (real program) or as the fake does.
async function queued(page) {
  if (!realUrl) return fake.queue;
  const reply = await pageInvoke(page, 'get_queue');
  return reply.status === 200 ? JSON.parse(reply.text) : [];
}

const page = context.pages()[0] ?? (await context.newPage());
// The records the form sends to `generate`, as the page sent them (the
// queue runner may have moved the stored copy on by the time it is read).
const generateRequests = [];
bridgeTraffic(page).on('request', (r) => {
  if (r.path === '/invoke/generate') generateRequests.push(JSON.parse(r.body || '{}').render);
});
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');
  // The status bar fills in from system_info; the screenshot waits for it.
  await page.waitForFunction(() => document.querySelector('[data-testid="version"]')?.textContent, null, { timeout: 10000 }).catch(() => {});
  await settled(page);
  await shot(page, '01-generate');
  check('first screen is the Generate form', (await page.textContent('[data-testid="panel-title"]')) === 'Generate');
  check('window buttons hidden in a plain browser', !(await page.locator('#titlebar-close').isVisible()));
  check('status bar shows the version', (await page.textContent('[data-testid="version"]')) === '0.11.16');
  const memory = await page.textContent('[data-testid="gpu-memory"]');
  // The fake reports no memory; the program reports this machine's.
  if (!realUrl) check('status bar shows 0/0GB', memory === '0/0GB', memory);
  else check('status bar shows used/total GB', /^\d+(\.\d+)?\/\d+(\.\d+)?GB$/.test(memory), memory);
  const mark = await page.evaluate(() => performance.getEntriesByName('kivo-generate-form').length);
  check('the form sets its performance mark', mark === 1);

  // prompt, styles, negative prompt hidden for the turbo Z-Image default
  await page.fill('[data-testid="prompt"]', 'a red fox\nin the snow');
  await pick(page, 'style', 'HQ');
  const pos = await page.inputValue('[data-testid="prompt"]');
  check('HQ style appended', pos === 'a red fox\nin the snow, coherent, detailed, high quality', pos);
  check('negative prompt hidden for a turbo Z-Image model', (await page.locator('[data-testid="negative-prompt"]').count()) === 0);
  await shot(page, '02-prompt-style');

  // size entry
  await page.fill('[data-testid="width"]', '1030');
  await page.press('[data-testid="width"]', 'Tab');
  check('width 1030 rounds up to 1040', (await page.inputValue('[data-testid="width"]')) === '1040');
  await page.click('[data-testid="megapixels"]');
  await page.fill('[data-testid="megapixels-input"]', '1');
  await page.press('[data-testid="megapixels-input"]', 'Enter');
  await page.waitForSelector('[data-testid="megapixels"]');
  const w = await page.inputValue('[data-testid="width"]');
  const h = await page.inputValue('[data-testid="height"]');
  check('1 Mp at 1040x1024 gives multiples of 16', Number(w) % 16 === 0 && Number(h) % 16 === 0, `${w}x${h}`);

  // pipeline rules
  await pick(page, 'pipeline', 'FLUX_DEV');
  check('FLUX_DEV: 50 steps', (await page.inputValue('[data-testid="steps"]')) === '50');
  check('FLUX_DEV: model file shown', (await page.textContent('[data-testid="model-file"]')) === 'flux1-dev.safetensors');
  await pick(page, 'pipeline', 'DIFFUSERS_QWEN_IMAGE');
  check('QWEN: advanced controls open', await page.locator('[data-testid="advanced-controls"]').isVisible());
  check('QWEN: 40 steps', (await page.inputValue('[data-testid="steps"]')) === '40');
  if (!realUrl) fake.addLora('added-later.safetensors');
  else if (realAppDir) writeFileSync(join(realAppDir, 'loras', 'added-later.safetensors'), Buffer.alloc(16));
  await page.locator('[data-testid="lora"] .solid-select-control').click();
  if (!realUrl || realAppDir) {
    const listed = await until(async () => (await page.locator('[data-testid="lora"] .solid-select-option').getByText('LOCAL / added-later.safetensors').count()) === 1);
    check('a click on the LoRA box lists the loras folder again', listed);
  }
  await page.locator('[data-testid="lora"] .solid-select-option').getByText('LOCAL / my-style.safetensors').click();
  check('LoRA from the loras folder listed', (await page.locator('[data-testid="lora-row"]').count()) === 1);
  await shot(page, '03-diffusers-advanced-lora');

  // back to SDXL, wide layout
  await pick(page, 'pipeline', 'SDXL');
  await page.fill('[data-testid="steps"]', '300');
  await page.press('[data-testid="steps"]', 'Tab');
  await page.locator('button[title="Wide layout"]').click();
  await settled(page);
  await shot(page, '04-generate-wide');
  await page.locator('button[title="Wide layout"]').click();

  // image source through the in-page picker
  await page.click('[data-testid="pick-source"]');
  await page.waitForSelector('[data-testid="file-picker"]');
  if (!realUrl || realAppDir) await page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'source.png' }).locator('img').evaluate((img) => img.decode());
  await settled(page);
  await shot(page, '05-file-picker');
  let source;
  if (!realUrl) {
    await page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'source.png' }).click();
    source = `${fake.appDir}source.png`;
  } else if (realAppDir) {
    await page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'source.png' }).click();
    source = join(realAppDir, 'source.png');
  } else if ((await page.locator('[data-testid="file-picker"] .fileitem').count()) > 0) {
    source = await page.locator('[data-testid="file-picker"] .fileitem').first().getAttribute('title');
    await page.locator('[data-testid="file-picker"] .fileitem').first().click();
  } else {
    await page.getByRole('button', { name: 'Cancel' }).click();
  }
  await page.waitForSelector('[data-testid="file-picker"]', { state: 'detached' });
  if (!realUrl || realAppDir) {
    await until(async () => (await page.inputValue('[data-testid="width"]')) === '1216');
    check('picked source sets the size', (await page.inputValue('[data-testid="width"]')) === '1216' && (await page.inputValue('[data-testid="height"]')) === '832');
  }
  if (!realUrl) check('image addresses carry the exact path', fake.assetPaths.includes(source), fake.assetPaths.join(', '));
  if (realAppDir) {
    // The picked source is drawn from /asset (a real decoded image, not a broken one).
    const drawn = await until(() =>
      page.evaluate(() => [...document.images].some((i) => i.src.includes('source.png') && i.complete && i.naturalWidth === 1216)),
    );
    check('picked source drawn from the program', drawn);
  }
  await shot(page, '06-source-picked');
  const width = Number(await page.inputValue('[data-testid="width"]'));
  const height = Number(await page.inputValue('[data-testid="height"]'));
  const before = (await queued(page)).length;

  // submit to the local queue
  await page.click('[data-testid="submit"]');
  const queue = await until(async () => {
    const q = await queued(page);
    return q.length > before ? q : undefined;
  }) ?? (await queued(page));
  const sent = queue.find((r) => r.pos === 'a red fox in the snow, coherent, detailed, high quality');
  check('submit queues one render', queue.length === before + 1, `${before} -> ${queue.length}`);
  if (sent) {
    const asSent = generateRequests.find((r) => r?.pos === sent.pos);
    check('queued record is QUEUED SDXL with the form size', asSent?.status === 'QUEUED' && sent.pipeline === 'SDXL' && sent.width === width && sent.height === height, JSON.stringify([asSent?.status, sent]));
    check('steps capped at 250', sent.steps === 250, String(sent.steps));
    if (source) check('source sent as img2img', sent.img2img === source, String(sent.img2img));
    if (!realUrl) check('no bookkeeping keys sent', !('id' in fake.calls.find((c) => c.name === 'generate').args.render) && !('filename' in sent));
  } else {
    check('the queued record carries the prompt with its first line break as a blank', false, JSON.stringify(queue));
  }

  // a failing submission shows the error banner
  if (!realUrl) {
    fake.failNext.set('generate', 'render refused: steps must be at least 1');
    await page.click('[data-testid="submit"]');
    await page.waitForSelector('[data-testid="error-banner"]');
    check('error banner shows the back end text', (await page.textContent('[data-testid="error-banner"]')).includes('render refused'));
    await shot(page, '07-error-banner');
    await page.locator('[data-testid="error-banner"] button').click();
  }

  // full-screen viewer
  if ((await page.locator('[data-testid="image-area"] img').count()) > 0) {
    await page.locator('[data-testid="image-area"] img').first().click();
    await settled(page);
    await shot(page, '08-full-screen');
    await page.mouse.click(10, 400);
  }

  // the other screens (later work) and navigation
  for (const [label, file] of [
    ['KIVO TEXT', '09-text'],
    ['MODEL BROWSER', '10-model-browser'],
  ]) {
    await page.getByRole('button', { name: label }).click();
    await settled(page);
    await shot(page, file);
  }
  const closed = await until(async () => (await page.locator('[data-testid="queue-panel"]').boundingBox()).width === 33);
  check('side panels closed on MODEL BROWSER', closed);
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  for (const [title, file] of [
    ['Settings', '11-settings'],
    ['Tech Lab', '12-tech-lab'],
    ['Network Rendering', '13-network'],
  ]) {
    await page.locator(`button[title="${title}"]`).click();
    const shown = await until(async () => (await page.textContent('[data-testid="panel-title"]')) === title);
    check(`${title} screen title`, shown);
    await settled(page);
    await shot(page, file);
  }
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  check('back on the Generate form', await until(async () => (await page.textContent('[data-testid="panel-title"]').catch(() => '')) === 'Generate'));
  await settled(page);
  await shot(page, '14-back-to-generate');
  check('no page errors', consoleErrors.length === 0, consoleErrors.join('; '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e);
  await shot(page, '99-failure').catch(() => {});
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  if (server) await new Promise((resolve) => server.httpServer.close(resolve));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
