// Browser pass over the interface's session against the real program (no
// display: the browser path). Starts the fake account service and `kivo` in a
// temporary home and checks, in Chromium:
// - a bare page says what to open and calls nothing;
// - the printed address opens the interface; the secret leaves the address bar;
// - the browser's cookie, replayed from a raw client with a forged Origin, gets nothing;
// - a reload keeps the session; the used address opened again lands on the page
//   in the same browser and is spent for another;
// - a second launch makes the running copy print a fresh address that works;
// - a restart comes back on the same port and the open page reconnects; an
//   image whose signed address the restart made stale loads again.
//
//   node session.mjs --kivo build/app/kivo \
//       --fake-service build/service-client/tests/fake_service --out <dir>
import { chromium } from 'playwright-core';
import { createHmac } from 'node:crypto';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

function argument(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`--${name} missing`);
  return process.argv[i + 1];
}
const kivoProgram = resolve(argument('kivo'));
const fakeServiceProgram = resolve(argument('fake-service'));
const outDir = resolve(argument('out'));
mkdirSync(outDir, { recursive: true });
// A bound for a hung child only.
const deadlineMs = 120_000;
const ADDRESS = /^KIVO interface: (http:\/\/127\.0\.0\.1:(\d+)\/open\?token=[0-9a-f]{64})$/;

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ': ' + detail}`);
}

// A child whose stdout lines are kept; waits for a line after a given index.
function run(program, args, env) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const lines = [];
  const waiters = new Set();
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  const ended = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  ended.then(() => [...waiters].forEach((w) => w()));
  // The first line at or after `from` that `match` accepts: [index, match result].
  function line(match, from = 0, what = 'a line') {
    return new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => finish(new Error(`${what}: none within ${deadlineMs} ms`)), deadlineMs);
      const look = () => {
        for (let i = from; i < lines.length; i++) {
          const found = match(lines[i]);
          if (found) return finish(null, [i, found]);
        }
        if (child.exitCode !== null || child.signalCode !== null) finish(new Error(`${what}: the program ended first\n${err}`));
      };
      function finish(error, value) {
        clearTimeout(timer);
        waiters.delete(look);
        if (error) reject(error);
        else resolveLine(value);
      }
      waiters.add(look);
      look();
    });
  }
  return { child, lines, line, ended, stderr: () => err };
}

async function stop(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), deadlineMs);
  proc.child.kill('SIGTERM');
  await proc.ended;
  clearTimeout(timer);
}

// A request from outside any browser: {status, body}.
function raw(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolveReply, reject) => {
    const req = request(url, { method, headers }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolveReply({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// The page's own call, with the secret it keeps.
const pageInvoke = (page, name, args = {}) =>
  page.evaluate(
    ([n, a]) =>
      fetch(`/invoke/${n}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kivo-Session': sessionStorage.getItem('kivo-session') },
        body: JSON.stringify(a),
      }).then((r) => r.status),
    [name, args],
  );

const isBridgeCall = (path) => path.startsWith('/invoke/') || ['/events', '/session', '/asset', '/open'].includes(path);
function recordBridgeCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (isBridgeCall(path)) calls.push(path);
  });
  return calls;
}

async function interfaceShown(page) {
  await page.waitForSelector('[data-testid="generate-form"]', { timeout: 30000 });
  // The status bar's version comes from a command: the session works.
  await page.waitForFunction(() => document.querySelector('[data-testid="version"]')?.textContent, null, { timeout: 30000 });
  return true;
}

const shot = (page, name) => page.screenshot({ path: join(outDir, `${name}.png`) });

const home = mkdtempSync(join(tmpdir(), 'kivo-ui-session-'));
const appDir = join(home, 'KIVO');
mkdirSync(appDir, { recursive: true });
writeFileSync(join(appDir, 'shown.png'), Buffer.from('not really a png'));
const pixelPath = join(appDir, 'pixel.png');
writeFileSync(pixelPath, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64'));

// An <img> added to the page with `src`; resolves with its final src once it loaded (or '' when it failed for good).
const showImage = (page, src) =>
  page.evaluate(
    (s) =>
      new Promise((done) => {
        const img = document.createElement('img');
        img.dataset.testid = 'probe-image';
        img.addEventListener('load', () => done(img.getAttribute('src')));
        // The page's own handler may renew the address first; a second failure is final.
        let failures = 0;
        img.addEventListener('error', () => {
          failures += 1;
          if (failures > 1) done('');
        });
        img.src = s;
        document.body.append(img);
      }),
    src,
  );

let service;
let kivo;
let browser;
try {
  service = run(fakeServiceProgram, [], process.env);
  const [, servicePort] = await service.line((l) => l.match(/^listening (\d+)$/)?.[1], 0, 'fake_service');
  const env = {
    HOME: home,
    SHELL: '/bin/sh',
    PATH: '/usr/bin:/bin',
    TMPDIR: home,
    XDG_CACHE_HOME: join(home, '.cache'),
    HF_HOME: join(home, 'hf'),
    HF_HUB_OFFLINE: '1',
    HF_ENDPOINT: `http://127.0.0.1:${servicePort}`,
    KIVO_SERVICE_URL: `http://127.0.0.1:${servicePort}`,
  };
  kivo = run(kivoProgram, [], env);
  const [, [, firstAddress, portText]] = await kivo.line((l) => l.match(ADDRESS), 0, 'kivo address');
  const origin = `http://127.0.0.1:${portText}`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const viewport = { width: 1400, height: 900 };

  // 1. A bare page: one sentence, no call to the program.
  const stranger = await browser.newContext({ viewport });
  const bare = await stranger.newPage();
  const bareCalls = recordBridgeCalls(bare);
  await bare.goto(origin + '/');
  await bare.waitForSelector('[data-testid="no-session"]');
  const sentence = (await bare.textContent('[data-testid="no-session"]')).trim();
  check('a bare page says to open the address KIVO printed', /open the address KIVO printed/.test(sentence), sentence);
  check('a bare page draws no interface', (await bare.locator('[data-testid="generate-form"]').count()) === 0);
  await bare.waitForLoadState('networkidle');
  check('a bare page calls nothing', bareCalls.length === 0, bareCalls.join(' '));
  await shot(bare, 'session-01-bare-page');

  // 2. The printed address opens the interface; the secret leaves the address bar.
  const user = await browser.newContext({ viewport });
  const page = await user.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(firstAddress);
  check('the printed address opens the interface', await interfaceShown(page));
  check('the address bar keeps no secret', page.url() === origin + '/', page.url());
  const secret = await page.evaluate(() => sessionStorage.getItem('kivo-session'));
  check('the tab keeps the session secret', /^[0-9a-f]{64}$/.test(secret ?? ''));
  check('the served page holds no secret', !(await page.content()).includes(secret));
  check('history holds no secret', !(await page.evaluate(() => location.href + document.referrer)).includes(secret));
  await shot(page, 'session-02-opened');

  // 3. The cookie alone, replayed from a raw client with a forged Origin, gets nothing.
  const cookies = await user.cookies(origin);
  const cookie = cookies.find((c) => c.name === `kivo_session_${portText}`);
  check('the cookie is HttpOnly and SameSite=Strict', cookie?.httpOnly === true && cookie?.sameSite === 'Strict', JSON.stringify(cookie));
  const forged = { Cookie: `${cookie?.name}=${cookie?.value}`, Origin: origin, 'Content-Type': 'application/json' };
  const replays = [
    ['POST /invoke/get_kivo_settings', `${origin}/invoke/get_kivo_settings`, 'POST', '{}'],
    ['POST /invoke/list_dir', `${origin}/invoke/list_dir`, 'POST', JSON.stringify({ path: appDir })],
    ['GET /events', `${origin}/events?after=0&wait_ms=0`, 'GET'],
    ['GET /session', `${origin}/session`, 'GET'],
    ['GET /asset', `${origin}/asset?path=${encodeURIComponent(join(appDir, 'shown.png'))}`, 'GET'],
  ];
  for (const [what, url, method, body] of replays) {
    const reply = await raw(url, { method, headers: forged, body });
    check(`the cookie alone: ${what} refused`, reply.status === 403 && !reply.body.includes('not really'), `${reply.status} ${reply.body}`);
  }
  const withSecret = await raw(`${origin}/invoke/get_kivo_settings`, {
    method: 'POST',
    headers: { ...forged, 'X-Kivo-Session': secret },
    body: '{}',
  });
  check('the cookie with the tab secret is answered', withSecret.status === 200, String(withSecret.status));

  // 4. A reload keeps the session.
  await page.reload();
  check('a reload shows the interface again', await interfaceShown(page));
  check('a reload keeps the session', (await pageInvoke(page, 'get_kivo_settings')) === 200);

  // 5. The used address again: the same browser lands on the page, another is refused.
  const again = await user.newPage();
  await again.goto(firstAddress);
  check('the used address lands a browser with a session on the page', await interfaceShown(again));
  await shot(again, 'session-03-used-address-same-browser');
  await again.close();
  const refused = await stranger.newPage();
  const answer = await refused.goto(firstAddress);
  check('the used address is spent for another browser', answer.status() === 403 && /has been used/.test(await refused.textContent('body')));
  await refused.close();

  // 6. A second launch: the running copy prints a fresh address, the second says so.
  const printedBefore = kivo.lines.length;
  const second = run(kivoProgram, [], env);
  const ended = await second.ended;
  check('a second launch ends with 0', ended.code === 0, JSON.stringify(ended));
  const said = second.lines.filter((l) => l.startsWith('KIVO is already running'));
  check('a second launch says where the fresh address is', said.length === 1 && /printed a fresh interface address/.test(said[0]), second.lines.join('\n'));
  check('a second launch prints no address itself', !second.lines.some((l) => ADDRESS.test(l)));
  const [, [, freshAddress]] = await kivo.line((l) => l.match(ADDRESS), printedBefore, 'fresh address');
  const other = await browser.newContext({ viewport });
  const otherPage = await other.newPage();
  await otherPage.goto(freshAddress);
  check('the fresh address opens the interface', await interfaceShown(otherPage));
  await other.close();

  // 7. A restart comes back on the same port, and the open page reconnects.
  const facts = await page.evaluate(() =>
    fetch('/session', { headers: { 'X-Kivo-Session': sessionStorage.getItem('kivo-session') } }).then((r) => r.json()),
  );
  const expires = Math.floor(Date.now() / 1000) + 3600;
  const staleSoon = `/asset?path=${encodeURIComponent(pixelPath)}&exp=${expires}&sig=${createHmac('sha256', facts.asset_key)
    .update(`${expires}\n${pixelPath}`)
    .digest('hex')}`;
  const loaded = await showImage(page, staleSoon.replace('&exp=', '&t=1&exp='));
  check('an image loads through a signed address', loaded.includes('&t=1&'), loaded);
  check('the signed address is good before the restart', (await raw(`${origin}${staleSoon}`)).status === 200);
  const beforeRestart = kivo.lines.length;
  const reconnected = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/session' && r.status() === 200,
    { timeout: deadlineMs },
  );
  page.evaluate(() =>
    fetch('/invoke/plugin:process|restart', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kivo-Session': sessionStorage.getItem('kivo-session') },
      body: '{}',
    }).catch(() => null),
  );
  await kivo.line((l) => l.startsWith('restarting '), beforeRestart, 'restart');
  const [, [, , restartedPort]] = await kivo.line((l) => l.match(ADDRESS), beforeRestart, 'address after restart');
  check('the restarted program serves on the same port', restartedPort === portText, `${restartedPort} vs ${portText}`);
  await reconnected;
  const events = await page.waitForResponse((r) => new URL(r.url()).pathname === '/events' && r.status() === 200, { timeout: deadlineMs });
  check('the open page reconnects by itself', events.ok());
  check('the open page calls the restarted program', (await pageInvoke(page, 'get_kivo_settings')) === 200);
  const stale = await raw(`${origin}${staleSoon}`);
  check("the last launch's signed address is refused", stale.status === 403, String(stale.status));
  const renewed = await showImage(page, staleSoon);
  check('a stale signed address is renewed by the page', renewed !== '' && renewed !== staleSoon && renewed.includes('sig='), renewed);
  await page.reload();
  check('a reload after the restart shows the interface', await interfaceShown(page));
  await shot(page, 'session-04-after-restart');
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.message ?? e);
} finally {
  await browser?.close();
  await stop(kivo);
  await stop(service);
  rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
