// Browser pass (againstKivo.mjs --picture-worker <the tests' worker>): an
// effect KIVO takes long over, as the user meets it.
//
// Stop: a planted OpenEXR whose opening keeps its reader busy for minutes
// takes the place of a picture shown in SOURCE 1 (its size was read while it
// was a plain one). FX > Invert Image RGB on it: within two seconds of the
// click (timed in the page) the menu says the effect of that picture is
// taking long and offers Stop; Stop frees the menu at once, says nothing is
// wrong, KIVO answers the command, and the worker reading the file is gone
// a moment later.
//
// Relaunch: Invert on a picture the tests' worker holds while
// "<picture>.hold" exists, and Relaunch pressed meanwhile. KIVO relaunches
// without waiting for the effect (it ends it, not run, and the page sends it
// again to the relaunched KIVO), the menu says so, and once the picture is
// let go the effect's output shows in the pane, no error said.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readlinkSync, renameSync, writeSync } from 'node:fs';
import { basename, join } from 'node:path';
import { heldBy, hold as holdPicture, letGo } from './heldPictures.mjs';
import { interfaceShown, watchTab } from './tabWatch.mjs';
import { pageFetch } from './pageProof.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
mkdirSync(outDir, { recursive: true });

// What the page answers in two seconds at most.
const SENTENCE_BOUND_MS = 2000;
// A bound against a hang only.
const HANG_MS = 30000;
const slowText = (effect, name) => `${effect} of ${name} is taking long.`;
const againText = (effect, name) => `KIVO relaunched: ${effect} of ${name} runs again.`;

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

// An OpenEXR file as app/pictures/tests/hostile_exr.h's "reads for long":
// 10,000,256 lines of DWAB in 1,800 channels and no pixel data. OpenEXR's
// opening walks every line once for every channel (minutes), then the read
// fails on the missing data. About 350 kB, its chunk table a hole.
function writeSlowExr(path) {
  const channels = 1800;
  const height = 10_000_000 + 256;
  const linesPerChunk = 256;
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v >>> 0);
    return b;
  };
  const f32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeFloatLE(v);
    return b;
  };
  const attribute = (name, type, value) => Buffer.concat([Buffer.from(`${name}\0${type}\0`, 'latin1'), u32(value.length), value]);
  const list = Buffer.concat([
    ...Array.from({ length: channels }, (_, i) => Buffer.concat([Buffer.from(`c${i}\0`, 'latin1'), u32(1), u32(0), u32(1), u32(1)])),
    Buffer.from([0]),
  ]);
  const box = Buffer.concat([u32(0), u32(0), u32(0), u32(height - 1)]);
  const head = Buffer.concat([
    Buffer.from([0x76, 0x2f, 0x31, 0x01]),
    u32(2),
    attribute('channels', 'chlist', list),
    attribute('compression', 'compression', Buffer.from([9])),
    attribute('dataWindow', 'box2i', box),
    attribute('displayWindow', 'box2i', box),
    attribute('lineOrder', 'lineOrder', Buffer.from([0])),
    attribute('pixelAspectRatio', 'float', f32(1)),
    attribute('screenWindowCenter', 'v2f', Buffer.concat([u32(0), u32(0)])),
    attribute('screenWindowWidth', 'float', f32(1)),
    Buffer.from([0]),
  ]);
  const table = Math.ceil(height / linesPerChunk) * 8;
  const fd = openSync(path, 'w');
  try {
    writeSync(fd, head, 0, head.length, 0);
    // The table's last byte written, the rest a hole.
    writeSync(fd, Buffer.from([0]), 0, 1, head.length + table - 1);
  } finally {
    closeSync(fd);
  }
}

// The processes but KIVO (which opens a picture for a moment to serve it to
// the pane) that have `picture` open: a worker works on the descriptor it
// was handed, or on the sealed copy named after it that an OpenEXR loader
// reads.
const kivoPid = process.env.KIVO_UI_KIVO_PID;
function holders(picture) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name) && name !== kivoPid)) {
    try {
      for (const fd of readdirSync(`/proc/${pid}/fd`)) {
        const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        if (target === picture || target === `/memfd:kivo-picture ${basename(picture)} (deleted)`) {
          found.push(Number(pid));
          break;
        }
      }
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const bannerText = (page) => page.evaluate(() => document.querySelector('[data-testid="error-banner"]')?.textContent.trim() ?? '');
const fxNote = (page) => page.evaluate(() => document.querySelector('[data-testid="pane-source1"] [data-testid="fx-slow"]')?.textContent.trim() ?? '');
const inSource1 = (page) => page.evaluate(() => document.querySelector('[data-testid="pane-source1"]')?.dataset.path ?? null);
// The menu offers the effects again: no spinner, no sentence.
const menuFree = (page) =>
  page.evaluate(() => {
    const menu = document.querySelector('[data-testid="pane-source1"] [data-testid="fx-menu"]');
    return Boolean(menu && !menu.querySelector('.spin') && !menu.querySelector('[data-testid="fx-slow"]') && [...menu.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Invert Image RGB'));
  });
const launchOf = async (page) => JSON.parse((await pageFetch(page, '/session')).text).launch;
const inverts = (tab) => tab.commands.filter((c) => c.target === '/invoke/invert_image');

async function pickSource1(page, picture) {
  await page.click('button[title="Choose image source 1"]');
  await page.locator(`[data-testid="file-picker"] .fileitem[title="${picture}"]`).click();
  return until(async () => (await inSource1(page)) === picture, HANG_MS);
}

// Clicks FX > `effect` in SOURCE 1; the page notes when the effect was
// clicked and when the menu's sentence first showed, in its own clock (the
// harness's round trips take seconds on a busy machine, the page's do not).
async function runEffect(page, effect) {
  const box = page.locator('[data-testid="pane-source1"]');
  await box.locator('[data-testid="fx"]').click();
  await page.evaluate((name) => {
    window.kivoClicked = undefined;
    window.kivoSlowShown = undefined;
    const clicked = (e) => {
      if (e.target.closest?.('[data-testid="fx-menu"] button')?.textContent.trim() !== name) return;
      window.kivoClicked = performance.now();
      document.removeEventListener('click', clicked, true);
    };
    document.addEventListener('click', clicked, true);
    const seen = new MutationObserver(() => {
      if (!document.querySelector('[data-testid="pane-source1"] [data-testid="fx-slow"]')) return;
      window.kivoSlowShown = performance.now();
      seen.disconnect();
    });
    seen.observe(document.body, { childList: true, subtree: true, characterData: true });
  }, effect);
  await box.locator('[data-testid="fx-menu"] button', { hasText: effect }).click();
}
const slowShownAfter = (page) =>
  until(() => page.evaluate(() => (window.kivoSlowShown === undefined ? undefined : window.kivoSlowShown - window.kivoClicked)), HANG_MS);

const planted = join(appDir, 'planted.exr');
const held = join(appDir, 'held.png');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const tab = watchTab(await context.newPage());
  const { page } = tab;
  const effectErrors = [];
  page.on('console', (m) => m.type() === 'error' && m.text().startsWith('effect') && effectErrors.push(m.text()));

  // ---- Stop ---------------------------------------------------------------
  execFileSync('convert', ['-size', '64x64', 'xc:#3070a0', planted]);
  execFileSync('convert', ['-seed', '9', '-size', '320x240', 'plasma:fractal', held]);
  await page.goto(base);
  await interfaceShown(page);
  check('the plain OpenEXR is in SOURCE 1', await pickSource1(page, planted));
  const replacement = `${planted}.new`;
  writeSlowExr(replacement);
  renameSync(replacement, planted);

  await runEffect(page, 'Invert Image RGB');
  const shownMs = await slowShownAfter(page);
  console.log(`     the sentence showed ${shownMs === undefined ? 'never' : `${Math.round(shownMs)} ms`} after the click`);
  check('the menu says the effect is taking long within two seconds of the click', shownMs !== undefined && shownMs < SENTENCE_BOUND_MS, `${shownMs} ms`);
  check('the sentence names the effect and the picture', (await fxNote(page)) === slowText('Invert Image RGB', 'planted.exr'), await fxNote(page));
  check('Stop is offered', (await page.locator('[data-testid="pane-source1"] [data-testid="fx-stop"]').count()) === 1);
  const readers = await until(async () => holders(planted).length > 0 && holders(planted), HANG_MS);
  check('a worker reads the planted file', readers, 'none');
  check('nothing is said to be wrong meanwhile', (await bannerText(page)) === '', await bannerText(page));
  await shot(page, 'effect-01-taking-long');

  const [invert] = inverts(tab);
  await page.locator('[data-testid="pane-source1"] [data-testid="fx-stop"]').click();
  check('Stop frees the menu at once', await until(() => menuFree(page), 2000));
  check('the page asked KIVO to stop that command', await until(async () => invert?.stoppedAt, 5000), JSON.stringify(invert));
  check('KIVO answers the stopped command', await until(async () => invert.answeredAt !== null, HANG_MS), JSON.stringify(invert));
  const gone = await until(async () => holders(planted).length === 0, 10000);
  check('the worker that read the planted file is gone', gone, `still open in ${holders(planted).join(', ')} (before: ${readers})`);
  console.log(`     stopped: answered ${invert.answeredAt - invert.stoppedAt} ms after the stop (status ${invert.status})`);
  await sleep(500);
  check('nothing is said to be wrong after the stop', (await bannerText(page)) === '' && effectErrors.length === 0, `${await bannerText(page)} ${effectErrors.join(' | ')}`);
  check('SOURCE 1 still shows the planted file', (await inSource1(page)) === planted);
  await shot(page, 'effect-02-stopped');
  await page.locator('[data-testid="pane-source1"] [data-testid="fx-menu"] button[title="Close"]').click();

  // ---- Relaunch meanwhile -------------------------------------------------
  check('the plain picture is in SOURCE 1', await pickSource1(page, held));
  holdPicture(held);
  const launchBefore = await launchOf(page);
  const sentBefore = inverts(tab).length;
  await runEffect(page, 'Invert Image RGB');
  check('the held effect is said to take long', (await slowShownAfter(page)) !== undefined && (await fxNote(page)) === slowText('Invert Image RGB', 'held.png'), await fxNote(page));
  // The worker and what it started in its namespaces: each holds the picture.
  const firstWorkers = await until(async () => heldBy(held).length > 0 && heldBy(held), HANG_MS);
  check("the test's worker holds the picture", firstWorkers);
  await page.click('[data-testid="relaunch"]');
  const relaunched = await until(async () => (await fxNote(page)) === againText('Invert Image RGB', 'held.png'), HANG_MS);
  check('the relaunch does not wait for the effect, and the menu says it runs again', relaunched, await fxNote(page));
  const launchAfter = await until(async () => {
    const launch = await launchOf(page);
    return launch !== launchBefore && launch;
  }, HANG_MS);
  check('KIVO relaunched while the picture was still held', launchAfter && existsSync(`${held}.hold`), `${launchBefore} -> ${launchAfter}`);
  const againHeld = await until(async () => {
    const now = heldBy(held);
    return now.length > 0 && now.every((pid) => !firstWorkers.includes(pid));
  }, HANG_MS);
  check('the relaunched KIVO runs the effect again, in a worker of its own; the first is gone', againHeld, `held by ${heldBy(held)}, first ${firstWorkers}`);
  check('Stop is still offered', (await page.locator('[data-testid="pane-source1"] [data-testid="fx-stop"]').count()) === 1);
  check('nothing is said to be wrong meanwhile', (await bannerText(page)) === '', await bannerText(page));
  await shot(page, 'effect-03-runs-again-after-relaunch');

  letGo(held);
  const output = join(appDir, 'temp', 'held-invert.png');
  check("the effect's output shows in SOURCE 1", await until(async () => (await inSource1(page)) === output, 60000), await inSource1(page));
  // Turned away unrun (503), or its socket ended by the relaunch before the answer: sent again.
  const sent = inverts(tab).slice(sentBefore);
  check('the effect was sent again after the relaunch and done', sent.length >= 2 && sent.slice(0, -1).every((c) => c.status !== 200) && sent.at(-1).status === 200, JSON.stringify(sent));
  check('no error is said', (await bannerText(page)) === '' && effectErrors.length === 0, `${await bannerText(page)} ${effectErrors.join(' | ')}`);
  await shot(page, 'effect-04-done-after-relaunch');
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  // Held workers would keep kivo from ending.
  letGo(held);
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
