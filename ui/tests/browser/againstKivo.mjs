// Runs the browser pass (screens.mjs) against the real program: starts the
// fake account service, the fake hub and `kivo` (with its interface, not headless) in a
// temporary home with its own hub cache and no way off the machine, reads
// the single-use open address kivo prints, runs screens.mjs with it, and
// stops kivo with SIGTERM.
//
//   node againstKivo.mjs --kivo build/app/kivo \
//       --fake-service build/service-client/tests/fake_service \
//       --fake-hub build/platform/hub/tests/fake_hub --out <dir> [--pass render.mjs]
//
// --pass names the browser pass to run (default screens.mjs); --hub-seed
// gives the fake hub its repositories, --hub-online lets kivo download;
// --picture-worker runs kivo's picture commands in that worker program
// (the tests' one holds a picture while "<picture>.hold" exists).
//
// The app folder is seeded with a source image (1216x832 PNG) and a LoRA
// file so the picker and the LoRA list have something real to show.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { deflateSync, crc32 } from 'node:zlib';
import { withSuiteSettings } from './suiteSettings.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error(`--${name} missing`);
  return fallback;
}
const kivoProgram = resolve(argument('kivo'));
const fakeServiceProgram = resolve(argument('fake-service'));
const fakeHubProgram = resolve(argument('fake-hub'));
const outDir = resolve(argument('out'));
const browserPass = join(here, argument('pass', 'screens.mjs'));
const pictureWorker = argument('picture-worker', '');
// A bound for a hung child only; start-up on a loaded machine can be slow
// (the tiny-checkpoint program makes its fixture first).
const deadlineMs = 180_000;

// A plain RGB PNG of the given size (one colour), enough for the picker.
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
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([40 + (x % 200), 90, 160], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Resolves with the first stdout line of `child` that `match` accepts (its
// result), rejects when the child ends or the deadline passes first.
function firstLine(child, match, what) {
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what}: no line within ${deadlineMs} ms`)), deadlineMs);
    const onExit = (code, signal) => reject(new Error(`${what}: ended (${code ?? signal}) before its line`));
    child.once('exit', onExit);
    lines.on('line', (line) => {
      const found = match(line);
      if (found) {
        clearTimeout(timer);
        child.off('exit', onExit);
        resolveLine(found);
      }
    });
  });
}

function stop(child, what) {
  return new Promise((resolveExit) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolveExit({ code: child.exitCode, signal: child.signalCode });
    const timer = setTimeout(() => {
      console.log(`FAIL ${what} did not end on SIGTERM; killed`);
      child.kill('SIGKILL');
    }, deadlineMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolveExit({ code, signal });
    });
    child.kill('SIGTERM');
  });
}

const home = mkdtempSync(join(tmpdir(), 'kivo-ui-home-'));
const appDir = join(home, 'KIVO');
mkdirSync(join(appDir, 'loras'), { recursive: true });
writeFileSync(join(appDir, 'source.png'), png(1216, 832));
writeFileSync(join(appDir, 'loras', 'my-style.safetensors'), Buffer.alloc(16));
mkdirSync(outDir, { recursive: true });

// A pass that cannot run here (its test data is missing) ends with this.
const SKIPPED = 77;
let skipped = false;
let kivo;
let service;
let hub;
let failed = false;
try {
  service = spawn(fakeServiceProgram, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const servicePort = await firstLine(service, (l) => l.match(/^listening (\d+)$/)?.[1], 'fake_service');
  const serviceUrl = `http://127.0.0.1:${servicePort}`;
  const hubSeed = argument('hub-seed', '');
  hub = spawn(fakeHubProgram, hubSeed ? ['--seed', resolve(hubSeed)] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const hubPort = await firstLine(hub, (l) => l.match(/^listening (\d+)$/)?.[1], 'fake_hub');
  const hubUrl = `http://127.0.0.1:${hubPort}`;

  const hfHome = join(home, 'hf');
  kivo = spawn(kivoProgram, [], {
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: withSuiteSettings({
      HOME: home,
      SHELL: '/bin/sh',
      PATH: '/usr/bin:/bin',
      TMPDIR: home,
      XDG_CACHE_HOME: join(home, '.cache'),
      HF_HOME: hfHome,
      HF_HUB_CACHE: join(hfHome, 'hub'),
      // The hub pass downloads from the loopback fake hub.
      ...(process.argv.includes('--hub-online') ? {} : { HF_HUB_OFFLINE: '1' }),
      // Both addresses lead to loopback fakes; nothing leaves the machine.
      HF_ENDPOINT: hubUrl,
      KIVO_SERVICE_URL: serviceUrl,
      // A pass may run the chat on fewer threads (a shared machine).
      ...(process.env.KIVO_CHAT_THREADS ? { KIVO_CHAT_THREADS: process.env.KIVO_CHAT_THREADS } : {}),
      ...(pictureWorker ? { KIVO_PICTURE_WORKER: resolve(pictureWorker) } : {}),
    }),
  });
  let kivoErr = '';
  kivo.stderr.on('data', (d) => (kivoErr += d));
  const openUrl = await firstLine(kivo, (l) => l.match(/^KIVO interface: (http:\/\/127\.\d+\.\d+\.\d+:\d+\/open\?token=\S+)$/)?.[1], 'kivo');
  console.log(`kivo serves ${openUrl.replace(/token=.*/, 'token=…')}`);

  const pass = spawn(process.execPath, [browserPass], {
    stdio: 'inherit',
    env: {
      ...process.env,
      KIVO_UI_URL: openUrl,
      KIVO_UI_OUT: outDir,
      KIVO_UI_APP_DIR: appDir,
      KIVO_UI_HUB_URL: hubUrl,
      KIVO_UI_SERVICE_URL: serviceUrl,
      // A pass that quits KIVO as a user does (SIGTERM), last.
      KIVO_UI_KIVO_PID: String(kivo.pid),
    },
  });
  const passCode = await new Promise((r) => pass.once('exit', (code) => r(code)));
  if (passCode === SKIPPED) {
    skipped = true;
  } else if (passCode !== 0) {
    failed = true;
    // What the program said while the pass ran: the reason a call failed is often there.
    console.log(`kivo's error output (last lines):\n${kivoErr.split('\n').slice(-40).join('\n')}`);
  }

  const ended = await stop(kivo, 'kivo');
  if (ended.code !== 0) {
    failed = true;
    console.log(`FAIL kivo ended with ${ended.code ?? ended.signal} on SIGTERM\n${kivoErr}`);
  } else {
    console.log('ok   kivo ends normally on SIGTERM');
  }
} catch (e) {
  failed = true;
  console.log('FAIL', e.message ?? e);
} finally {
  if (kivo) await stop(kivo, 'kivo');
  if (service) await stop(service, 'fake_service');
  if (hub) await stop(hub, 'fake_hub');
  rmSync(home, { recursive: true, force: true });
}
console.log(`screenshots in ${outDir}`);
process.exit(failed ? 1 : skipped ? SKIPPED : 0);
