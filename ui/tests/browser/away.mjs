// KIVO away and back, in Chromium against the real program: while nothing
// answers the page (its socket is cut and a new one refused, every plain
// request to the program fails as a refused or reset connection, answers in
// flight included), the status bar says so in
// a sentence instead of the engine status, GENERATE's error is that
// sentence, and Settings and Tech Lab, never opened before, still open; once
// the program answers again the sentence goes, the screens work and the
// typed prompt is still there, and the page talks over a socket again. Then a fresh tab that has shown no chat
// message sends one while the program is away: no page error, the message
// goes back to the input and the chat says why; once the program answers it
// is sent (ending in the chat's own error: no model here), and a code
// grammar whose fetch was refused meanwhile is fetched again. Screenshots go
// to KIVO_UI_OUT.
import { bridgeTraffic, scriptPageSockets } from './bridgeTraffic.mjs';
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
mkdirSync(outDir, { recursive: true });
const SENTENCE =
  'KIVO does not answer: it may be restarting. If it stopped, start it again and open the newest address it prints ' +
  '(a new start serves on a new address). What you typed stays here.';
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

const profile = mkdtempSync(join(tmpdir(), 'kivo-ui-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const page = context.pages()[0] ?? (await context.newPage());
const pageErrors = [];
const consoleErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));

// The program "away": every request to it fails. A request sent before it
// went away gets no answer either (a long poll of the push path may be
// waiting), as with a program that stopped. The single-use address is left
// to the browser: it only redirects to the page. `refuseGrammar` refuses
// only the Haskell grammar's file, as if the program was gone at the very
// moment it was asked for. Routes of the context reach every tab; so do
// `sockets`, the tabs' sockets to the program.
const sockets = await scriptPageSockets(context);
let away = false;
async function goAway() {
  away = true;
  sockets.refusing = true;
  await sockets.cut();
}
function comeBack() {
  sockets.refusing = false;
  away = false;
}
let refuseGrammar = false;
await context.route('**/*', async (route) => {
  if (away) return route.abort('connectionrefused');
  if (refuseGrammar && /\/assets\/haskell-[^/]*\.js$/.test(new URL(route.request().url()).pathname)) {
    return route.abort('connectionrefused');
  }
  if (new URL(route.request().url()).pathname === '/open') return route.fallback();
  let response;
  try {
    response = await route.fetch({ timeout: 0, maxRedirects: 0 });
  } catch {
    return route.abort('connectionreset');
  }
  if (away) return route.abort('connectionreset');
  return route.fulfill({ response });
});

const traffic = bridgeTraffic(page);
const unreachable = page.locator('[data-testid="kivo-unreachable"]');
const engineStatus = page.locator('[data-testid="engine-status"]');
const banner = page.locator('[data-testid="error-banner"]');
const prompt = page.locator('[data-testid="prompt"]');
const typed = 'a lighthouse in a storm, oil on canvas';
const visible = (selector) => page.locator(selector).isVisible();
const textOf = (locator) => locator.textContent({ timeout: 500 }).catch(() => '');

try {
  await page.goto(base);
  await page.waitForSelector('[data-testid="generate-form"]');
  check('KIVO answering, the status bar shows the engine status', await until(async () => (await textOf(engineStatus)) === 'READY'), await textOf(engineStatus));
  check('KIVO answering, no sentence about it', (await unreachable.count()) === 0);
  check('KIVO answering, the page talks over its socket', sockets.open === 1, `${sockets.open} sockets`);
  await prompt.fill(typed);

  // ---- away ----------------------------------------------------------------
  await goAway();
  check('KIVO away, the status bar says so in a sentence', await until(async () => (await textOf(unreachable)) === SENTENCE), await textOf(unreachable));
  check('KIVO away, the status bar no longer says READY', (await engineStatus.count()) === 0);
  await page.click('[data-testid="submit"]');
  check('KIVO away, GENERATE fails with the sentence', await until(async () => (await textOf(banner)) === SENTENCE), await textOf(banner));
  await shot(page, '01-away-generate');

  await page.locator('button[title="Settings"]').click();
  check('KIVO away, Settings opened for the first time shows', await until(() => visible('[data-testid="settings-screen"]'), 5000));
  check('KIVO away, the sentence stays while Settings is open', (await textOf(unreachable)) === SENTENCE);
  await shot(page, '02-away-settings');
  await page.locator('button[title="Tech Lab"]').click();
  check('KIVO away, Tech Lab opened for the first time shows', await until(() => visible('[data-testid="tech-lab"]'), 5000));
  await shot(page, '03-away-tech-lab');
  const noModule = [...pageErrors, ...consoleErrors].filter((e) => /dynamically imported module|Importing a module script failed/.test(e));
  check('KIVO away, no screen failed to load its code', noModule.length === 0, noModule.join(' | '));

  // ---- back ----------------------------------------------------------------
  const answerOverSocket = traffic.waitForAnswer((a) => a.via === 'socket', 60000).catch(() => null);
  comeBack();
  check('KIVO back, the sentence goes by itself', await until(async () => (await unreachable.count()) === 0 && (await textOf(engineStatus)) === 'READY'), await textOf(unreachable));
  check('KIVO back, the page talks over a socket again', (await answerOverSocket) !== null && sockets.open === 1, `${sockets.open} sockets`);
  check('KIVO back, Tech Lab is still shown', await visible('[data-testid="tech-lab"]'));
  await page.locator('button[title="Settings"]').click();
  check('KIVO back, Settings shows', await until(() => visible('[data-testid="settings-screen"]'), 5000));
  await shot(page, '04-back-settings');
  await page.getByRole('button', { name: 'KIVO IMAGES' }).click();
  await page.waitForSelector('[data-testid="generate-form"]');
  check('KIVO back, the typed prompt is still there', (await prompt.inputValue()) === typed, await prompt.inputValue());
  await shot(page, '05-back-generate');
  check('no uncaught page errors', pageErrors.length === 0, pageErrors.join(' | '));

  // ---- a fresh tab: a chat message sent while KIVO is away -----------------
  // The tab has shown no chat message, so nothing of the chat's rendering has
  // run yet. Expected in its console: the browser's log of each refused
  // request, the page's note of a command that failed with the sentence,
  // the push path's retries and, once KIVO answers, the chat's own error
  // (no model here). Any other console error, and any page error, is a fault.
  const tab = await context.newPage();
  const tabErrors = [];
  const expectedLog = (text) => /^Failed to load resource: |^push path:|^chat: /.test(text) || text.endsWith(`: ${SENTENCE}`);
  tab.on('pageerror', (e) => tabErrors.push(String(e)));
  tab.on('console', (m) => {
    if (m.type() === 'error' && !expectedLog(m.text())) tabErrors.push(m.text());
  });
  const chatInput = tab.locator('[data-testid="chat-input"]');
  const chatStatus = tab.locator('[data-testid="chat-status"]');
  const sections = tab.locator('[data-testid="chat-section"]');
  const tabUnreachable = tab.locator('[data-testid="kivo-unreachable"]');
  const message = 'Write a haiku about rain, then print it in Haskell:\n```haskell\nmain = putStrLn "rain on the roof"\n```';
  await tab.goto(base);
  await tab.waitForSelector('[data-testid="generate-form"]');
  await tab.getByRole('button', { name: 'KIVO TEXT' }).click();
  await tab.waitForSelector('[data-testid="chat-screen"]');
  check('fresh tab, no chat message shown yet', (await sections.count()) === 0);

  await goAway();
  check('fresh tab, KIVO away, the status bar says so', await until(async () => (await textOf(tabUnreachable)) === SENTENCE), await textOf(tabUnreachable));
  await chatInput.fill(message);
  await tab.click('[data-testid="chat-send"]');
  check('KIVO away, the chat message is back in the input', await until(async () => (await chatInput.inputValue()) === message), await chatInput.inputValue());
  check('KIVO away, the chat says KIVO does not answer', await until(async () => (await textOf(chatStatus)) === SENTENCE), await textOf(chatStatus));
  check('KIVO away, the message is not shown as sent', (await sections.count()) === 0);
  check('KIVO away, the message can be sent again', await until(async () => (await tab.locator('[data-testid="chat-send"]').count()) === 1));
  await shot(tab, '06-away-chat-not-sent');
  check('KIVO away, no page error from the chat', tabErrors.length === 0, tabErrors.join(' | '));

  // Back, but the grammar's file is refused once more (as if KIVO went away
  // again at that moment): the message shows with its code as plain text.
  refuseGrammar = true;
  comeBack();
  check('KIVO back, the sentence goes from the status bar', await until(async () => (await tabUnreachable.count()) === 0), await textOf(tabUnreachable));
  check('KIVO back, the chat no longer says KIVO does not answer', await until(async () => (await textOf(chatStatus)) !== SENTENCE), await textOf(chatStatus));
  check('KIVO back, the message is still in the input', (await chatInput.inputValue()) === message, await chatInput.inputValue());
  await tab.click('[data-testid="chat-send"]');
  const userSection = tab.locator('[data-testid="chat-section"][data-role="user"]');
  check('KIVO back, the message is sent and shown', await until(async () => (await userSection.count()) === 1 && (await userSection.textContent()).includes('haiku about rain')), await textOf(userSection));
  check('KIVO back, the input is free', (await chatInput.inputValue()) === '', await chatInput.inputValue());
  check('KIVO back, the chat ends in its own error', await until(async () => (await textOf(chatStatus)).startsWith('Error'), 60000), await textOf(chatStatus));
  check('KIVO back, the message stays after the error', (await userSection.count()) === 1);
  const plainCode = userSection.locator('pre code');
  check('a refused grammar leaves the code as plain text', (await textOf(plainCode)).includes('putStrLn') && (await userSection.locator('code.language-haskell').count()) === 0, await textOf(plainCode));
  await shot(tab, '07-back-chat-sent');

  // Away and back once more, the grammar served now: it is fetched again.
  await goAway();
  check('KIVO away again, the status bar says so', await until(async () => (await textOf(tabUnreachable)) === SENTENCE), await textOf(tabUnreachable));
  refuseGrammar = false;
  comeBack();
  check('KIVO back again, the refused grammar is fetched and the code highlighted', await until(async () => (await userSection.locator('code.language-haskell').count()) === 1));
  await shot(tab, '08-back-chat-highlighted');
  check('fresh tab, no page error throughout', tabErrors.length === 0, tabErrors.join(' | '));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
  await shot(page, 'zz-failure').catch(() => {});
} finally {
  // Handlers still waiting on a long poll must not answer a closed page.
  await context.unrouteAll({ behavior: 'ignoreErrors' });
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
