// A new user's first hour, against the real program (againstKivo.mjs --pass
// journeys.mjs): nothing asks the account service while logged out; the
// full-screen viewer closes with Escape and with its close button; a file
// without a render record keeps the prompt; a failed render's missing
// picture never becomes a RENDER or SOURCE image; the chat shows its error
// beside, not over, the conversation, runs on the CPU in this build and
// follows a streaming answer unless the user scrolled up; registering with
// a mixed-case address logs in, and logging in again or asking for a
// password reset with the address as typed finds that account. Bridge calls
// are counted in the page.
// Screenshots go to KIVO_UI_OUT.
import { withoutPageSocket } from './bridgeTraffic.mjs';
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';
import { createStubs } from './stubs.mjs';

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

// A plain RGB PNG without a render record.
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
const plain = join(renders, 'plain-photo.png');
writeFileSync(plain, png(640, 480, 40));

// Nothing is stubbed but the chat's scripted stream (the real chat command
// answers its error; a streaming answer needs a real model): the stubs'
// push path merges the scripted channel messages with the program's.
const stubs = createStubs([]);
const profile = mkdtempSync(join(tmpdir(), 'kivo-ui-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
// This pass scripts and watches the page's requests as plain requests: the
// page goes without its socket here (bridgeTraffic.mjs).
await withoutPageSocket(context);
await stubs.install(context);
let scriptedChat;
await context.route('**/invoke/chat', async (route) => {
  if (!scriptedChat) return route.fallback();
  const args = JSON.parse(route.request().postData() || '{}');
  scriptedChat.channel = Number(String(args.reader).split(':')[1]);
  scriptedChat.started();
  await scriptedChat.done;
  await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('answer') });
});

const page = context.pages()[0] ?? (await context.newPage());
const consoleErrors = [];
const pageErrors = [];
page.on('console', (m) => m.type() === 'error' && consoleErrors.push({ text: m.text(), url: m.location()?.url ?? '' }));
page.on('pageerror', (e) => pageErrors.push(String(e)));
const requests = [];
const refused = [];
page.on('request', (r) => {
  if (r.url().includes('/invoke/')) requests.push({ name: decodeURIComponent(new URL(r.url()).pathname.slice(8)), body: r.postData() });
});
// Account-service commands answered with a failure (the service's 401 reaches
// the page as the bridge's error status).
page.on('response', (r) => {
  const name = r.url().includes('/invoke/') ? decodeURIComponent(new URL(r.url()).pathname.slice(8)) : '';
  if (/^(api_|network_render_|my_|worker_|farm_)/.test(name) && !r.ok()) refused.push(name);
});
const count = (name) => requests.filter((r) => r.name === name).length;
const sent = (name) => requests.filter((r) => r.name === name).map((r) => JSON.parse(r.body || '{}'));
const box = (locator) => locator.boundingBox();
const overlaps = (a, b) => a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const bannerText = () => page.locator('[data-testid="error-banner"]').textContent({ timeout: 500 }).catch(() => '');
const closeBanner = () => page.locator('[data-testid="error-banner"] button').click({ timeout: 1000 }).catch(() => {});
// The error banner is emptied 20 s after a text is set, whatever it shows
// then, so a later text may stand only a moment: every text it shows is
// recorded, and a check looks among those shown since its action.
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

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');

  // ---- logged out: nothing is asked of the account service -----------------
  // Eleven reads of the status bar's system poll (1 s apart) span two
  // periods of the user poll (5 s) and three of the network-render poll
  // (3.3 s).
  await until(async () => count('system_info') >= 11, 30000);
  check('logged out, the user is never asked for (api_get_me)', count('api_get_me') === 0, `${count('api_get_me')} calls`);
  check('logged out, network renders are never listed', count('network_render_get_all_ids') === 0, `${count('network_render_get_all_ids')} calls`);
  check('no account-service command was refused', refused.length === 0, refused.join(','));
  await shot(page, '01-logged-out');

  // ---- the full-screen viewer --------------------------------------------
  const card = page.locator(`[data-testid="render-file"][data-path="${plain}"]`);
  await card.waitFor();
  const viewer = page.locator('[data-testid="full-screen-viewer"]');
  await card.locator('img').click();
  await viewer.waitFor();
  check('the viewer shows a visible close control', await page.locator('[data-testid="viewer-close"]').isVisible());
  await shot(page, '02-viewer-open');
  await page.keyboard.press('Escape');
  check('Escape closes the viewer', await until(async () => (await viewer.count()) === 0, 3000));
  await card.locator('img').click();
  await viewer.waitFor();
  await page.locator('[data-testid="viewer-close"]').click();
  check('the close control closes the viewer', await until(async () => (await viewer.count()) === 0, 3000));
  await shot(page, '03-viewer-closed');

  // ---- a file without a render record keeps the user's prompt -------------
  const prompt = page.locator('textarea[placeholder="prompt"]');
  await prompt.fill('a lighthouse at dusk');
  await card.locator('[data-testid="file-load"]').click();
  const loaded = await until(async () => (await page.locator('[data-testid="pane-render"]').getAttribute('data-path')) === plain && (await page.inputValue('[data-testid="width"]')) === '640');
  check('loading a PNG without a record keeps the prompt and takes the file and its size', loaded && (await prompt.inputValue()) === 'a lighthouse at dusk' && (await page.inputValue('[data-testid="width"]')) === '640', `${await prompt.inputValue()} ${await page.inputValue('[data-testid="width"]')}`);
  await shot(page, '04-plain-file-loaded');

  // ---- the RES select follows the size -------------------------------------
  const res = page.locator('[data-testid="resolution"]');
  await res.locator('.solid-select-control').click();
  await res.locator('.solid-select-option').getByText('1152x640', { exact: true }).click();
  const resShows = () => res.locator('.solid-select-control').textContent();
  check('a picked size preset shows in RES', (await until(async () => (await resShows()) === '1152x640', 3000)) && (await page.inputValue('[data-testid="width"]')) === '1152');
  await page.fill('[data-testid="width"]', '512');
  await page.press('[data-testid="width"]', 'Tab');
  await page.fill('[data-testid="height"]', '512');
  await page.press('[data-testid="height"]', 'Tab');
  check('RES shows its placeholder once the typed size is no preset', await until(async () => (await resShows()) === 'RES', 3000), await resShows());
  await res.locator('.solid-select-control').click();
  const first = res.locator('.solid-select-option').first();
  const listTop = (await box(res.locator('.solid-select-list')))?.y ?? 0;
  const firstTop = (await box(first))?.y ?? 0;
  check('the RES list starts with a size, not an empty row', (await first.textContent()) === '1024x1024' && firstTop - listTop < 8, `${await first.textContent()} ${firstTop - listTop}px below the list's top`);
  await shot(page, '05-res-list');
  await page.keyboard.press('Escape');
  await page.locator('[data-testid="pane-render-close"]').click();

  // ---- a failed render: its picture was never written ----------------------
  await page.click('[data-testid="submit"]');
  const generated = await until(async () => sent('generate').length === 1);
  const output = await until(async () => (await page.locator('[data-testid="queue-card"]').first().getAttribute('data-id')) || undefined, 10000);
  const qcard = page.locator(`[data-testid="queue-card"][data-id="${output}"]`);
  const errored = await until(async () => (await qcard.getAttribute('data-status')) === 'ERROR', 120000);
  check('a render of a model that is not there ends in ERROR', generated && errored, String(await qcard.getAttribute('data-status').catch(() => 'no card')));
  await shot(page, '06-failed-render-card');
  await recordBanner();
  const loading = await bannerMark();
  await qcard.locator('[data-testid="card-load"]').click();
  const told = await until(async () => (await bannerTexts(loading)).some((t) => t.includes('never written')));
  check('"Load into form" leaves RENDER empty and says the picture was never written', told && (await page.locator('[data-testid="pane-render"]').count()) === 0, JSON.stringify(await bannerTexts(loading)));
  await shot(page, '07-failed-render-loaded');
  await closeBanner();
  await page.locator('button[title="Tech Lab"]').click();
  await page.waitForSelector('[data-testid="tech-lab"]');
  await settled(page);
  check('the Tech Lab takes no missing file as its source', (await page.locator('[data-testid="lab-source"]').count()) === 0);
  await shot(page, '08-tech-lab-empty');
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  await page.waitForSelector('[data-testid="generate-form"]');
  await settled(page);
  check('back on Generate there is no SOURCE 1', (await page.locator('[data-testid="pane-source1"]').count()) === 0);
  await page.click('[data-testid="submit"]');
  await until(async () => sent('generate').length === 2);
  const again = sent('generate')[1]?.render ?? {};
  check('the next render is no image-to-image render from a missing file', again.img2img === undefined, JSON.stringify(again.img2img));
  await shot(page, '09-generate-after-failed-load');

  // ---- chat: the error beside the conversation, the CPU in this build ------
  await page.getByRole('button', { name: 'KIVO TEXT' }).click();
  await page.waitForSelector('[data-testid="chat-screen"]');
  const cpuOn = await page.locator('[data-testid="chat-cpu"]').getAttribute('data-active');
  const gpuOn = await page.locator('[data-testid="chat-gpu"]').getAttribute('data-active');
  check('the CPU switch is on in a build without a GPU', cpuOn === 'true' && gpuOn === null, `${cpuOn} ${gpuOn}`);
  await page.fill('[data-testid="chat-input"]', 'hello there');
  await page.click('[data-testid="chat-send"]');
  const status = page.locator('[data-testid="chat-status"]');
  const errorShown = await until(async () => (await status.textContent()).startsWith('Error'), 60000);
  check('a failed chat shows its error status', errorShown, await status.textContent());
  check('the chat asked for the CPU', sent('chat')[0]?.args?.cpu === true, JSON.stringify(sent('chat')[0]?.args?.cpu));
  const userSection = page.locator('[data-testid="chat-section"][data-role="user"]').first();
  check('the error is not drawn over the user message', !overlaps(await box(status), await box(userSection)), JSON.stringify([await box(status), await box(userSection)]));
  const statusBox = await box(status);
  const leftColumn = await box(page.locator('[data-testid="chat-model"]'));
  check('the error stays inside the left column', statusBox && leftColumn && statusBox.x + statusBox.width <= leftColumn.x + leftColumn.width + 1);
  await shot(page, '10-chat-error');

  // ---- chat: the conversation follows a streaming answer -------------------
  let release;
  let started;
  scriptedChat = { done: new Promise((r) => (release = r)), started: () => started() };
  const streaming = new Promise((r) => (started = r));
  await page.fill('[data-testid="chat-input"]', 'tell me a long story');
  await page.click('[data-testid="chat-send"]');
  await streaming;
  let index = 0;
  const push = (msg, st = 'Thinking') => stubs.pending.push({ channel: scriptedChat.channel, index: index++, message: { msg, status: st } });
  const conversation = page.locator('[data-testid="chat-conversation"]');
  const scroll = () => conversation.evaluate((el) => ({ top: el.scrollTop, gap: el.scrollHeight - el.clientHeight - el.scrollTop, height: el.scrollHeight }));
  const shown = (text) => until(async () => (await conversation.textContent()).includes(text), 10000);
  for (let i = 1; i <= 60; i++) push(`Line ${i} of the story.\n\n`);
  await shown('Line 60 of');
  await settled(page);
  const followed = await scroll();
  check('a streaming answer keeps the conversation at its bottom', followed.height > 1000 && followed.gap < 4, JSON.stringify(followed));
  await shot(page, '11-chat-following');
  // Resolves once the page has handled the user's scroll (its own listener
  // was added first, so it has run when this one runs).
  await conversation.evaluate((el) => new Promise((r) => (el.addEventListener('scroll', () => r(), { once: true }), el.scrollTo({ top: 0 }))));
  for (let i = 61; i <= 90; i++) push(`Line ${i} of the story.\n\n`);
  await shown('Line 90 of');
  await settled(page);
  const stayed = await scroll();
  check('scrolled up by the user, the conversation stays where the user put it', stayed.top === 0, JSON.stringify(stayed));
  await shot(page, '12-chat-scrolled-up');
  push('', 'Finished');
  push('', 'Ready');
  stubs.pending.push({ channel: scriptedChat.channel, index, end: true });
  release();
  await until(async () => (await page.locator('[data-testid="chat-send"]').count()) === 1);
  scriptedChat = undefined;

  // ---- register with a mixed-case address, then logged in ------------------
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  await page.locator('button[title="Settings"]').click();
  await page.waitForSelector('[data-testid="settings-screen"]');
  await page.click('[data-testid="to-register"]');
  const typed = '  New.User@Example.TEST ';
  for (const [id, value] of [['reg-email', typed], ['reg-password', 'pw-Mixed-Case-1'], ['reg-confirm', 'pw-Mixed-Case-1'], ['reg-name', 'New User']]) {
    await page.fill(`[data-testid="${id}"]`, value);
    await page.press(`[data-testid="${id}"]`, 'Tab');
  }
  await shot(page, '13-register-form');
  await page.click('[data-testid="register"]');
  await page.click('[data-testid="agree"]');
  const card2 = await until(async () => (await page.locator('[data-testid="account-card"]').count()) === 1, 15000);
  const reg = sent('api_register')[0]?.input?.email;
  const login = sent('api_login')[0]?.input?.email;
  check('register and the log-in after "Agree" send the same stored address', reg === 'new.user@example.test' && login === reg, `${reg} / ${login}`);
  check('after "Agree" the new account is logged in (no 401)', card2 && refused.length === 0, `${await bannerText()} ${refused.join(',')}`);
  await shot(page, '14-registered');
  // Logged in now: the user and the network renders are asked for again.
  check('logged in, the user is read', await until(async () => count('api_get_me') > 0, 8000));
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  check('logged in, network renders are listed', await until(async () => count('network_render_get_all_ids') > 0, 8000));

  // ---- logged out, in again and a password reset with the address as typed
  await page.locator('button[title="Settings"]').click();
  await page.click('[data-testid="logout"]');
  await page.waitForSelector('[data-testid="login-form"]');
  const asTyped = 'New.User@Example.TEST';
  for (const [id, value] of [['login-email', asTyped], ['login-password', 'pw-Mixed-Case-1']]) {
    await page.fill(`[data-testid="${id}"]`, value);
    await page.press(`[data-testid="${id}"]`, 'Tab');
  }
  await page.click('[data-testid="login"]');
  const card3 = await until(async () => (await page.locator('[data-testid="account-card"]').count()) === 1, 15000);
  const asTypedLogin = sent('api_login').at(-1)?.input?.email;
  check('a log-in with the address as typed sends the stored address', asTypedLogin === 'new.user@example.test', asTypedLogin);
  check('a log-in with the address as typed is accepted (no 401)', card3 && refused.length === 0, `${await page.locator('[data-testid="login-error"]').textContent({ timeout: 500 }).catch(() => '')} ${refused.join(',')}`);
  await shot(page, '15-logged-in-as-typed');
  await page.click('[data-testid="logout"]');
  await page.waitForSelector('[data-testid="login-form"]');
  await page.fill('[data-testid="login-email"]', asTyped);
  await page.press('[data-testid="login-email"]', 'Tab');
  const alerted = new Promise((resolve) => page.once('dialog', (d) => d.accept().then(() => resolve(d.message()))));
  await page.click('[data-testid="forgot"]');
  await alerted;
  await page.waitForSelector('[data-testid="reset-form"]');
  const resetFor = sent('request_reset_password')[0]?.input?.email;
  check('a password reset for the address as typed asks for the stored address', resetFor === 'new.user@example.test', resetFor);
  await shot(page, '16-reset-as-typed');

  check('no uncaught page errors', pageErrors.length === 0, pageErrors.join(' | '));
  const serviceErrors = consoleErrors.filter((e) => /\/invoke\/(api_|network_render_)/.test(e.url));
  check('no failed account-service requests in the console', serviceErrors.length === 0, serviceErrors.map((e) => `${e.url} ${e.text}`).join(' | '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
  await shot(page, 'zz-failure').catch(() => {});
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
