// Browser pass (againstKivo.mjs --picture-worker <the tests' worker>): FX on
// the panes of four tabs of one browser while their blurs wait. Each tab
// loads a 2400x1800 JPEG into SOURCE 1 and SOURCE 2 through the file picker
// and runs Gaussian Blur on both; the worker holds the picture until the
// pass lets it go. Meanwhile every tab's GET / is answered within a second, a
// fifth tab opens to a working screen and Settings in the first tab shows
// within a second or two of their times with nothing waiting, and nothing
// comes back 403. Let go, the first tab's panes show the blurred picture.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readSync } from 'node:fs';
import { join } from 'node:path';
import { held, hold, letGo } from './heldPictures.mjs';
import { interfaceShown, settingsShown, timedFetch, watchTab } from './tabWatch.mjs';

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
const shot = (page, name) => page.screenshot({ path: join(outDir, `${name}.png`) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms) {
  const end = Date.now() + ms;
  let value;
  while (!(value = await fn().catch(() => undefined)) && Date.now() < end) await sleep(100);
  return value;
}

// The worker holds the blurs whatever the picture's size; a photo of many
// megapixels would only have eight panes' periodic reloads keep the tabs
// busy decoding it. A small plasma scaled up: made at once.
const [width, height] = [2400, 1800];
const picture = join(appDir, 'big.jpg');
const pictureMade = Date.now();
execFileSync('convert', ['-seed', '7', '-size', '400x300', 'plasma:fractal', '-scale', `${width}x${height}!`, '-quality', '90', picture]);
console.log(`     the ${width}x${height} JPEG took ${Date.now() - pictureMade} ms`);
// The tests' worker holds every command on the picture while it is held.
const blurred = join(appDir, 'temp', 'big-blur.png');
const panes = ['source1', 'source2'];

// "<width>x<height>" from a PNG's header.
function pngSize(path) {
  const head = Buffer.alloc(24);
  const fd = openSync(path, 'r');
  try {
    readSync(fd, head, 0, 24, 0);
  } finally {
    closeSync(fd);
  }
  return head.toString('latin1', 12, 16) === 'IHDR' ? `${head.readUInt32BE(16)}x${head.readUInt32BE(20)}` : 'not a PNG';
}

// Read in the page at once, without a locator's wait: on a busy machine a
// round trip alone may take seconds.
const panePath = (page, pane) => page.evaluate((id) => document.querySelector(`[data-testid="pane-${id}"]`)?.dataset.path ?? null, pane);
// The pane's file once its picture is shown whole, at full size.
const paneShows = (page, pane) =>
  page.evaluate(([id, w, h]) => {
    const box = document.querySelector(`[data-testid="pane-${id}"]`);
    if (!box) return `no ${id}`;
    const img = box.querySelector('img');
    return img?.complete && img.naturalWidth === w && img.naturalHeight === h ? box.dataset.path : `${box.dataset.path} (not shown whole)`;
  }, [pane, width, height]);
// What each pane shows, for a failure's report.
const paneStates = (page) => Promise.all(panes.map((pane) => paneShows(page, pane))).then((states) => states.join(' '));
const bannerText = (page) => page.evaluate(() => document.querySelector('[data-testid="error-banner"]')?.textContent.trim() ?? '');

async function choosePicture(page, button, pane) {
  await page.click(`button[title="${button}"]`);
  await page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'big.jpg' }).click();
  return until(async () => (await paneShows(page, pane)) === picture, 30000);
}

async function blur(page, pane) {
  const box = page.locator(`[data-testid="pane-${pane}"]`);
  await box.locator('[data-testid="fx"]').click();
  await box.locator('[data-testid="fx-menu"] button', { hasText: 'Gaussian Blur' }).click();
}

const blurs = (tab) => tab.commands.filter((c) => c.target === '/invoke/gaussian_blur');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const viewport = { width: 1400, height: 900 };
const tabs = [];
try {
  const context = await browser.newContext({ viewport });
  const openTab = async () => {
    const tab = watchTab(await context.newPage());
    tab.effectErrors = [];
    tab.page.on('console', (m) => m.type() === 'error' && m.text().startsWith('effect') && tab.effectErrors.push(m.text()));
    tabs.push(tab);
    const began = Date.now();
    await tab.page.goto(base);
    await interfaceShown(tab.page);
    tab.openMs = Date.now() - began;
    return tab;
  };

  // ---- four tabs, the picture in both panes of each ----------------------
  const four = [];
  for (let n = 1; n <= 4; n++) {
    const tab = await openTab();
    four.push(tab);
    const first = await choosePicture(tab.page, 'Choose image source 1', 'source1');
    await tab.page.click('button[title="Second image source"]');
    const second = await choosePicture(tab.page, 'Choose image source 2', 'source2');
    const whole = Boolean(first && second);
    check(`tab ${n} shows the picture whole in SOURCE 1 and SOURCE 2`, whole, whole ? '' : await paneStates(tab.page));
    // One tab's screen for each stage: a big picture's screenshot takes seconds on a busy machine.
    if (n === 1) await shot(tab.page, 'fx-01-tab1-loaded');
  }
  const [firstTab] = four;

  // The same measurements with nothing waiting, to weigh the later ones by.
  const idleTab = await openTab();
  const idleOpenMs = idleTab.openMs;
  await idleTab.page.close();
  const idleSettingsMs = await settingsShown(firstTab.page);
  await firstTab.page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  await until(async () => (await panePath(firstTab.page, 'source2')) === picture, 10000);
  console.log(`     with nothing waiting: a new tab in ${idleOpenMs} ms, Settings in ${idleSettingsMs} ms`);

  // ---- Gaussian Blur on both panes of all four tabs ----------------------
  hold(picture);
  const blursSent = Date.now();
  for (const tab of four) for (const pane of panes) await blur(tab.page, pane);
  check('the worker holds the picture', await until(async () => held(picture), 60000));
  for (const [i, tab] of four.entries()) {
    const spinners = await until(async () => (await tab.page.locator('[data-testid="fx-menu"] .spin').count()) === 2, 10000);
    check(`tab ${i + 1}: both panes show the blur's spinner`, spinners && blurs(tab).length === 2, `${blurs(tab).length} blurs sent`);
  }
  await shot(four[3].page, 'fx-02-tab4-blurs-waiting');

  // ---- while they wait ----------------------------------------------------
  // Timed by the browser, from the request's start to its last byte: that
  // is where a request waits for the browser's connections. On a machine
  // busier than its cores, a tab's own thread may take seconds more to run
  // the fetch's callback with the answer long there (measured: 36 ms in the
  // browser, 3.4 s in the page); that time is logged.
  const inPage = [];
  for (const [i, tab] of four.entries()) {
    const request = tab.page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/', timeout: 30000 }).catch(() => null);
    const page = await timedFetch(tab.page, '/');
    inPage.push(Math.round(page.ms));
    const timing = (await request)?.timing();
    const ok = page.status === 200 && timing?.responseEnd >= 0 && timing.responseEnd < 1000;
    const loading = tabs.map((t) => t.filesLoading).join('+');
    check(`tab ${i + 1}'s GET / is answered within a second`, ok, `${JSON.stringify(page)}, in the browser ${JSON.stringify(timing)}, files loading in the tabs: ${loading}`);
  }
  console.log(`     while the blurs wait: GET / in the tabs' pages took ${inPage.join(', ')} ms`);
  const fifth = await openTab();
  console.log(`     while the blurs wait: the fifth tab in ${fifth.openMs} ms`);
  check('a fifth tab opens to a working screen within two seconds of its time with nothing waiting', fifth.openMs < idleOpenMs + 2000, `${fifth.openMs} ms, ${idleOpenMs} ms with nothing waiting`);
  await shot(fifth.page, 'fx-03-fifth-tab-while-blurs-wait');
  const settingsMs = await settingsShown(firstTab.page, (page) => shot(page, 'fx-04-first-tab-settings-while-blurs-wait'));
  console.log(`     while the blurs wait: Settings in ${settingsMs} ms`);
  check('Settings in the first tab shows within two seconds of its time with nothing waiting', settingsMs < idleSettingsMs + 2000, `${settingsMs} ms, ${idleSettingsMs} ms with nothing waiting`);
  const checksDone = Date.now();
  const answeredEarly = four.flatMap(blurs).filter((c) => c.answeredAt !== null);
  check('the blurs still waited when the checks ended', answeredEarly.length === 0, `${answeredEarly.length} answered`);
  check('nothing came back 403', tabs.every((t) => t.refused.length === 0), tabs.flatMap((t) => t.refused).join(' | '));
  check('no bridge request went as a plain request', tabs.every((t) => t.plain.length === 0), tabs.flatMap((t) => t.plain).join(' '));
  await firstTab.page.getByRole('button', { name: 'KIVO IMAGES' }).click();

  // ---- let go: every pane gets its blur ------------------------------------
  letGo(picture);
  const released = Date.now();
  const answered = await until(async () => four.flatMap(blurs).every((c) => c.answeredAt !== null), 300000);
  const times = four.map((t, i) => `tab ${i + 1}: ${blurs(t).map((c) => (c.answeredAt === null ? 'none' : `${c.answeredAt - blursSent}`)).join(', ')}`);
  console.log(`     blurs sent at 0, checks done at ${checksDone - blursSent}, let go at ${released - blursSent}; answers (ms) ${times.join('; ')}`);
  check('every blur is answered whole once the picture is let go', answered && four.flatMap(blurs).every((c) => c.status === 200), times.join('; '));
  check(`the blurred picture is a whole ${width}x${height} PNG`, pngSize(blurred) === `${width}x${height}`, pngSize(blurred));
  // Both panes' blurs of the one picture write the one output.
  const paths = await until(async () => {
    const shown = await Promise.all(panes.map((pane) => panePath(firstTab.page, pane)));
    return shown.every((p) => p === blurred) && shown;
  }, 30000);
  check("the first tab's panes both show the blurred picture", paths, paths ? '' : await paneStates(firstTab.page));
  check("the first tab's spinners are gone", await until(async () => (await firstTab.page.locator('[data-testid="fx-menu"] .spin').count()) === 0, 10000));
  for (const [i, tab] of four.entries()) {
    const banner = await bannerText(tab.page);
    check(`tab ${i + 1}: no effect failed and no error shows`, tab.effectErrors.length === 0 && banner === '', `${tab.effectErrors.join(' | ')} ${banner}`);
  }
  await shot(firstTab.page, 'fx-05-tab1-blurred');
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  // Held workers would keep kivo from ending.
  letGo(picture);
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
