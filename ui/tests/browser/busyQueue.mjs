// Browser pass (againstKivo.mjs --picture-worker <the tests' worker>): the
// picture queue full, as the user meets it. Other tabs of the browser fill
// it with blurs of a picture the tests' worker holds; the user's tab, its
// picture in SOURCE 1, runs FX Gaussian Blur: the command fails at once and
// the page shows KIVO's sentence ("KIVO is busy: ..."), sent once, never
// taken for a restart and sent again. "At once" is weighed against the same
// click on a picture that cannot be read, with nothing waiting: on a machine
// busier than its cores the page itself may take a second or more.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { request as httpRequest } from 'node:http';
import { linkSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { interfaceShown, watchTab } from './tabWatch.mjs';
import { proofFor } from './pageProof.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
mkdirSync(outDir, { recursive: true });

const QUEUE_BUSY = 'KIVO is busy: too many picture commands are waiting; try again in a moment';
// Blurs sent by each helper tab's session: fewer than a session may have
// under way at once (32), whatever moment the queue takes them.
const PER_SESSION = 16;
const HELPERS = 5;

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
  while (!(value = await fn().catch(() => undefined)) && Date.now() < end) await sleep(50);
  return value;
}

// The picture the helpers blur, held by the tests' worker while its second
// name exists; the user's tab shows another one (the seeded source.png).
const held = join(appDir, 'held.jpg');
execFileSync('convert', ['-seed', '3', '-size', '320x240', 'plasma:fractal', '-quality', '90', held]);
const hold = `${held}.hold`;
// A picture no reader takes: its blur fails as soon as a worker reads it.
const broken = join(appDir, 'broken.png');
writeFileSync(broken, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(64, 7)]));

// POST /invoke/<name> from node with the proof of a tab's secret; resolves
// with {status, text} once answered (a held blur: once let go).
function invokeAs(secret, origin, name, args) {
  const body = JSON.stringify(args);
  const target = `/invoke/${name}`;
  const address = new URL(origin);
  return new Promise((resolve) => {
    const req = httpRequest(
      {
        host: address.hostname,
        port: address.port,
        path: target,
        method: 'POST',
        headers: {
          Origin: origin,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
          'X-Kivo-Auth': proofFor(secret, 'POST', target, origin, body),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
        res.on('error', () => resolve({ status: 0, text }));
      },
    );
    req.on('error', (e) => resolve({ status: 0, text: String(e) }));
    req.end(body);
  });
}

const bannerText = (page) => page.evaluate(() => document.querySelector('[data-testid="error-banner"]')?.textContent.trim() ?? '');
const paneShows = (page, pane, path) =>
  page.evaluate(([id, p]) => {
    const box = document.querySelector(`[data-testid="pane-${id}"]`);
    const img = box?.querySelector('img');
    return box?.dataset.path === p && img?.complete && img.naturalWidth > 0;
  }, [pane, path]);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const helperSends = [];
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const user = watchTab(await context.newPage());
  await user.page.goto(base);
  await interfaceShown(user.page);
  const source = join(appDir, 'source.png');
  await user.page.click('button[title="Choose image source 1"]');
  await user.page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'source.png' }).click();
  check("the user's picture shows in SOURCE 1", await until(() => paneShows(user.page, 'source1', source), 30000));

  // ---- with nothing waiting: a blur that fails ------------------------------
  await user.page.click('button[title="Second image source"]');
  await user.page.click('button[title="Choose image source 2"]');
  await user.page.locator('[data-testid="file-picker"] .fileitem', { hasText: 'broken.png' }).click();
  const brokenBox = user.page.locator('[data-testid="pane-source2"]');
  await brokenBox.locator('[data-testid="fx"]').click();
  const idleClicked = Date.now();
  await brokenBox.locator('[data-testid="fx-menu"] button', { hasText: 'Gaussian Blur' }).click();
  const idleShown = await until(async () => (await bannerText(user.page)) !== '', 30000);
  const idleMs = Date.now() - idleClicked;
  check("with nothing waiting, a failed blur's error shows", idleShown, await bannerText(user.page));
  console.log(`     with nothing waiting, a failed blur's error showed ${idleMs} ms after the click`);

  // ---- other tabs fill the picture queue ------------------------------------
  // Their sessions outlive their pages.
  const sessions = [];
  for (let i = 0; i < HELPERS; i++) {
    const page = await context.newPage();
    await page.goto(base);
    await interfaceShown(page);
    sessions.push(await page.evaluate(() => [sessionStorage.getItem('kivo-session'), location.origin]));
    await page.close();
  }
  rmSync(hold, { force: true });
  linkSync(held, hold);
  const answers = [];
  for (const [secret, origin] of sessions) {
    for (let i = 0; i < PER_SESSION; i++) {
      helperSends.push(invokeAs(secret, origin, 'gaussian_blur', { path: held, sigma: 8 }).then((a) => answers.push(a)));
    }
  }
  // More are sent than the queue holds: once one is turned away as busy, the
  // queue is full, and stays so while the picture is held.
  const full = await until(async () => answers.some((a) => a.status === 429), 60000);
  const early = answers.filter((a) => !(a.status === 429 && JSON.parse(a.text) === QUEUE_BUSY));
  check('the picture queue fills: the blurs past it are answered busy at once', full && early.length === 0, JSON.stringify(answers.slice(0, 5)));

  // ---- the user's tab runs one more picture command -------------------------
  // The error shown before goes by itself (its timer would clear the next one).
  check('the earlier error has gone', await until(async () => (await bannerText(user.page)) === '', 30000));
  const box = user.page.locator('[data-testid="pane-source1"]');
  await box.locator('[data-testid="fx"]').click();
  const clicked = Date.now();
  await box.locator('[data-testid="fx-menu"] button', { hasText: 'Gaussian Blur' }).click();
  const shown = await until(async () => (await bannerText(user.page)) === QUEUE_BUSY, 10000);
  const shownMs = Date.now() - clicked;
  console.log(`     the sentence showed ${shownMs} ms after the click`);
  check(
    "the page shows the queue's busy sentence within two seconds of a failed blur's time with nothing waiting",
    shown && shownMs < idleMs + 2000,
    `${shownMs} ms, ${idleMs} ms with nothing waiting: "${await bannerText(user.page)}"`,
  );
  await shot(user.page, 'busy-01-fx-while-queue-full');
  // Nothing is sent again meanwhile (a restart's answer would be, every 250 ms).
  await sleep(1500);
  const blurs = user.commands.filter((c) => c.target === '/invoke/gaussian_blur');
  const [failedBlur, busyBlur] = blurs;
  check('the blur was sent once and answered 429', blurs.length === 2 && failedBlur.status === 400 && busyBlur.status === 429, JSON.stringify(blurs));
  if (busyBlur?.answeredAt) console.log(`     KIVO answered it ${busyBlur.answeredAt - busyBlur.sentAt} ms after the page sent it`);
  check("the pane's spinner is gone", (await box.locator('.spin').count()) === 0);
  check('the page does not say KIVO is restarting or away', !(await user.page.locator('text=/relaunches|does not answer/').count()));
  check("the user's tab still shows its picture", await paneShows(user.page, 'source1', source));
  console.log(`     ${HELPERS * PER_SESSION} blurs sent from ${HELPERS} tabs, ${answers.length} turned away as busy while held`);
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  // Held workers would keep kivo from ending.
  rmSync(hold, { force: true });
  await Promise.race([Promise.all(helperSends), sleep(120000)]);
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
