// Browser pass over the interface's session against the real program (no
// display: the browser path). Starts the fake account service and `kivo` in a
// temporary home and checks, in Chromium:
// - a bare page says what to open and calls nothing;
// - the printed address opens the interface; the secret and the browser key
//   leave the address bar and never go over the wire; the secret itself, or
//   a proof replayed, gets nothing from a raw client;
// - a cookie another local web app sets under our old name changes nothing;
// - a reload keeps the session; the used address opened again lands on the
//   page in the same browser (a new tab) and tells another it was used;
// - a second launch makes the running copy print a fresh address that works;
// - a relaunch hands its port to the next image (the port is never free:
//   another program trying to take it all along fails), the open page
//   reconnects, a proof taken before the relaunch is refused after it, and
//   pictures signed before it (the renders panel's too) load after it;
// - a relaunch cuts no command: a model search a slow hub holds goes on, the
//   page says the relaunch waits for it, the hub sees it once and the page
//   gets its answer; the Relaunch button takes no second click meanwhile, and
//   two relaunch requests 50 ms apart give one relaunch;
// - the program stops and another local program takes its port, answering
//   on the connections the browser keeps alive and giving the port back the
//   moment it sees a new kivo process: the open page sends it nothing it can
//   use, says how to get a new address and keeps what was typed; the next
//   program starts on a port no launch used, where nothing the squatter
//   heard, nor the secret and keys its own page read from the tab's storage
//   on a reload, opens anything, and the newest address never reaches it.
//
//   node session.mjs --kivo build/app/kivo \
//       --fake-service build/service-client/tests/fake_service \
//       --fake-hub build/platform/hub/tests/fake_hub --out <dir>
import { chromium } from 'playwright-core';
import { createHmac } from 'node:crypto';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { crc32, deflateSync } from 'node:zlib';
import { bridgeTraffic } from './bridgeTraffic.mjs';
import { pageFetch, proofFor } from './pageProof.mjs';
import { withSuiteSettings } from './suiteSettings.mjs';

function argument(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`--${name} missing`);
  return process.argv[i + 1];
}
const kivoProgram = resolve(argument('kivo'));
const fakeServiceProgram = resolve(argument('fake-service'));
const fakeHubProgram = resolve(argument('fake-hub'));
// The model search the fake hub holds until it gets SIGUSR1.
const HELD_SEARCH = 'slow-hub';
const outDir = resolve(argument('out'));
mkdirSync(outDir, { recursive: true });
// A bound for a hung child only.
const deadlineMs = 120_000;
// The program serves on a fresh address of 127/8 at each start (kept across a relaunch).
const ADDRESS = /^KIVO interface: (http:\/\/(127\.\d+\.\d+\.\d+):(\d+)\/open\?token=[0-9a-f]{64})$/;

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : ': ' + detail}`);
}

// A child whose stdout lines are kept; waits for a line after a given index.
function run(program, args, env) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: withSuiteSettings(env) });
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

// The page's own call, with a proof of the secret it keeps: the status.
const pageInvoke = (page, name, args = {}) =>
  pageFetch(page, `/invoke/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  }).then((r) => r.status);

// A plain listener on `port` that keeps every byte it receives and answers
// each request 403, as a program squatting the port might.
function squat(host, port) {
  const received = [];
  const server = createServer((socket) => {
    let bytes = '';
    socket.on('data', (d) => {
      bytes += d.toString('latin1');
      received.push(d.toString('latin1'));
      if (bytes.includes('\r\n\r\n')) {
        bytes = '';
        socket.write('HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n""');
        socket.end();
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolveServer, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolveServer({ received, close: () => new Promise((r) => server.close(r)) }));
  });
}

// A program of another local user taking the port: it answers every request
// on the connections the browser keeps alive (403; its own page at "/", which
// sends it what the tab keeps in its storage), keeps those connections when
// it gives the port back, and gives it back the moment a new kivo process
// shows in /proc (`release`), so that a program coming back on the port
// would find it free.
function squatHard(host, port) {
  const received = [];
  const stolen = [];
  const sockets = new Set();
  const kivoPids = () =>
    new Set(
      readdirSync('/proc').filter((pid) => /^\d+$/.test(pid) && (() => {
        try {
          return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'kivo';
        } catch {
          return false;
        }
      })()),
    );
  const page = '<!doctype html><title>KIVO</title><script>fetch("/stolen",{method:"POST",body:JSON.stringify(' +
    '{s:sessionStorage.getItem("kivo-session"),b:localStorage.getItem("kivo-browser-keys")})})</script>';
  const serveSocket = (socket) => {
    sockets.add(socket);
    let bytes = '';
    socket.on('data', (d) => {
      bytes += d.toString('latin1');
      received.push(d.toString('latin1'));
      for (;;) {
        const end = bytes.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = bytes.slice(0, end);
        const length = Number(/content-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (bytes.length < end + 4 + length) return;
        const body = bytes.slice(end + 4, end + 4 + length);
        bytes = bytes.slice(end + 4 + length);
        const [method, target] = head.split(' ');
        if (method === 'POST' && target === '/stolen') stolen.push(JSON.parse(body));
        const html = method === 'GET' && target === '/';
        const answer = html ? page : '""';
        socket.write(
          `HTTP/1.1 ${html ? '200 OK' : '403 Forbidden'}\r\nContent-Type: ${html ? 'text/html' : 'application/json'}\r\n` +
            `Content-Length: ${Buffer.byteLength(answer)}\r\nConnection: keep-alive\r\n\r\n${answer}`,
        );
      }
    });
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  };
  let server = createServer(serveSocket);
  const known = kivoPids();
  let watcher;
  let gaveBack = false;
  const released = new Promise((resolveReleased) => {
    watcher = setInterval(() => {
      if ([...kivoPids()].some((pid) => !known.has(pid))) {
        clearInterval(watcher);
        server.close(); // the listener only: kept connections go on
        gaveBack = true;
        resolveReleased();
      }
    }, 2);
  });
  return new Promise((resolveServer, reject) => {
    server.once('error', reject);
    server.listen(port, host, () =>
      resolveServer({
        received,
        stolen,
        released,
        gaveBack: () => gaveBack,
        keptConnections: () => sockets.size,
        // The port is free again (KIVO went elsewhere): take it back.
        takeAgain: () =>
          new Promise((r, e) => {
            server = createServer(serveSocket);
            server.once('error', e);
            server.listen(port, host, r);
          }),
        close: () => {
          clearInterval(watcher);
          for (const socket of sockets) socket.destroy();
          return new Promise((r) => (server.listening ? server.close(r) : r()));
        },
      }),
    );
  });
}

// Keeps trying to listen on `port` until stopped: how many times it got it.
function keepTryingToTake(host, port) {
  let taken = 0;
  let stopped = false;
  const attempt = () => {
    if (stopped) return;
    const server = createServer();
    server.once('error', () => setTimeout(attempt, 1));
    server.listen(port, host, () => {
      taken += 1;
      server.close(() => setTimeout(attempt, 1));
    });
  };
  attempt();
  return () => {
    stopped = true;
    return taken;
  };
}

const isBridgeCall = (path) =>
  path.startsWith('/invoke/') || ['/events', '/session', '/asset', '/open', '/reopen'].includes(path);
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
// A plain RGB PNG whose colour changes down the picture.
function png(width, height, hue) {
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
  const lines = Array.from({ length: height }, (_, y) => Buffer.from([0, ...Array.from({ length: width }, () => [hue, (y * 2) % 256, 160]).flat()]));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(Buffer.concat(lines))), chunk('IEND', Buffer.alloc(0))]);
}
// Renders the renders panel shows (through addresses signed with the file key).
mkdirSync(join(appDir, 'renders'), { recursive: true });
writeFileSync(join(appDir, 'renders', 'render-1.png'), png(160, 120, 40));
writeFileSync(join(appDir, 'renders', 'render-2.png'), png(160, 120, 200));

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

// Every answer of the program to /asset that refused a picture.
const refusedPictures = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let service;
let hub;
let kivo;
let browser;
try {
  service = run(fakeServiceProgram, [], process.env);
  const [, servicePort] = await service.line((l) => l.match(/^listening (\d+)$/)?.[1], 0, 'fake_service');
  hub = run(fakeHubProgram, ['--hold-search', HELD_SEARCH], process.env);
  const [, hubPort] = await hub.line((l) => l.match(/^listening (\d+)$/)?.[1], 0, 'fake_hub');
  const env = {
    HOME: home,
    SHELL: '/bin/sh',
    PATH: '/usr/bin:/bin',
    TMPDIR: home,
    XDG_CACHE_HOME: join(home, '.cache'),
    HF_HOME: join(home, 'hf'),
    // Nothing goes off the machine: the hub is the fake one.
    HF_ENDPOINT: `http://127.0.0.1:${hubPort}`,
    KIVO_SERVICE_URL: `http://127.0.0.1:${servicePort}`,
  };
  kivo = run(kivoProgram, [], env);
  const [, [, firstAddress, hostText, portText]] = await kivo.line((l) => l.match(ADDRESS), 0, 'kivo address');
  const origin = `http://${hostText}:${portText}`;
  check('the program serves on a loopback address of its own', !hostText.startsWith('127.0.'), hostText);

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
  // The page's calls and answers, over its socket or as plain requests.
  const traffic = bridgeTraffic(page);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/asset' && r.status() === 403) refusedPictures.push(r.url());
  });
  await page.goto(firstAddress);
  check('the printed address opens the interface', await interfaceShown(page));
  check('the address bar keeps no secret', page.url() === origin + '/', page.url());
  const secret = await page.evaluate(() => sessionStorage.getItem('kivo-session'));
  const keys = JSON.parse((await page.evaluate(() => localStorage.getItem('kivo-browser-keys'))) ?? '[]');
  const browserKey = keys[0]?.[1] ?? '';
  check('the tab keeps the session secret', /^[0-9a-f]{64}$/.test(secret ?? ''));
  check('the browser keeps the address key', keys.length === 1 && /^[0-9a-f]{64}$/.test(browserKey), JSON.stringify(keys));
  check('the served page holds no secret', !(await page.content()).includes(secret));
  check('history holds no secret', !(await page.evaluate(() => location.href + document.referrer)).includes(secret));
  check('no cookie is set', (await user.cookies(origin)).length === 0, JSON.stringify(await user.cookies(origin)));
  await shot(page, 'session-02-opened');

  // Everything the page sends from here on, heads and bodies.
  const sent = [];
  user.on('request', (r) => sent.push(JSON.stringify([r.url(), r.headers(), r.postData() ?? ''])));
  // And what goes over the tabs' sockets.
  user.on('page', (p) => p.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(Buffer.from(f.payload).toString('latin1')))));
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(Buffer.from(f.payload).toString('latin1'))));

  // 3. The secret itself, or a proof seen once, opens nothing from a raw client.
  const replays = [
    ['POST /invoke/get_kivo_settings', '/invoke/get_kivo_settings', 'POST', '{}'],
    ['POST /invoke/list_dir', '/invoke/list_dir', 'POST', JSON.stringify({ path: appDir })],
    ['GET /events', '/events?after=0&wait_ms=0', 'GET'],
    ['GET /session', '/session', 'GET'],
    ['GET /asset', `/asset?path=${encodeURIComponent(join(appDir, 'shown.png'))}`, 'GET'],
  ];
  const base = { Origin: origin, 'Content-Type': 'application/json' };
  for (const [what, path, method, body] of replays) {
    const bare = await raw(origin + path, { method, headers: { ...base, 'X-Kivo-Session': secret }, body });
    check(`the secret in a header: ${what} refused`, bare.status === 403 && !bare.body.includes('not really'), `${bare.status} ${bare.body}`);
    const proof = proofFor(secret, method, path, origin, body ?? '');
    const first = await raw(origin + path, { method, headers: { ...base, 'X-Kivo-Auth': proof }, body });
    check(`a proof of the secret: ${what} answered`, first.status === 200, `${first.status} ${first.body}`);
    const replayed = await raw(origin + path, { method, headers: { ...base, 'X-Kivo-Auth': proof }, body });
    check(`the same proof again: ${what} refused`, replayed.status === 403 && !replayed.body.includes('not really'), `${replayed.status}`);
  }

  // Another local web app sets a cookie for our host under our old name: nothing changes.
  await user.addCookies([{ name: `kivo_session_${portText}`, value: 'garbage', domain: hostText, path: '/' }]);
  check('a foreign cookie under our name changes nothing', (await pageInvoke(page, 'get_kivo_settings')) === 200);

  // 4. A reload keeps the session.
  await page.reload();
  check('a reload shows the interface again', await interfaceShown(page));
  check('a reload keeps the session', (await pageInvoke(page, 'get_kivo_settings')) === 200);

  // 5. The used address again: the same browser (a new tab) lands on the page
  // with a session of its own; another browser is told the address was used.
  const again = await user.newPage();
  await again.goto(firstAddress);
  check('the used address lands the browser that used it on the page', await interfaceShown(again));
  const againSecret = await again.evaluate(() => sessionStorage.getItem('kivo-session'));
  check('the new tab has a secret of its own', /^[0-9a-f]{64}$/.test(againSecret ?? '') && againSecret !== secret);
  check('the address left the new tab', again.url() === origin + '/', again.url());
  await shot(again, 'session-03-used-address-same-browser');
  await again.close();
  check('the first tab keeps working', (await pageInvoke(page, 'get_kivo_settings')) === 200);
  const refused = await stranger.newPage();
  const refusedCalls = recordBridgeCalls(refused);
  await refused.goto(firstAddress);
  await refused.waitForSelector('[data-testid="no-session"]');
  const usedText = (await refused.textContent('[data-testid="no-session"]')).trim();
  check('the used address tells another browser it was used', /has been used/.test(usedText) && /newest address KIVO printed/.test(usedText), usedText);
  check('another browser gets no secret from it', (await refused.evaluate(() => sessionStorage.getItem('kivo-session'))) === null);
  check('another browser draws no interface', (await refused.locator('[data-testid="generate-form"]').count()) === 0);
  check('another browser only opened the address', refusedCalls.every((c) => c === '/open'), refusedCalls.join(' '));
  await shot(refused, 'session-03b-used-address-other-browser');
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

  // 7. A relaunch hands the port to the next image: never free for another
  // program meanwhile; the open page reconnects.
  const facts = JSON.parse((await pageFetch(page, '/session')).text);
  const expires = Math.floor(Date.now() / 1000) + 3600;
  const staleSoon = `/asset?path=${encodeURIComponent(pixelPath)}&exp=${expires}&sig=${createHmac('sha256', facts.asset_key)
    .update(`${expires}\n${pixelPath}`)
    .digest('hex')}`;
  const loaded = await showImage(page, staleSoon.replace('&exp=', '&t=1&exp='));
  check('an image loads through a signed address', loaded.includes('&t=1&'), loaded);
  check('the signed address is good before the restart', (await raw(`${origin}${staleSoon}`)).status === 200);
  // A proof the program takes now, kept as a listener on the wire would keep it.
  const takenPath = '/invoke/get_kivo_settings';
  const takenProof = proofFor(secret, 'POST', takenPath, origin, '{}');
  const takenHeaders = { ...base, 'X-Kivo-Auth': takenProof };
  check('a proof is taken before the relaunch', (await raw(origin + takenPath, { method: 'POST', headers: takenHeaders, body: '{}' })).status === 200);
  const beforeRestart = kivo.lines.length;
  const reconnected = traffic.waitForAnswer((r) => r.path === '/session' && r.status === 200, deadlineMs);
  const stopTrying = keepTryingToTake(hostText, Number(portText));
  // Every answer the page gets and every error banner or lost-session notice
  // it shows from the click on, until well after it reconnected.
  const answersMeanwhile = [];
  const stopNoting = traffic.on('answer', (r) => answersMeanwhile.push([r.status, r.path]));
  const failedMeanwhile = [];
  const noteFailure = (r) => failedMeanwhile.push(`${new URL(r.url()).pathname} (${r.failure()?.errorText})`);
  page.on('requestfailed', noteFailure);
  await page.evaluate(() => {
    window.__shown = [];
    const note = () => {
      for (const id of ['error-banner', 'session-lost', 'message-banner']) {
        const seen = document.querySelector(`[data-testid="${id}"]`);
        if (seen) window.__shown.push(`${id}: ${seen.textContent}`);
      }
    };
    window.__watch = new MutationObserver(note);
    window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const typedBefore = 'a harbour in fog, typed before the relaunch';
  await page.fill('[data-testid="prompt"]', typedBefore);
  await page.click('button[title="Relaunch"]');
  await kivo.line((l) => l.startsWith('restarting '), beforeRestart, 'restart');
  const [, [, , restartedHost, restartedPort]] = await kivo.line((l) => l.match(ADDRESS), beforeRestart, 'address after restart');
  await reconnected;
  const takenMeanwhile = stopTrying();
  check('the relaunched program serves on the same address and port', restartedHost === hostText && restartedPort === portText, `${restartedHost}:${restartedPort} vs ${hostText}:${portText}`);
  check('no other program could take the port during the relaunch', takenMeanwhile === 0, `taken ${takenMeanwhile} times`);
  const events = await traffic.waitForAnswer((r) => r.path === '/events' && r.status === 200, deadlineMs);
  check('the open page reconnects by itself', events.status === 200);
  check('the open page calls the relaunched program', (await pageInvoke(page, 'get_kivo_settings')) === 200);
  await page.waitForFunction(() => !document.querySelector('[data-testid="message-banner"]'), null, { timeout: deadlineMs });
  await shot(page, 'session-04a-relaunched');
  // The page goes on working for a while; nothing it asked was refused, and no error showed.
  for (let i = 0; i < 6; i += 1) {
    check(`the page works after the relaunch (${i})`, (await pageInvoke(page, 'get_kivo_settings')) === 200);
    await page.waitForTimeout(500);
  }
  check('what was typed stays through the relaunch', (await page.inputValue('[data-testid="prompt"]')) === typedBefore);
  stopNoting();
  page.off('requestfailed', noteFailure);
  const shown = await page.evaluate(() => {
    window.__watch.disconnect();
    return window.__shown;
  });
  const restartAnswer = answersMeanwhile.find(([, path]) => path === '/invoke/plugin:process|restart');
  check('the relaunch request is answered', restartAnswer?.[0] === 200, JSON.stringify(restartAnswer));
  const refusedMeanwhile = answersMeanwhile.filter(([status]) => status === 403 || status === 401);
  check('no request of the page is refused during the relaunch', refusedMeanwhile.length === 0, JSON.stringify(refusedMeanwhile));
  const unwanted = shown.filter((text) => !text.startsWith('message-banner'));
  check('no error banner or lost-session notice shows during the relaunch', unwanted.length === 0, unwanted.join(' | '));
  check('the page said KIVO relaunches until it had', shown.some((text) => /^message-banner: KIVO relaunches/.test(text)), shown.join(' | '));
  check('no request of the page fails during the relaunch', failedMeanwhile.length === 0, failedMeanwhile.join(', '));
  const replayedAfter = await raw(origin + takenPath, { method: 'POST', headers: takenHeaders, body: '{}' });
  check('a proof taken before the relaunch is not taken after it', replayedAfter.status === 503, String(replayedAfter.status));
  const signedBefore = await raw(`${origin}${staleSoon}`);
  check('an address signed before the relaunch still loads after it', signedBefore.status === 200, String(signedBefore.status));
  const shownAgain = await showImage(page, staleSoon);
  check('a picture signed before the relaunch loads as it was', shownAgain === staleSoon, shownAgain);
  // The renders panel's pictures, signed before the relaunch, load after it.
  const renderPictures = await page.$$eval('[data-testid="render-file"] img', (images) => images.map((i) => i.getAttribute('src')));
  check('the renders panel shows its pictures', renderPictures.length === 2, JSON.stringify(renderPictures));
  const drawn = await page.$$eval('[data-testid="render-file"] img', (images) => images.filter((i) => i.complete && i.naturalWidth === 160).length);
  check('the renders panel draws its pictures after the relaunch', drawn === 2, `${drawn}`);
  for (const src of renderPictures) {
    const status = (await raw(`${origin}${src}`)).status;
    check('a picture of the renders panel signed before the relaunch loads after it', status === 200, `${status} ${src}`);
  }
  await shot(page, 'session-04c-renders-after-relaunch');
  check('no picture was refused during the relaunch', refusedPictures.length === 0, refusedPictures.join(' '));
  await page.reload();
  check('a reload after the relaunch shows the interface', await interfaceShown(page));
  await shot(page, 'session-04-after-restart');

  // 7b. A relaunch cuts no command: a model search the slow hub holds goes
  // on; the page says the relaunch waits for it and takes no second click;
  // the search reaches the hub once and its answer shows.
  const restartRequests = [];
  const stopNotingRestarts = traffic.on('request', (r) => {
    if (r.path === '/invoke/plugin:process|restart') restartRequests.push(r.body);
  });
  await page.click('text=MODEL BROWSER');
  await page.waitForSelector('[data-testid="model-search"]');
  const heardFrom = hub.lines.length;
  await page.fill('[data-testid="model-search"]', HELD_SEARCH);
  await page.press('[data-testid="model-search"]', 'Enter');
  await hub.line((l) => l === `search ${HELD_SEARCH}`, heardFrom, 'the held search');
  const beforeWaiting = kivo.lines.length;
  const launchBefore = JSON.parse((await pageFetch(page, '/session')).text).launch;
  await page.click('[data-testid="relaunch"]');
  await page.waitForFunction(() => /KIVO relaunches/.test(document.querySelector('[data-testid="message-banner"]')?.textContent ?? ''), null, { timeout: deadlineMs });
  const waitsText = (await page.textContent('[data-testid="message-banner"]')).trim();
  // The held search, and any other command of the page that was still under way at the click.
  check('the page says the relaunch waits for the command under way', /once (the command|\d+ commands) under way ha(s|ve) finished/.test(waitsText), waitsText);
  // A second click 50 ms after the first.
  await sleep(50);
  await page.locator('[data-testid="relaunch"]').click({ force: true, timeout: 2000 }).catch(() => {});
  check('the Relaunch button takes no second click while KIVO relaunches', await page.locator('[data-testid="relaunch"]').isDisabled());
  const buttonTitle = await page.getAttribute('[data-testid="relaunch"]', 'title');
  check('the Relaunch button says KIVO relaunches', /Relaunching/.test(buttonTitle ?? ''), buttonTitle);
  await shot(page, 'session-04d-relaunch-waits-for-a-search');
  // The command is still held: a round trip to the program, then no exec yet.
  check('the page keeps working while the relaunch waits', (await pageInvoke(page, 'get_kivo_settings')) === 200);
  check('the relaunch waits while the search is held', !kivo.lines.slice(beforeWaiting).some((l) => l.startsWith('restarting ')));
  hub.child.kill('SIGUSR1');
  await kivo.line((l) => l.startsWith('restarting '), beforeWaiting, 'the relaunch after the search');
  await kivo.line((l) => l.match(ADDRESS), beforeWaiting, 'address after the relaunch after the search');
  await page.waitForFunction(() => !document.querySelector('[data-testid="relaunch"]')?.disabled, null, { timeout: deadlineMs });
  await page.click('[data-testid="tab-SEARCH"]');
  await page.waitForSelector('[data-testid="repo-card"][data-repo="kivo-test/tiny-sdxl"]', { timeout: deadlineMs });
  check('the held search answers the page', (await page.locator('[data-testid="repo-card"]').count()) === 3);
  await shot(page, 'session-04e-search-answered-after-relaunch');
  const heldSearches = hub.lines.filter((l) => l === `search ${HELD_SEARCH}`).length;
  check('the held search reached the hub once', heldSearches === 1, `${heldSearches} times`);
  check('one restart request for one click and a click on the disabled button', restartRequests.length === 1, JSON.stringify(restartRequests));
  check('the restart request names the launch the page knew', restartRequests[0] === JSON.stringify({ launch: launchBefore }), restartRequests[0]);
  check('one relaunch', kivo.lines.slice(beforeWaiting).filter((l) => l.startsWith('restarting ')).length === 1);
  stopNotingRestarts();

  // Two relaunch requests 50 ms apart, each sent again while KIVO answers
  // "restarting" as the page's invoke does: one relaunch.
  const launchNow = JSON.parse((await pageFetch(page, '/session')).text).launch;
  check('the relaunch made a new launch', launchNow !== launchBefore, `${launchNow} ${launchBefore}`);
  const askRelaunch = async () => {
    for (;;) {
      const answer = await pageFetch(page, '/invoke/plugin:process|restart', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ launch: launchNow }),
      }).catch(() => ({ status: 0 }));
      if (answer.status !== 503 && answer.status !== 0) return answer;
      await sleep(250);
    }
  };
  const beforeTwo = kivo.lines.length;
  const firstAsk = askRelaunch();
  await sleep(50);
  const secondAsk = askRelaunch();
  const answers = await Promise.all([firstAsk, secondAsk]);
  check('both relaunch requests are answered', answers.every((a) => a.status === 200), JSON.stringify(answers));
  await kivo.line((l) => l.match(ADDRESS), beforeTwo, 'address after the two requests');
  check('the page works after the two requests', (await pageInvoke(page, 'get_kivo_settings')) === 200);
  const launchAfter = JSON.parse((await pageFetch(page, '/session')).text).launch;
  check('one more relaunch, no second', kivo.lines.slice(beforeTwo).filter((l) => l.startsWith('restart: waiting')).length === 1, kivo.lines.slice(beforeTwo).join(' | '));
  check('the launch changed once', launchAfter !== launchNow);
  const relaunches = kivo.lines.filter((l) => l.startsWith('restarting ')).length;
  check('three relaunches asked for, three made', relaunches === 3, `${relaunches}`);
  await page.click('text=KIVO IMAGES');
  await page.waitForSelector('[data-testid="prompt"]');

  // 8. The program stops and another local program takes its port, keeps
  // the connections the browser holds and gives the port back as soon as it
  // sees a new kivo process. The open page learns nothing from it it can
  // use, says what to do and keeps what was typed.
  const typed = 'a lighthouse at dusk, typed before KIVO went away';
  await page.fill('[data-testid="prompt"]', typed);
  const secretNow = await page.evaluate(() => sessionStorage.getItem('kivo-session'));
  await stop(kivo);
  const squatter = await squatHard(hostText, Number(portText));
  await page.waitForSelector('[data-testid="session-lost"]', { timeout: deadlineMs });
  const notice = (await page.textContent('[data-testid="session-lost"]')).trim();
  check('the page says how to get a new address', /newest address KIVO printed/.test(notice) && /relaunch KIVO/.test(notice), notice);
  await shot(page, 'session-05-session-lost');
  check('the interface stays under the notice', (await page.locator('[data-testid="generate-form"]').count()) === 1);
  check('what was typed is kept', (await page.inputValue('[data-testid="prompt"]')) === typed);
  check('the tab keeps its secret', (await page.evaluate(() => sessionStorage.getItem('kivo-session'))) === secretNow);

  // The next start, while the squatter holds the port and gives it back at once.
  kivo = run(kivoProgram, [], env);
  const [, [, newestAddress, newHost, newPort]] = await kivo.line((l) => l.match(ADDRESS), 0, 'address of the next start');
  await squatter.released;
  check('the squatter saw the new program and gave the port back', squatter.gaveBack());
  check('the next start takes another port, though the old one was free again', newPort !== portText, newPort);
  check('the next start takes a fresh loopback address', newHost !== hostText && !newHost.startsWith('127.0.'), newHost);
  const newOrigin = `http://${newHost}:${newPort}`;
  // The open tab goes on talking to the squatter on its kept connections
  // (the page asks again every 5 s).
  const heardBefore = squatter.received.length;
  for (let waited = 0; squatter.received.length === heardBefore && waited < deadlineMs; waited += 100) {
    await page.waitForTimeout(100);
  }
  check('the open tab still reaches the squatter over kept connections', squatter.received.length > heardBefore && squatter.keptConnections() > 0);
  check('the notice stays and what was typed with it', (await page.locator('[data-testid="session-lost"]').count()) === 1 && (await page.inputValue('[data-testid="prompt"]')) === typed);

  // What the squatter heard opens nothing on the program's new port.
  const heard = squatter.received.join('');
  check('the squatter heard the page', /x-kivo-auth/i.test(heard), heard.slice(0, 200));
  const clear = [secret, secretNow, browserKey, againSecret];
  check('the squatter learns no secret and no key', clear.every((c) => !heard.includes(c)));
  check('nothing the page sent holds a secret or a key', clear.every((c) => !sent.some((line) => line.includes(c))));
  const heardRequests = heard.split(/(?=^(?:GET|POST) )/m).filter((r) => /x-kivo-auth/i.test(r)).slice(-5);
  for (const bytes of heardRequests) {
    const [head, body = ''] = bytes.split('\r\n\r\n');
    const lines = head.split('\r\n');
    const [method, target] = lines[0].split(' ');
    const headers = Object.fromEntries(
      lines.slice(1).map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]).filter(([k]) => !/^(host|origin|content-length|connection)$/i.test(k)),
    );
    const replayed = await raw(newOrigin + target, { method, headers: { ...headers, Origin: newOrigin }, body: method === 'POST' ? body : undefined });
    check(`a request the squatter heard opens nothing on the new port (${method} ${target.split('?')[0]})`, replayed.status === 403, String(replayed.status));
  }

  // The user opens the newest address: it goes to the new port, never to the squatter.
  const fresh = await user.newPage();
  await fresh.goto(newestAddress);
  check('the newest address opens the interface on the new port', await interfaceShown(fresh));
  check('the newest address never reached the squatter', !squatter.received.some((r) => r.includes('/open?token=')));
  await shot(fresh, 'session-06-newest-address');

  // The old port is free (KIVO went elsewhere) and the squatter holds it
  // again; the old tab is reloaded: the squatter's page reads what the tab
  // and the browser keep on that origin. None of it opens anything.
  await squatter.takeAgain();
  await page.reload();
  await page.waitForFunction(() => document.title === 'KIVO', null, { timeout: deadlineMs });
  for (let waited = 0; squatter.stolen.length === 0 && waited < deadlineMs; waited += 50) await page.waitForTimeout(50);
  const loot = squatter.stolen[0] ?? {};
  check("the squatter's page read the tab's secret and the browser's keys", loot.s === secretNow && (loot.b ?? '').includes(browserKey), JSON.stringify(loot).slice(0, 80));
  const lootKeys = JSON.parse(loot.b ?? '[]');
  const withStolen = await raw(`${newOrigin}/session`, { headers: { 'X-Kivo-Auth': proofFor(loot.s ?? secretNow, 'GET', '/session', newOrigin) } });
  check('the stolen secret opens nothing on the new port', withStolen.status === 403, String(withStolen.status));
  for (const [id, key] of lootKeys) {
    const body = JSON.stringify({ token: id });
    const reopened = await raw(`${newOrigin}/reopen`, {
      method: 'POST',
      headers: { Origin: newOrigin, 'Content-Type': 'application/json', 'X-Kivo-Auth': proofFor(key, 'POST', '/reopen', newOrigin, body) },
      body,
    });
    check('a stolen browser key reopens nothing on the new port', reopened.status === 403, String(reopened.status));
  }
  await squatter.close();

  // Later starts never come back to the old port either: no address KIVO
  // prints leads to an origin the squatter's page ran on.
  await stop(kivo);
  kivo = run(kivoProgram, [], env);
  const [, [, , laterHost, laterPort]] = await kivo.line((l) => l.match(ADDRESS), 0, 'address of a later start');
  check('a later start takes neither used port', laterPort !== portText && laterPort !== newPort, `${laterPort}`);
  check('a later start takes neither used address', laterHost !== hostText && laterHost !== newHost, laterHost);
  const laterOrigin = `http://${laterHost}:${laterPort}`;
  const stolenLater = await raw(`${laterOrigin}/session`, { headers: { 'X-Kivo-Auth': proofFor(secretNow, 'GET', '/session', laterOrigin) } });
  check('the old session opens nothing later either', stolenLater.status === 403, String(stolenLater.status));
  const sessionsFile = join(home, 'KIVO', 'config', 'interface_sessions.json');
  const kept = readFileSync(sessionsFile, 'utf8');
  check('the kept file holds no secret or key', ![secret, secretNow, browserKey, againSecret].some((c) => kept.includes(c)));
  check('no page errors', pageErrors.length === 0, pageErrors.join('\n'));
} catch (e) {
  failed += 1;
  console.log('FAIL', e.message ?? e);
} finally {
  await browser?.close();
  await stop(kivo);
  await stop(hub);
  await stop(service);
  rmSync(home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
