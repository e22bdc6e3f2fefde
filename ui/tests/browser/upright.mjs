// A PNG whose eXIf chunk turns it, in Chromium against the real program
// (againstKivo.mjs --pass upright.mjs): Chromium turns it itself, so the page
// leaves it be, and it shows upright in its pane, in the full-window viewer
// and in its card, as KIVO's window shows it (window_program_tests).
// Screenshots go to KIVO_UI_OUT.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';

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
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

// 192 x 128 stored, its left half red and its right half blue, with an eXIf
// chunk saying 6: shown 128 x 192, red on top.
function turnedPng() {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const width = 192;
  const height = 128;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set(x < width / 2 ? [255, 0, 0] : [0, 0, 255], 1 + x * 3);
  const tiff = Buffer.from([0x4d, 0x4d, 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('eXIf', tiff),
    chunk('IDAT', deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The mean colour (r, g, b) of the 5 x 5 pixels around (x, y) of a screenshot.
function colourAt(file, x, y) {
  const text = execFileSync('convert', [file, '-crop', `5x5+${Math.round(x) - 2}+${Math.round(y) - 2}`, '+repage', '-scale', '1x1!', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]', 'info:']);
  return String(text).trim().split(' ').map(Number);
}
const reddish = ([r, g, b]) => r > 180 && g < 80 && b < 80;
const bluish = ([r, g, b]) => b > 180 && r < 80 && g < 80;

mkdirSync(join(appDir, 'renders'), { recursive: true });
writeFileSync(join(appDir, 'renders', 'turned.png'), turnedPng());

const profile = mkdtempSync(join(tmpdir(), 'kivo-ui-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const page = context.pages()[0] ?? (await context.newPage());
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

// The picture `selector` names, once loaded: shown taller than wide with red
// on top and blue below, and left untouched by the page.
async function expectUpright(where, selector, name) {
  const img = page.locator(selector);
  await img.waitFor();
  await page.waitForFunction((s) => {
    const found = document.querySelector(s);
    return found?.complete && found.naturalWidth > 0;
  }, selector);
  await settled(page);
  const box = await img.boundingBox();
  const file = join(outDir, `${name}.png`);
  await page.screenshot({ path: file });
  const top = colourAt(file, box.x + box.width / 2, box.y + box.height / 4);
  const bottom = colourAt(file, box.x + box.width / 2, box.y + (3 * box.height) / 4);
  check(`${where}: upright, red on top and blue below`, box.height > box.width && reddish(top) && bluish(bottom), `${JSON.stringify(box)} top ${top} bottom ${bottom}`);
  const touched = await img.evaluate((e) => e.style.transform || e.dataset.upright || '');
  check(`${where}: the page leaves Chromium's turn alone`, touched === '', touched);
}

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');
  const card = page.locator('[data-testid="render-file"][data-path$="/turned.png"]');
  await card.waitFor();
  await expectUpright('its card', '[data-testid="render-file"][data-path$="/turned.png"] img', '01-card');
  await card.locator('[data-testid="file-load"]').click();
  await expectUpright('the RENDER pane', '[data-testid="pane-render"] img', '02-pane');
  await page.locator('[data-testid="pane-render"] img').click();
  await expectUpright('the full-window viewer', '[data-testid="full-screen-viewer"] img', '03-viewer');
  check('no uncaught page errors', pageErrors.length === 0, pageErrors.join(' | '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
  await page.screenshot({ path: join(outDir, 'zz-failure.png') }).catch(() => {});
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
