// What the page shows of the program's answers, against the real program
// offline (againstKivo.mjs --pass answers.mjs): "Reinstall Python Env" says
// the environment was removed, or why it was not (a file in it that not even
// root may remove: the immutable flag); the model browser says it is offline
// in place of "Loading files…" for good and of an empty search.
// Screenshots go to KIVO_UI_OUT.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

// A Python environment with one file no one may remove; undone at the end
// wherever the reset left it.
const stuck = join(appDir, '.venv', 'lib', 'stuck.py');
mkdirSync(join(appDir, '.venv', 'lib'), { recursive: true });
writeFileSync(stuck, 'x = 1\n');
const chattr = (flag, path) => execFileSync('chattr', [flag, path], { stdio: 'ignore' });
let immutable = false;
try {
  chattr('+i', stuck);
  immutable = true;
} catch {
  console.log('this file system keeps no immutable flag: the failed reset is not shown');
}
function undoImmutable() {
  for (const name of readdirSync(appDir).filter((n) => n.startsWith('.venv'))) {
    try {
      chattr('-i', join(appDir, name, 'lib', 'stuck.py'));
    } catch {
      // not there
    }
  }
}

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

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');

  // ---- Settings: Reinstall Python Env ---------------------------------------
  await page.locator('button[title="Settings"]').click();
  await page.waitForSelector('[data-testid="settings-screen"]');
  const outcome = page.locator('[data-testid="reset-venv-outcome"]');
  if (immutable) {
    await page.click('[data-testid="reset-venv"]');
    await outcome.waitFor();
    const text = await outcome.textContent();
    check(
      'a reset that could not remove the environment says why',
      (await outcome.getAttribute('data-failed')) === 'true' && text.includes('could not be removed: Operation not permitted (os error 1)'),
      text,
    );
    await outcome.scrollIntoViewIfNeeded();
    await shot(page, '01-reset-failed');
    undoImmutable();
  }
  mkdirSync(join(appDir, '.venv', 'lib'), { recursive: true });
  writeFileSync(join(appDir, '.venv', 'lib', 'm.py'), 'x = 1\n');
  await page.click('[data-testid="reset-venv"]');
  const removed = await until(async () => (await outcome.getAttribute('data-failed')) === 'false');
  check('a reset that removed the environment says so', removed && (await outcome.textContent()).includes('was removed') && !existsSync(join(appDir, '.venv')), await outcome.textContent());
  await outcome.scrollIntoViewIfNeeded();
  await shot(page, '02-reset-done');

  // ---- the model browser offline -------------------------------------------
  await page.getByRole('button', { name: 'MODEL BROWSER' }).click();
  await page.waitForSelector('[data-testid="model-manager"]');
  await page.fill('[data-testid="model-search"]', 'flux');
  await page.press('[data-testid="model-search"]', 'Enter');
  await page.click('[data-testid="tab-SEARCH"]');
  const searchError = page.locator('[data-testid="search-error"]');
  check('an offline search says it is offline', await until(async () => (await searchError.textContent()).startsWith('Offline')), await searchError.textContent({ timeout: 500 }).catch(() => 'nothing shown'));
  await page.fill('[data-testid="repo-field"]', 'kivo-test/tiny-schnell');
  await page.press('[data-testid="repo-field"]', 'Enter');
  const filesError = page.locator('[data-testid="repo-files-error"]');
  const saysOffline = await until(async () => (await filesError.textContent()).startsWith('Offline'));
  check('an offline repository says it is offline', saysOffline, await filesError.textContent({ timeout: 500 }).catch(() => 'nothing shown'));
  check('and not that its files are loading', (await page.getByText('Loading files from the Hugging Face HUB').count()) === 0);
  await shot(page, '03-model-browser-offline');

  check('no uncaught page errors', pageErrors.length === 0, pageErrors.join(' | '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
  await shot(page, 'zz-failure').catch(() => {});
} finally {
  undoImmutable();
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
