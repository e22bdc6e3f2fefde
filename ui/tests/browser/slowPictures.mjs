// Browser pass (againstKivo.mjs --picture-worker <the tests' worker>): a
// picture KIVO takes long over, as the user meets it. The tests' worker holds
// a picture's read halfway while "<picture>.hold" exists, as a planted file
// would keep its worker. Picked into SOURCE 1, the pane names it within two
// seconds of the pick (timed in the page) and says another picture may go in
// meanwhile; the next picture picked shows its W/H while the slow read is
// still held, and once let go the slow picture's late size, or its late
// error, changes nothing. A slow picture the user stays with fills W/H when
// it comes, and its error is shown as ever. Then Settings shows what the
// picture workers run under. Last, the same with pictures dropped on the
// window (its drop events merged into the push path).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { interfaceShown, watchTab } from './tabWatch.mjs';
import { held, hold, letGo } from './heldPictures.mjs';
import { pageInvoke } from './pageProof.mjs';
import { withoutPageSocket } from './bridgeTraffic.mjs';
import { createStubs } from './stubs.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
mkdirSync(outDir, { recursive: true });

// What the page answers in two seconds at most.
const SENTENCE_BOUND_MS = 2000;
const slowText = (name) => `Reading ${name} is taking long: you can go on with another picture meanwhile.`;

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ': ' + detail}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms) {
  const end = Date.now() + ms;
  let value;
  while (!(value = await fn().catch(() => undefined)) && Date.now() < end) await sleep(50);
  return value;
}
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
const shot = async (page, name) => {
  await settled(page).catch(() => {});
  await page.screenshot({ path: join(outDir, `${name}.png`) });
};

// The user's pictures: a phone photo's size (smooth, so it is quickly
// made), a picture whose pixels are damaged (a byte in its image data
// changed: its read fails once it gets there), and two plain ones.
const photo = join(appDir, 'slow-photo.jpg');
execFileSync('convert', ['-seed', '5', '-size', '403x302', 'plasma:fractal', '-scale', '4032x3024!', '-quality', '90', photo]);
const damaged = join(appDir, 'damaged.png');
execFileSync('convert', ['-seed', '6', '-size', '256x192', 'plasma:fractal', '-scale', '1024x768!', damaged]);
{
  const bytes = readFileSync(damaged);
  const middle = Math.floor(bytes.length / 2);
  for (let i = middle; i < middle + 16; i++) bytes[i] ^= 0x5a;
  writeFileSync(damaged, bytes);
}
const source = join(appDir, 'source.png'); // 1216x832, seeded by againstKivo.mjs
const plain = join(appDir, 'plain.png');
execFileSync('convert', ['-seed', '8', '-size', '640x480', 'plasma:fractal', plain]);

const bannerText = (page) => page.evaluate(() => document.querySelector('[data-testid="error-banner"]')?.textContent.trim() ?? '');
const slowNote = (page) => page.evaluate(() => document.querySelector('[data-testid="pane-source1-slow"]')?.textContent.trim() ?? '');
const size = async (page) => `${await page.inputValue('[data-testid="width"]')}x${await page.inputValue('[data-testid="height"]')}`;
const generateDimmed = (page) => page.getAttribute('[data-testid="submit"]', 'aria-disabled').then((v) => v === 'true');
const inSource1 = (page) => page.getAttribute('[data-testid="pane-source1"]', 'data-path');

// The size reads the page sent, in order.
const sizeReads = (tab) => tab.commands.filter((c) => c.target === '/invoke/get_image_metadata');

// Picks `picture` into SOURCE 1 with the in-page picker. When `timed`, the
// page notes when the pick was clicked and when the pane's sentence first
// showed (in its own clock: the harness's round trips through the browser
// take seconds on a busy machine, the page's do not); read with shownAfter().
async function pickSource1(page, picture, { timed = false } = {}) {
  if (timed) {
    await page.evaluate(() => {
      window.kivoPicked = undefined;
      window.kivoSlowShown = undefined;
      const picked = (e) => {
        if (!e.target.closest?.('.fileitem')) return;
        window.kivoPicked = performance.now();
        document.removeEventListener('click', picked, true);
      };
      document.addEventListener('click', picked, true);
      const seen = new MutationObserver(() => {
        if (!document.querySelector('[data-testid="pane-source1-slow"]')) return;
        window.kivoSlowShown = performance.now();
        seen.disconnect();
      });
      seen.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  }
  await page.click('button[title="Choose image source 1"]');
  await page.locator(`[data-testid="file-picker"] .fileitem[title="${picture}"]`).click();
}
const shownAfter = (page) =>
  until(() => page.evaluate(() => (window.kivoSlowShown === undefined ? undefined : window.kivoSlowShown - window.kivoPicked)), 20000);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const tab = watchTab(await context.newPage());
  const { page } = tab;
  await page.goto(base);
  await interfaceShown(page);

  // ---- a slow picture, then the next one -------------------------------------
  hold(photo);
  let before = sizeReads(tab).length;
  await pickSource1(page, photo, { timed: true });
  const shownMs = await shownAfter(page);
  console.log(`     the sentence showed ${shownMs === undefined ? 'never' : `${Math.round(shownMs)} ms`} after the pick`);
  check('the pane says the picture reads slowly within two seconds of the pick', shownMs !== undefined && shownMs < SENTENCE_BOUND_MS, `${shownMs} ms`);
  check('the sentence names the picture and says another one may go in', (await slowNote(page)) === slowText('slow-photo.jpg'), await slowNote(page));
  check("the test's worker holds the picture", await until(async () => held(photo), 30000));
  check('GENERATE is dimmed while the size is read', await generateDimmed(page));
  check('nothing is said to be wrong', (await bannerText(page)) === '', await bannerText(page));
  await shot(page, 'slow-01-sentence');
  const slowRead = sizeReads(tab)[before];

  before = sizeReads(tab).length;
  await pickSource1(page, source);
  check("the next picture's W/H show while the slow one is read", await until(async () => (await size(page)) === '1216x832', 30000), await size(page));
  check('the next picture is in SOURCE 1', (await inSource1(page)) === source);
  check('the sentence about the picture left has gone', (await slowNote(page)) === '', await slowNote(page));
  check('GENERATE is no longer dimmed', await until(async () => !(await generateDimmed(page)), 10000));
  check('the slow read is still under way: unanswered, its worker holding it', slowRead?.answeredAt === null && held(photo), JSON.stringify(slowRead));
  check("the next picture's size was answered beside it", sizeReads(tab)[before]?.status === 200, JSON.stringify(sizeReads(tab)[before]));
  await shot(page, 'slow-02-next-picture-beside-the-slow-one');

  letGo(photo);
  check("the slow picture's late size comes", await until(async () => slowRead.status === 200, 60000), JSON.stringify(slowRead));
  await settled(page);
  check('its late size changes nothing: W/H and SOURCE 1 stay the next picture\'s', (await size(page)) === '1216x832' && (await inSource1(page)) === source, `${await size(page)} ${await inSource1(page)}`);
  check('nothing is said of it', (await bannerText(page)) === '' && (await slowNote(page)) === '', await bannerText(page));
  await shot(page, 'slow-03-late-size-dropped');

  // ---- a slow picture that fails, left for another ---------------------------
  hold(damaged);
  before = sizeReads(tab).length;
  await pickSource1(page, damaged, { timed: true });
  const damagedShownMs = await shownAfter(page);
  check('the pane names the damaged picture within two seconds too', damagedShownMs !== undefined && damagedShownMs < SENTENCE_BOUND_MS && (await slowNote(page)) === slowText('damaged.png'), `${damagedShownMs} ms: ${await slowNote(page)}`);
  check("the test's worker holds the damaged picture", await until(async () => held(damaged), 30000));
  const failingRead = sizeReads(tab)[before];
  await pickSource1(page, plain);
  check("the plain picture's W/H show", await until(async () => (await size(page)) === '640x480', 30000), await size(page));
  check('the damaged picture is still read meanwhile', failingRead?.answeredAt === null && held(damaged), JSON.stringify(failingRead));
  letGo(damaged);
  check("the damaged picture's late error comes", await until(async () => failingRead.status >= 400, 60000), JSON.stringify(failingRead));
  await settled(page);
  await sleep(500);
  check('its late error is not shown: the user has left that picture', (await bannerText(page)) === '', await bannerText(page));
  check('W/H and SOURCE 1 stay the plain picture\'s', (await size(page)) === '640x480' && (await inSource1(page)) === plain, `${await size(page)} ${await inSource1(page)}`);
  await shot(page, 'slow-04-late-error-dropped');

  // ---- slow pictures the user stays with -------------------------------------
  hold(photo);
  await pickSource1(page, photo, { timed: true });
  check('a slow picture the user stays with is named', (await shownAfter(page)) !== undefined && (await slowNote(page)) === slowText('slow-photo.jpg'), await slowNote(page));
  check("the test's worker holds it", await until(async () => held(photo), 30000));
  letGo(photo);
  check('its size fills W/H when it comes, and the sentence goes', await until(async () => (await size(page)) === '4032x3024' && (await slowNote(page)) === '', 60000), `${await size(page)}: ${await slowNote(page)}`);
  check('GENERATE is no longer dimmed then', await until(async () => !(await generateDimmed(page)), 10000));

  hold(damaged);
  await pickSource1(page, damaged, { timed: true });
  check('a slow damaged picture the user stays with is named', (await shownAfter(page)) !== undefined && (await slowNote(page)) === slowText('damaged.png'), await slowNote(page));
  check("the test's worker holds it", await until(async () => held(damaged), 30000));
  letGo(damaged);
  const error = await until(async () => (await bannerText(page)) || undefined, 60000);
  check("its error is shown, naming it, and the sentence goes", error?.includes('damaged.png') && (await slowNote(page)) === '', `${error}: ${await slowNote(page)}`);
  console.log(`     its error: ${error}`);
  await shot(page, 'slow-05-current-picture-error');

  // ---- Settings: what the picture workers run under --------------------------
  const info = JSON.parse((await pageInvoke(page, 'system_info')).text);
  const workers = info.picture_workers, protection = info.picture_protection;
  console.log(`     system_info's picture_workers: ${workers}`);
  console.log(`     system_info's picture_protection: ${protection}`);
  check('KIVO says what its picture workers run under, decided by now', typeof workers === 'string' && workers.includes('system-call filter'), workers);
  check('and what that means, in plain words', typeof protection === 'string' && /^(Full|Partial): /.test(protection) && !protection.includes('system-call'), protection);
  await page.click('[data-testid="error-banner"] button[title="Close"]');
  await page.click('button[title="Settings"]');
  const row = await until(async () => (await page.textContent('[data-testid="picture-protection"]', { timeout: 1000 }))?.trim(), 30000);
  check('Settings says it in plain words', row === protection, row);
  check('the layers and limits only under Details', !(await page.isVisible('[data-testid="picture-workers"]')), 'visible before Details is opened');
  await page.locator('[data-testid="picture-protection"]').scrollIntoViewIfNeeded();
  await shot(page, 'slow-06-settings-picture-workers');
  await page.click('[data-testid="picture-workers-details"] summary');
  const detail = await until(async () => (await page.isVisible('[data-testid="picture-workers"]')) && (await page.textContent('[data-testid="picture-workers"]'))?.trim(), 10000);
  check('Details shows each layer and limit', detail === workers, detail);
  await page.locator('[data-testid="picture-workers"]').scrollIntoViewIfNeeded();
  await shot(page, 'slow-07-settings-picture-workers-details');
  await page.close();

  // ---- dropped on the window -------------------------------------------------
  // The program's window reports drops on the push path; a plain browser
  // has none, so this tab reads its push path by plain requests, into which
  // the pass merges the window's drop events.
  const dropTab = await context.newPage();
  await withoutPageSocket(dropTab);
  const push = createStubs([]);
  await push.install(dropTab);
  const sizeAnswers = new Map(); // picture -> statuses of its size reads, as answered
  dropTab.on('requestfinished', async (r) => {
    if (!r.url().endsWith('/invoke/get_image_metadata')) return;
    const { input } = JSON.parse(r.postData() ?? '{}');
    const status = (await r.response().catch(() => null))?.status() ?? 0;
    sizeAnswers.set(input, [...(sizeAnswers.get(input) ?? []), status]);
  });
  await dropTab.goto(base);
  await interfaceShown(dropTab);
  const drop = (picture) => push.pending.push({ event: 'window://drag-drop', payload: { paths: [picture], position: { x: 400, y: 300 } } });
  hold(photo);
  drop(photo);
  check('a dropped slow picture shows in SOURCE 1, its pane naming it', await until(async () => (await inSource1(dropTab)) === photo && (await slowNote(dropTab)) === slowText('slow-photo.jpg'), 20000), await slowNote(dropTab));
  check("the test's worker holds the dropped picture", await until(async () => held(photo), 30000));
  await shot(dropTab, 'slow-07-dropped-slow-picture');
  drop(source);
  check("the next dropped picture's W/H show while the slow one is read", await until(async () => (await size(dropTab)) === '1216x832', 30000), await size(dropTab));
  check('the next dropped picture is in SOURCE 1 and the sentence has gone', (await inSource1(dropTab)) === source && (await slowNote(dropTab)) === '', `${await inSource1(dropTab)}: ${await slowNote(dropTab)}`);
  check('the slow read is still under way', !sizeAnswers.has(photo) && held(photo), JSON.stringify([...sizeAnswers]));
  letGo(photo);
  check("the dropped slow picture's late size comes", await until(async () => sizeAnswers.get(photo)?.[0] === 200, 60000), JSON.stringify([...sizeAnswers]));
  await settled(dropTab);
  check('its late size changes nothing', (await size(dropTab)) === '1216x832' && (await inSource1(dropTab)) === source && (await bannerText(dropTab)) === '', `${await size(dropTab)} ${await inSource1(dropTab)} ${await bannerText(dropTab)}`);
  await shot(dropTab, 'slow-08-dropped-next-picture');
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  // Held workers would keep kivo from ending.
  letGo(photo);
  letGo(damaged);
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
