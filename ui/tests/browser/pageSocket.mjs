// Browser pass (run by againstKivo.mjs): the page's traffic never waits for
// the browser's connections. In Chromium, two tabs of one browser:
// - each tab opens its socket and sends its commands, events and session
//   reads over it, not as plain requests;
// - with a long blur and 8 more picture commands waiting from the first tab
//   (over a socket of its session), both tabs' GET / and a plain command
//   answer within a second, 1 s, 3 s and 30 s in, and the second tab reloads
//   to a working screen; nothing comes back 403;
// - 400 picture commands waiting from another program with the tab's
//   session: past the bound they are answered "busy" at once, a new tab
//   still opens, and the program's memory stays bounded;
// - a caller that sends its command and one byte more and leaves has its
//   blur stopped within seconds.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request, Agent } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';
import { pageFetch, proofFor } from './pageProof.mjs';
import { interfaceShown, settingsShown, timedFetch, watchTab as watch } from './tabWatch.mjs';

const base = process.env.KIVO_UI_URL;
const outDir = process.env.KIVO_UI_OUT;
const appDir = process.env.KIVO_UI_APP_DIR;
const kivoPid = process.env.KIVO_UI_KIVO_PID;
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

// A picture big enough that a blur of sigma 100 takes many seconds: nine
// of them outlast the checks however fast the machine.
function png(width, height) {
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
  const raw = Buffer.alloc((1 + width * 3) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3);
    for (let x = 0; x < width; x++) raw.set([(x * 7 + y) & 255, (y * 3) & 255, (x ^ y) & 255], row + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const bigPicture = join(appDir, 'big.png');
writeFileSync(bigPicture, png(6000, 4000));
const smallPicture = join(appDir, 'small.png');
writeFileSync(smallPicture, png(64, 48));

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${kivoPid}/status`, 'utf8'))[1]) / 1024;

// Opens a socket of the tab's session from inside the tab, as the page's own
// does, and sends it `requests` ({target, body}); their answers' statuses and
// times land in window.__pictures.
async function sendOverTabSocket(page, requests) {
  const [secret, origin] = await page.evaluate(() => [sessionStorage.getItem('kivo-session'), location.origin]);
  const opening = proofFor(secret, 'GET', '/socket', origin);
  const messages = requests.map(({ target, body }, i) =>
    `${i + 1}\nPOST\n${target}\n${proofFor(secret, 'POST', target, origin, body)}\napplication/json\n${body}`,
  );
  return page.evaluate(
    ([protocols, sent]) =>
      new Promise((resolve, reject) => {
        window.__pictures = [];
        const ws = new WebSocket(`ws://${location.host}/socket`, protocols);
        ws.binaryType = 'arraybuffer';
        ws.onopen = () => {
          for (const m of sent) ws.send(new TextEncoder().encode(m));
          resolve(true);
        };
        ws.onerror = () => reject(new Error('the socket did not open'));
        ws.onmessage = (e) => {
          const [id, status] = new TextDecoder().decode(e.data).split('\n');
          window.__pictures.push({ id: Number(id), status: Number(status), at: Date.now() });
        };
        window.__pictureSocket = ws;
      }),
    [['kivo.v1', 'kivo-proof.' + opening.replaceAll(' ', '.')], messages],
  );
}

async function timedInvoke(page, name) {
  const began = Date.now();
  const answer = await pageFetch(page, `/invoke/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}',
  });
  return { ms: Date.now() - began, status: answer.status };
}

// A raw request of another program with a proof of `secret`: resolves with
// {status, body, socket} once answered (the socket stays open unless asked).
function programRequest(origin, secret, target, body, agent) {
  const address = new URL(origin);
  return new Promise((resolve) => {
    const req = request(
      {
        host: address.hostname,
        port: address.port,
        path: target,
        method: 'POST',
        agent,
        headers: {
          Host: address.host,
          Origin: origin,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
          'X-Kivo-Auth': proofFor(secret, 'POST', target, origin, body),
        },
      },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', () => resolve({ status: 0, body: '' }));
    req.end(body);
  });
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const viewport = { width: 1400, height: 900 };
try {
  const context = await browser.newContext({ viewport });
  const first = watch(await context.newPage());
  await first.page.goto(base);
  check('the first tab opens the interface', await interfaceShown(first.page));
  const origin = new URL(first.page.url()).origin;
  // A second tab of the same browser: the used address reopens there.
  const second = watch(await context.newPage());
  await second.page.goto(base);
  check('the second tab opens the interface', await interfaceShown(second.page));
  for (const [name, tab] of [['first', first], ['second', second]]) {
    check(`the ${name} tab talks to KIVO over one socket`, tab.sockets.length === 1 && tab.framesSent > 0, JSON.stringify({ sockets: tab.sockets, framesSent: tab.framesSent }));
    check(`the ${name} tab sends no command, event or session read as a plain request`, tab.plain.length === 0, tab.plain.join(' '));
  }
  await shot(first.page, 'socket-01-two-tabs');

  // Settings with nothing waiting, to weigh it against later.
  const idleSettings = await settingsShown(first.page);

  // A long blur and 8 more picture commands from the first tab.
  const blur = { target: '/invoke/gaussian_blur', body: JSON.stringify({ path: bigPicture, sigma: 100 }) };
  const sentAt = Date.now();
  await sendOverTabSocket(first.page, Array.from({ length: 9 }, () => blur));
  const checksDone = {};
  for (const at of [1000, 3000, 30000]) {
    await sleep(Math.max(0, sentAt + at - Date.now()));
    for (const [name, tab] of [['first', first], ['second', second]]) {
      const page = await timedFetch(tab.page, '/');
      check(`${at / 1000} s in: the ${name} tab's GET / answers within a second`, page.status === 200 && page.ms < 1000, JSON.stringify(page));
      const command = await timedInvoke(tab.page, 'get_kivo_settings');
      check(`${at / 1000} s in: the ${name} tab's plain command answers within a second`, command.status === 200 && command.ms < 1000, JSON.stringify(command));
    }
    if (at === 3000) {
      const began = Date.now();
      await second.page.reload();
      await interfaceShown(second.page);
      const ms = Date.now() - began;
      check('3 s in: the second tab reloads to a working screen within two seconds', ms < 2000, `${ms} ms`);
      await shot(second.page, 'socket-02-second-tab-reloaded-while-pictures-wait');
    }
    if (at === 30000) {
      // Drawing the screen shares the cores with the blurs in the picture
      // workers (and, in the suite, with other tests): a few seconds more is
      // that, while a page waiting for the browser's connections took 19-26 s.
      const ms = await settingsShown(first.page, (page) => shot(page, 'socket-03-first-tab-settings-30s-in'));
      check('30 s in: Settings in the first tab shows within a few seconds of its time with nothing waiting', ms < idleSettings + 5000, `${ms} ms, ${idleSettings} ms with nothing waiting`);
    }
    checksDone[at] = Date.now();
  }
  const pictures = await first.page.evaluate(() => window.__pictures);
  console.log(`     picture answers at ${pictures.map((p) => p.at - sentAt).join(', ') || 'none'} ms`);
  check('picture commands still waited when the last check ran', pictures.length < 9, `${pictures.length} answered`);
  check('the picture commands answered meanwhile answered whole', pictures.every((p) => p.status === 200), JSON.stringify(pictures));
  // Their socket ends: what still waits is let go (see below).
  await first.page.evaluate(() => window.__pictureSocket.close());
  check('nothing came back 403 for having waited', first.refused.length === 0 && second.refused.length === 0, [...first.refused, ...second.refused].join(' | '));

  // 400 picture commands from another program with the first tab's session.
  const secret = await first.page.evaluate(() => sessionStorage.getItem('kivo-session'));
  const rssBefore = rssMiB();
  const agent = new Agent({ keepAlive: false, maxSockets: Infinity });
  const pad = 'p'.repeat(1 << 20);
  const statuses = {};
  let settled = 0;
  const flood = Array.from({ length: 400 }, () =>
    programRequest(origin, secret, '/invoke/gaussian_blur', JSON.stringify({ path: bigPicture, sigma: 100, pad }), agent).then((answer) => {
      statuses[answer.status] = (statuses[answer.status] ?? 0) + 1;
      settled += 1;
      if (answer.status === 429) statuses.text = answer.body;
    }),
  );
  // All but the commands the bound takes are turned away (connections past
  // the transport's count are let go unanswered). The bound takes what 32 MiB
  // of arguments holds (31 of these) and one running on each picture worker
  // but one: at most three, on a machine of four workers.
  const mostTaken = 31 + 3;
  const floodBegan = Date.now();
  while (settled < 400 - mostTaken && Date.now() - floodBegan < 120000) await sleep(100);
  console.log(`     the other program's commands: ${JSON.stringify(statuses)} after ${Date.now() - floodBegan} ms`);
  // Those the queue took may finish meanwhile on a loaded machine: no more
  // than it holds, and the rest refused.
  const taken = statuses[200] ?? 0;
  check('past the bound, commands are answered "busy" at once', settled >= 400 - mostTaken && statuses[429] > 0 && taken <= 72 && statuses[429] + (statuses[0] ?? 0) + taken === settled && /KIVO is busy/.test(statuses.text ?? ''), JSON.stringify(statuses));
  const third = watch(await context.newPage());
  const openBegan = Date.now();
  await third.page.goto(base);
  check('a new tab still opens while they wait', await interfaceShown(third.page));
  check('it opens within a few seconds', Date.now() - openBegan < 5000, `${Date.now() - openBegan} ms`);
  await shot(third.page, 'socket-04-new-tab-while-400-wait');
  const rssDuring = rssMiB();
  console.log(`     the program's memory: ${Math.round(rssBefore)} MiB before, ${Math.round(rssDuring)} MiB while they wait`);
  check('the waiting commands keep memory bounded', rssDuring - rssBefore < 400, `${Math.round(rssBefore)} → ${Math.round(rssDuring)} MiB`);
  agent.destroy();
  await Promise.all(flood);

  // One byte more after the command, then away: its blur stops. A quick
  // picture command of the same session first: answered once what the
  // program that left had waiting is gone.
  const leftAt = Date.now();
  let cleared;
  do {
    cleared = await pageFetch(first.page, '/invoke/invert_image', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: smallPicture }),
    });
  } while (cleared.status === 429 && Date.now() - leftAt < 60000 && (await sleep(200), true));
  const clearedMs = Date.now() - leftAt;
  check('what the other program left waiting is let go within seconds', cleared.status === 200 && clearedMs < 10000, `${JSON.stringify(cleared)} after ${clearedMs} ms`);
  const target = '/invoke/gaussian_blur';
  const body = JSON.stringify({ path: bigPicture, sigma: 100 });
  const address = new URL(origin);
  const caller = connect(Number(address.port), address.hostname);
  await new Promise((r) => caller.once('connect', r));
  caller.write(
    `POST ${target} HTTP/1.1\r\nHost: ${address.host}\r\nOrigin: ${origin}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\nX-Kivo-Auth: ${proofFor(secret, 'POST', target, origin, body)}\r\n\r\n${body}x`,
  );
  caller.on('error', () => {});
  let heard = '';
  caller.on('data', (d) => (heard += d.toString('latin1')));
  await sleep(1000);
  caller.destroy();
  check('the blur was taken and still ran when its caller left', heard === '', heard.slice(0, 100));
  // A quick picture command queued behind it answers once the blur stopped.
  const began = Date.now();
  const small = await pageFetch(second.page, '/invoke/invert_image', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: smallPicture }),
  });
  const ms = Date.now() - began;
  check('the blur of a caller that sent one byte more and left stops within seconds', small.status === 200 && ms < 5000, `${small.status} after ${ms} ms`);
  await shot(second.page, 'socket-05-after-the-caller-left');
} catch (e) {
  failed += 1;
  console.log('FAIL', e.stack ?? e);
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
