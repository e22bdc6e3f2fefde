// Browser pass (againstKivo.mjs): planted JPEGs whose scans would keep a
// decoder busy for seconds (plantedJpeg.mjs: 500 scans of a few bytes over
// 8000x6000, 8192x8192 and 4480x4480 pictures, one of 501), as the user
// meets them. Picked into SOURCE 1 the tab never stalls (the longest gap of
// a 20 ms timer, timed in the page, stays under a second while the pane
// shows it, its reload included), the pane says why KIVO does not show it,
// and the next picture's W/H show within two seconds of its pick beside
// size reads of a dozen planted files. A real progressive photo still shows.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { interfaceShown } from './tabWatch.mjs';
import { pageInvoke } from './pageProof.mjs';
import { plantedJpeg } from './plantedJpeg.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
mkdirSync(outDir, { recursive: true });

const STALL_BOUND_MS = 1000;
const ANSWER_BOUND_MS = 2000;
// Longer than the pane's reload of its picture (every 7 to 12 s).
const WATCH_MS = 13000;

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
const shot = (page, name) => page.screenshot({ path: join(outDir, `${name}.png`) });

// The planted pictures, and the user's own: a progressive phone photo
// (libjpeg's 10 scans) and the harness's 1216x832 PNG.
const planted = (name, ...args) => {
  const path = join(appDir, name);
  writeFileSync(path, plantedJpeg(...args));
  return path;
};
const colour = planted('planted-8000x6000.jpg', 8000, 6000, 500);
const grey = planted('planted-8192x8192.jpg', 8192, 8192, 500, { components: 1, refine: true });
const pastCap = planted('planted-501-scans.jpg', 4480, 4480, 501);
const dozen = Array.from({ length: 12 }, (_, i) => planted(`planted-4480-${i}.jpg`, 4480, 4480, 500, { refine: true }));
// Made once the stalls are measured: the picker shows every picture of the
// folder, and decoding a 12 MP one on a busy machine takes a while too.
const photo = join(appDir, 'progressive-photo.jpg');
const source = join(appDir, 'source.png');

const refusedNote = (page) => page.evaluate(() => document.querySelector('[data-testid="pane-source1-refused"]')?.textContent.trim() ?? '');
const size = async (page) => `${await page.inputValue('[data-testid="width"]')}x${await page.inputValue('[data-testid="height"]')}`;
const costly = (w, h, passes) => `the JPEG file's 500 scans pass over its ${w}x${h} picture ${passes} times, more than any picture needs`;
const refusedText = (name, reason) => `KIVO does not show ${name}: ${reason}.`;

// The page's own clock: the longest lateness of a 20 ms timer since the
// last reset (a stalled tab runs no timer), and when W/H first read `want`
// after the pick was clicked.
async function watchPage(page) {
  await page.evaluate(() => {
    window.kivoLongestGap = 0;
    let last = performance.now();
    setInterval(() => {
      const now = performance.now();
      window.kivoLongestGap = Math.max(window.kivoLongestGap, now - last - 20);
      last = now;
    }, 20);
  });
}
const resetGap = (page) => page.evaluate(() => (window.kivoLongestGap = 0));
const longestGap = (page) => page.evaluate(() => window.kivoLongestGap);

async function pickSource1(page, picture, wantSize) {
  await page.evaluate((want) => {
    window.kivoPicked = undefined;
    window.kivoSized = undefined;
    const picked = (e) => {
      if (!e.target.closest?.('.fileitem')) return;
      window.kivoPicked = performance.now();
      document.removeEventListener('click', picked, true);
      if (!want) return;
      const poll = setInterval(() => {
        const w = document.querySelector('[data-testid="width"]')?.value;
        const h = document.querySelector('[data-testid="height"]')?.value;
        if (`${w}x${h}` !== want) return;
        window.kivoSized = performance.now();
        clearInterval(poll);
      }, 10);
    };
    document.addEventListener('click', picked, true);
  }, wantSize);
  await page.click('button[title="Choose image source 1"]');
  await page.locator(`[data-testid="file-picker"] .fileitem[title="${picture}"]`).click();
}
const sizedAfter = (page) =>
  until(() => page.evaluate(() => (window.kivoSized === undefined ? undefined : window.kivoSized - window.kivoPicked)), 20000);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(base);
  await interfaceShown(page);
  await watchPage(page);

  // ---- planted pictures picked into SOURCE 1 ---------------------------------
  const cases = [
    [colour, 'planted-8000x6000.jpg', costly(8000, 6000, 333), 'costly-01-8000x6000'],
    [grey, 'planted-8192x8192.jpg', costly(8192, 8192, 500), 'costly-02-8192x8192'],
    [pastCap, 'planted-501-scans.jpg', 'the JPEG file has more than 500 scans, more than any picture needs', 'costly-03-501-scans'],
  ];
  for (const [picture, name, reason, screenshot] of cases) {
    await resetGap(page);
    await pickSource1(page, picture);
    const said = await until(async () => (await refusedNote(page)) || undefined, 10000);
    check(`${name}: the pane says why KIVO does not show it`, said === refusedText(name, reason), said);
    await shot(page, screenshot);
    await sleep(WATCH_MS);
    const gap = await longestGap(page);
    console.log(`     ${name}: the longest stall of the tab ${Math.round(gap)} ms`);
    check(`${name}: the tab never stalls past a second while it is shown`, gap < STALL_BOUND_MS, `${gap} ms`);
    check(`${name}: the pane still says why after its reloads`, (await refusedNote(page)) === refusedText(name, reason), await refusedNote(page));
  }

  // ---- the next picture, beside a dozen planted files ------------------------
  await resetGap(page);
  const reads = dozen.map((picture) => pageInvoke(page, 'get_image_metadata', { input: picture }));
  await pickSource1(page, source, '1216x832');
  const sizedMs = await sizedAfter(page);
  console.log(`     the next picture's W/H showed ${sizedMs === undefined ? 'never' : `${Math.round(sizedMs)} ms`} after its pick`);
  check("the next picture's W/H show within two seconds beside a dozen planted files", sizedMs !== undefined && sizedMs < ANSWER_BOUND_MS, `${sizedMs} ms`);
  check('the next picture shows: the pane says nothing of its own', (await refusedNote(page)) === '', await refusedNote(page));
  const answers = await Promise.all(reads);
  check(
    'each planted file is refused for its cost',
    answers.every((a) => a.status >= 400 && a.text.includes(costly(4480, 4480, 333))),
    JSON.stringify(answers.slice(0, 2)),
  );
  check('the tab never stalled meanwhile', (await longestGap(page)) < STALL_BOUND_MS, `${await longestGap(page)} ms`);
  await shot(page, 'costly-04-next-picture');

  // ---- a real progressive photo ----------------------------------------------
  execFileSync('convert', ['-seed', '5', '-size', '403x302', 'plasma:fractal', '-scale', '4032x3024!', '-quality', '90', '-interlace', 'JPEG', photo]);
  await pickSource1(page, photo, '4032x3024');
  check("a real progressive photo's W/H show", (await sizedAfter(page)) !== undefined, await size(page));
  const shown = await until(
    () => page.evaluate(() => document.querySelector('[data-testid="pane-source1"] img')?.naturalWidth === 4032),
    20000,
  );
  check('it shows in the pane, nothing said of it', shown && (await refusedNote(page)) === '', await refusedNote(page));
  await shot(page, 'costly-05-real-progressive-photo');
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
