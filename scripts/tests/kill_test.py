#!/usr/bin/env python3
"""Kill test: kivo is killed with SIGKILL at seeded random moments while it
works, and started again each time.

While it runs, the test keeps it busy the way a user would: renders are added
to the queue (SDXL on the tiny checkpoint), files are downloaded from the fake
hub, image tools write new pictures and stored records are rewritten, the
settings are written, and network renders go out to the fake service and are
rendered by this same machine as a worker.

After every kill:
  - both databases in <app>/config/ pass PRAGMA integrity_check (checked on a
    copy, so the next start finds the files as the kill left them);
  - every render whose add was answered is stored;
  - the config folder holds only its own files (no temporary of a writer);
  - every PNG in renders/ is whole and carries its embedded record;
  - the hub cache keeps its layout (blobs/, snapshots/<commit>/ links into
    blobs/, refs/<rev>; partial files only as blobs/*.incomplete);
  - the temporary files the killed process left in the app folder are gone
    once the next start serves.
At the end kivo runs undisturbed until every render has ended (FINISHED,
ERROR or CANCELED: none stays RENDERING) and every network render has come
home, then stops and starts once more cleanly; no temporary file remains.

  python3 scripts/tests/kill_test.py --build build --kills 200 [--seed N]

The seed is printed first; --seed replays a run's choices (the moments of the
kills depend on the machine as well).
"""
import argparse
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# Bounds for a hung process only; nothing here measures speed.
START_DEADLINE = 180.0
CALL_DEADLINE = 120.0
INTERFACE_LINE = re.compile(r'^KIVO interface: (http://127\.\d+\.\d+\.\d+:\d+/open\?token=\S+)$')
QUEUE_DB = 'render-queue-v0.9.13.db'
SYSTEM_DB = 'system-v0.9.25.db'
# The program's temporary-file and staging-folder names (app/lib/app_folder_temp_files.h).
PROGRAM_TEMP_NAME = re.compile(r'^(\..+\.tmp-[0-9a-f]{12}|\.kivo-(download|retrieve|profile)-[A-Za-z0-9]{6})$')
# What the config folder holds; anything else there is a temporary of a
# writer that the names above miss.
CONFIG_NAME = re.compile(r'^(instance\.(lock|sock)|interface_sessions\.json|machine-uuid|'
                         r'(render-queue|system)-v[0-9.]+\.db(-shm|-wal|-journal|\.lock)?)$')
FINAL = {'FINISHED', 'ERROR', 'CANCELED'}
HEX40 = re.compile(r'^[0-9a-f]{40}$')
BLOB_NAME = re.compile(r'^[0-9a-f]{40}([0-9a-f]{24})?(\.incomplete)?$')
HUB_FILE_SIZE = 64 << 20  # large enough that kills land mid-download
HUB_GENERATION_ROUNDS = 5  # a new set of hub repositories this often


def log(text):
    print(text, flush=True)


def with_suite_settings(env):
    """`env` with what every program the tests start runs with, where it does not name it itself: OpenMP's passive
    wait, as this test got it (cmake/KivoTestLoad.cmake), else PASSIVE. libtorch's threads spinning between the tiny
    model's steps on a busy machine made each step take seconds instead of milliseconds."""
    return {'OMP_WAIT_POLICY': os.environ.get('OMP_WAIT_POLICY', 'PASSIVE'), **env}


class Child:
    """A program with its output read line by line on threads of its own, in `env` with the suite's settings."""

    def __init__(self, argv, env, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=with_suite_settings(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.err = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b''):
            with self.changed:
                sink.append(raw.decode('utf-8', 'replace').rstrip('\n'))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_line(self, pattern, deadline=START_DEADLINE, start=0):
        """The first match of `pattern` in a stdout line from index `start`; None when the program ends first."""
        end = time.monotonic() + deadline
        seen = start
        with self.changed:
            while True:
                while seen < len(self.lines):
                    found = pattern.search(self.lines[seen])
                    seen += 1
                    if found:
                        return found
                if self.proc.poll() is not None and not any(r.is_alive() for r in self.readers):
                    return None
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(min(left, 0.5))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self.readers:
            reader.join()

    def stop(self, deadline=START_DEADLINE):
        """SIGTERM, then the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            for reader in self.readers:
                reader.join()

    def tail(self, count=40):
        with self.changed:
            return '\n'.join(self.lines[-count:] + ['--- stderr ---'] + self.err[-count:])


class CommandError(Exception):
    def __init__(self, status, text):
        super().__init__(f'{status}: {text}')
        self.status = status
        self.text = text


class Bridge:
    """The interface session, opened from the printed single-use address the
    way a browser opens it: the session secret the redirect hands the page in
    its fragment (proved, never sent, in X-Kivo-Auth for each request), and
    the Origin header that a state-changing request needs. The one place that
    knows how the bridge admits a caller."""

    def __init__(self, open_address):
        found = re.match(r'^http://(127\.\d+\.\d+\.\d+):(\d+)(/open\?token=\S+)$', open_address)
        if not found:
            raise RuntimeError(f'not an open address: {open_address}')
        self.host = found[1]
        self.port = int(found[2])
        conn = http.client.HTTPConnection(self.host, self.port, timeout=CALL_DEADLINE)
        try:
            conn.request('GET', found[3])
            res = conn.getresponse()
            res.read()
        finally:
            conn.close()
        if res.status != 303:
            raise RuntimeError(f'the open address was refused: {res.status}')
        secret = re.match(r'^/#s=([0-9a-f]{64})&', res.getheader('Location', ''))
        if not secret:
            raise RuntimeError('the open address handed over no session secret')
        self.secret = secret[1]

    def proof(self, method, target, body):
        """X-Kivo-Auth for one request: the secret XOR an HMAC of the request
        under the secret's digest, with the digest's id, the time and a nonce."""
        digest = hashlib.sha256(self.secret.encode()).hexdigest()
        sid = hashlib.sha256(('kivo-sid' + digest).encode()).hexdigest()[:32]
        now = str(int(time.time() * 1000))
        nonce = os.urandom(16).hex()
        message = '\n'.join(['v1', method, target, str(self.port), now, nonce,
                              hashlib.sha256(body.encode()).hexdigest()])
        mask = hmac.new(digest.encode(), message.encode(), hashlib.sha256).digest()
        masked = bytes(a ^ b for a, b in zip(bytes.fromhex(self.secret), mask)).hex()
        return f'v1 {sid} {now} {nonce} {masked}'

    def call(self, command, args=None, deadline=CALL_DEADLINE):
        """The command's JSON answer; CommandError for a refusal; OSError or
        http.client errors when the program is gone."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=deadline)
        try:
            body = json.dumps(args or {})
            conn.request('POST', '/invoke/' + command, body=body,
                         headers={'X-Kivo-Auth': self.proof('POST', '/invoke/' + command, body),
                                  'Origin': f'http://{self.host}:{self.port}',
                                  'Content-Type': 'application/json'})
            res = conn.getresponse()
            body = res.read().decode('utf-8', 'replace')
        finally:
            conn.close()
        if res.status != 200:
            raise CommandError(res.status, body)
        return json.loads(body) if body else None


def admin(port, method, path, body=None):
    """A request to the fake service's administrative routes."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=CALL_DEADLINE)
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={'Content-Type': 'application/json'})
        res = conn.getresponse()
        text = res.read().decode()
    finally:
        conn.close()
    if res.status != 200:
        raise RuntimeError(f'{method} {path}: {res.status} {text}')
    return json.loads(text) if text else None


# ---- checks of what a kill left ----------------------------------------------------------------------------------

def copy_and_check_database(config, name, scratch):
    """integrity_check of a copy of the database with its journal files; the
    copy's keys of the "queue" table when it has one. Problems as texts."""
    problems = []
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for suffix in ('', '-journal', '-wal', '-shm'):
        if os.path.exists(os.path.join(config, name + suffix)):
            shutil.copy2(os.path.join(config, name + suffix), os.path.join(scratch, name + suffix))
    path = os.path.join(scratch, name)
    if not os.path.exists(path):
        return [f'{name} is missing'], set()
    keys = set()
    try:
        db = sqlite3.connect(path)
        try:
            rows = db.execute('PRAGMA integrity_check').fetchall()
            if rows != [('ok',)]:
                problems.append(f'{name}: integrity_check: {rows[:5]}')
            if db.execute("SELECT 1 FROM sqlite_master WHERE name='queue'").fetchone():
                keys = {k for (k,) in db.execute('SELECT key FROM queue')}
        finally:
            db.close()
    except sqlite3.Error as e:
        problems.append(f'{name}: {e}')
    return problems, keys


def png_record(path):
    """The JSON record embedded in a PNG (zTXt before the image data), or a
    text saying what is wrong with the file."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        return None, 'not a PNG'
    at = 8
    record = None
    while at + 12 <= len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            return None, 'cut short'
        crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return None, f'bad CRC in {kind!r}'
        if kind == b'zTXt' and record is None:
            keyword, _, rest = body.partition(b'\0')
            try:
                text = zlib.decompress(rest[1:]).decode()
                record = json.loads(bytes(json.loads(text)).decode())
            except (ValueError, zlib.error) as e:
                return None, f'unreadable record ({keyword!r}): {e}'
        if kind == b'IEND':
            return (record, None) if record is not None else (None, 'no embedded record')
        at += 12 + length
    return None, 'no IEND'


def program_temp_files(app):
    """Temporary files anywhere in the app folder, also outside the folders the start-up sweeps."""
    found = []
    for root, dirs, files in os.walk(app):
        for name in files + dirs:
            if PROGRAM_TEMP_NAME.match(name):
                found.append(os.path.join(root, name))
    return sorted(found)


def config_problems(config):
    return [f'unknown entry in the config folder: {os.path.join(config, name)}'
            for name in sorted(os.listdir(config)) if not CONFIG_NAME.match(name) and not PROGRAM_TEMP_NAME.match(name)]


def picture_problems(app):
    problems = []
    for root, _, files in os.walk(os.path.join(app, 'renders')):
        for name in files:
            if name.endswith('.png') and not PROGRAM_TEMP_NAME.match(name):
                _, why = png_record(os.path.join(root, name))
                if why:
                    problems.append(f'{os.path.join(root, name)}: {why}')
    return problems


VERIFIED_BLOBS = set()  # (path, size, mtime) whose content matched its name


def blob_problem(path, name):
    """A whole blob's content against its name: the SHA-256 of a large-file
    blob, the git blob id of any other."""
    info = os.stat(path)
    key = (path, info.st_size, info.st_mtime_ns)
    if key in VERIFIED_BLOBS:
        return None
    digest = hashlib.sha256() if len(name) == 64 else hashlib.sha1(b'blob %d\0' % info.st_size)
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    if digest.hexdigest() != name:
        return f'blob {path} holds other content ({info.st_size} bytes)'
    VERIFIED_BLOBS.add(key)
    return None


def hub_cache_problems(hub_cache):
    """The huggingface_hub cache layout of every repository folder; whole
    blobs hold what their names say."""
    problems = []
    if not os.path.isdir(hub_cache):
        return problems
    for repo in sorted(os.listdir(hub_cache)):
        top = os.path.join(hub_cache, repo)
        if repo == '.locks':
            continue  # the cache's lock files, not a repository
        if not repo.startswith('models--') or not os.path.isdir(top):
            problems.append(f'stray entry in the hub cache: {top}')
            continue
        for entry in os.listdir(top):
            if entry not in ('blobs', 'snapshots', 'refs', '.no_exist'):
                problems.append(f'stray entry: {os.path.join(top, entry)}')
        blobs = os.path.join(top, 'blobs')
        for root, dirs, files in os.walk(blobs):
            for name in files + dirs:
                if root != blobs or not BLOB_NAME.match(name):
                    problems.append(f'not a blob: {os.path.join(root, name)}')
                elif not name.endswith('.incomplete'):
                    why = blob_problem(os.path.join(root, name), name)
                    if why:
                        problems.append(why)
        for root, dirs, files in os.walk(os.path.join(top, 'refs')):
            for name in files:
                path = os.path.join(root, name)
                if name.startswith('.') or PROGRAM_TEMP_NAME.match(name):
                    problems.append(f'not a ref: {path}')
                    continue
                with open(path) as f:
                    commit = f.read()
                if not HEX40.match(commit):
                    problems.append(f'ref {path} holds {commit[:60]!r}')
                elif not os.path.isdir(os.path.join(top, 'snapshots', commit)):
                    problems.append(f'ref {path} names a missing snapshot {commit}')
        snapshots = os.path.join(top, 'snapshots')
        if os.path.isdir(snapshots):
            for commit in os.listdir(snapshots):
                if not HEX40.match(commit):
                    problems.append(f'not a commit folder: {os.path.join(snapshots, commit)}')
            for root, dirs, files in os.walk(snapshots):
                for name in files:
                    path = os.path.join(root, name)
                    if not os.path.islink(path):
                        problems.append(f'snapshot file is no link: {path}')
                        continue
                    target = os.path.realpath(path)
                    if (os.path.dirname(target) != os.path.realpath(blobs) or not os.path.isfile(target)
                            or target.endswith('.incomplete')):
                        problems.append(f'snapshot link {path} -> {os.readlink(path)} does not lead to a whole blob')
    return problems


# ---- the test -----------------------------------------------------------------------------------------------------

class KillTest:
    def __init__(self, options):
        self.o = options
        self.rng = random.Random(options.seed)
        self.work = tempfile.mkdtemp(prefix='kivo-kill-')
        self.home = os.path.join(self.work, 'home')
        self.app = os.path.join(self.home, 'KIVO')
        self.config = os.path.join(self.app, 'config')
        self.hf_home = os.path.join(self.home, 'hf')
        self.hub_cache = os.path.join(self.hf_home, 'hub')
        os.makedirs(self.home)
        self.acknowledged = {}  # render id -> output path
        self.network = {}  # network render id -> prompt
        self.counter = 0
        self.failures = []
        self.kills = 0
        self.left_behind = []
        self.lost = set()
        self.hub = None
        self.hub_generation = -1
        self.hub_files = []
        self.service = None
        self.lock = threading.Lock()
        self.done = {}  # answered calls by kind, for the figures

    # ---- helpers around the fakes and the program ----

    def fail(self, text):
        log(f'FAIL {text}')
        self.failures.append(text)

    def main_loop_signals(self):
        # A SIGTERM (ctest's timeout) ends the run through the clean-up of the fakes and kivo.
        def stop(number, frame):
            raise SystemExit(f'ended by signal {number}')
        signal.signal(signal.SIGTERM, stop)

    def start_service(self):
        self.service = Child([self.o.fake_service], dict(os.environ))
        found = self.service.wait_line(re.compile(r'^listening (\d+)$'))
        if not found:
            raise RuntimeError('the fake service did not start\n' + self.service.tail())
        self.service_port = int(found[1])
        user = admin(self.service_port, 'POST', '/__fake/users', {'email': 'kill@example.test'})
        admin(self.service_port, 'POST', '/__fake/workers',
              {'id': 'w-kill', 'user_id': user['id'], 'machine_id': 'pod-kill', 'status': 'ACTIVE'})

    def start_hub(self, generation):
        """A fake hub whose repositories are new in each generation, so downloads go on through a long run."""
        if self.hub:
            self.hub.stop()
        names = [f'kill-test/gen{generation}-{letter}' for letter in 'ab']
        seed = {'search': [], 'repos': {}}
        self.hub_files = []
        for name in names:
            seed['repos'][name] = {'files': {'README.md': f'# {name}\n', 'config.json': '{"gen": %d}' % generation,
                                             'weights.safetensors': {'size': HUB_FILE_SIZE, 'lfs': True}}}
            self.hub_files += [(name, f) for f in seed['repos'][name]['files']]
        seed_path = os.path.join(self.work, 'hub-seed.json')
        with open(seed_path, 'w') as f:
            json.dump(seed, f)
        self.hub = Child([self.o.fake_hub, '--seed', seed_path], dict(os.environ))
        found = self.hub.wait_line(re.compile(r'^listening (\d+)$'))
        if not found:
            raise RuntimeError('the fake hub did not start\n' + self.hub.tail())
        self.hub_url = f'http://127.0.0.1:{found[1]}'
        self.hub_generation = generation

    def environment(self):
        return {'HOME': self.home, 'SHELL': '/bin/sh', 'PATH': '/usr/bin:/bin', 'TMPDIR': self.home,
                'XDG_CACHE_HOME': os.path.join(self.home, '.cache'), 'HF_HOME': self.hf_home,
                'HF_HUB_CACHE': self.hub_cache, 'HF_ENDPOINT': self.hub_url,
                'KIVO_SERVICE_URL': f'http://127.0.0.1:{self.service_port}', 'RUNPOD_POD_ID': 'pod-kill',
                'KIVO_TINY_STEP_DELAY_MS': str(self.o.step_delay_ms)}

    def start_kivo(self):
        """The program with its interface served to a browser (no display here); the open address's line or None."""
        self.kivo = Child([self.o.kivo], self.environment(), cwd=self.home)
        return self.kivo

    def wait_served(self, kivo):
        found = kivo.wait_line(INTERFACE_LINE)
        if not found:
            return None
        return Bridge(found[1])

    # ---- the work done while kivo runs ----

    def render_args(self, rid, rng):
        return {'id': rid, 'status': 'QUEUED', 'pos': f'kill test {rid}', 'seed': rng.randrange(1 << 31),
                'width': 64, 'height': 64, 'steps': rng.randint(2, 5), 'guidance': 5.0, 'img2imgstrength': 0.0,
                'bitdepth': 8, 'pipeline': 'SDXL'}

    def add_renders(self, bridge, stop, rng):
        while not stop.is_set():
            try:
                # A short queue: the kills, not a backlog, are what is tested.
                try:
                    waiting = [r for r in bridge.call('get_queue')
                               if r.get('status') in ('QUEUED', 'LOADING', 'RENDERING')]
                except CommandError as e:
                    if 'no queue' not in e.text:
                        raise
                    waiting = []
                if len(waiting) >= self.o.queue_length:
                    stop.wait(0.2)
                    continue
                with self.lock:
                    self.counter += 1
                    rid = f'kill-{self.o.seed}-{self.counter}'
                path = bridge.call('generate', {'render': self.render_args(rid, rng)})
            except CommandError as e:
                self.fail(f'a render was refused: {e}')
                return
            except (OSError, http.client.HTTPException):
                self.count('renders cut by the kill')
                return
            with self.lock:
                self.acknowledged[rid] = path
            stop.wait(rng.uniform(0.2, 2.0))

    def download(self, bridge, stop, rng):
        while not stop.is_set():
            repo, name = rng.choice(self.hub_files)
            try:
                bridge.call('hf_download_file', {'reponame': repo, 'filename': name})
                self.count('downloads')
            except CommandError as e:
                self.fail(f'hf_download_file {repo} {name}: {e}')
                return
            except (OSError, http.client.HTTPException):
                self.count('downloads cut by the kill')
                return
            stop.wait(rng.uniform(0.0, 0.5))

    def rewrite(self, bridge, stop, rng):
        """Image tools on finished pictures, records read back from files, stored records rewritten, settings written."""
        while not stop.is_set():
            try:
                with self.lock:
                    done = [rid for rid in self.acknowledged]
                choice = rng.randrange(5)
                if choice == 4 and done:
                    # The queue card's cancel: only while the render runs.
                    record = self.running_record(bridge, rng.choice(done))
                    if record and rng.random() < self.o.cancel_share:
                        try:
                            bridge.call('update_render', {'render': dict(record, status='CANCEL')})
                            self.count('cancels')
                        except CommandError as e:
                            if 'has ended' not in e.text:
                                raise  # else it ended between the look and the cancel, as a user may see

                elif choice == 0:
                    settings = bridge.call('get_kivo_settings')
                    settings['num_previews'] = rng.randrange(8)
                    settings['serve_render_worker'] = True  # this user serves network renders
                    bridge.call('update_kivo_settings', {'newSettings': settings})
                    self.count('settings writes')
                elif done:
                    rid = rng.choice(done)
                    try:
                        record = bridge.call('get_render', {'id': rid})
                    except CommandError:
                        record = None  # not found is judged elsewhere
                    if record and record.get('status') == 'FINISHED' and os.path.exists(record['filename']):
                        if choice == 1:
                            bridge.call(rng.choice(['rotate_image', 'invert_image', 'add_noise_to_image']),
                                        {'path': record['filename']})
                            self.count('image tools')
                        elif choice == 2:
                            bridge.call('image_resize', {'path': record['filename'], 'nwidth': 48, 'nheight': 40,
                                                         'filter': 'Lanczos3'})
                            self.count('image tools')
                        else:
                            bridge.call('png_load_metadata', {'path': record['filename']})
                            record['notes'] = f'looked at {rng.randrange(1000)}'
                            bridge.call('update_render', {'render': record})
                            self.count('record rewrites')
            except CommandError as e:
                self.fail(f'a rewrite was refused: {e}')
                return
            except (OSError, http.client.HTTPException):
                self.count('rewrites cut by the kill')
                return
            stop.wait(rng.uniform(0.1, 0.8))

    @staticmethod
    def running_record(bridge, rid):
        try:
            record = bridge.call('get_render', {'id': rid})
        except CommandError:
            return None
        return record if record.get('status') in ('LOADING', 'RENDERING') else None

    def send_network_render(self, bridge, stop, rng):
        """One network render now and then, sent as the draft card sends it."""
        if rng.random() > self.o.network_share:
            return
        # One at a time: each must come home within the run.
        service = admin(self.service_port, 'GET', '/__fake/state')['network_renders']
        if any(service.get(n, {}).get('status') not in ('DOWNLOADED', 'ERROR') for n in self.network):
            return
        with self.lock:
            self.counter += 1
            prompt = f'kill test network {self.o.seed}-{self.counter}'
        render = {'status': 'QUEUED', 'pos': prompt, 'seed': rng.randrange(1 << 31), 'width': 64, 'height': 64,
                  'steps': 3, 'guidance': 5.0, 'img2imgstrength': 0.0, 'bitdepth': 32, 'pipeline': 'SDXL'}
        try:
            created = bridge.call('network_render_create', {'input': {'render': render}})
            with self.lock:
                self.network[created['id']] = prompt
            local = dict(render, id=created['id'], status='NETWORK')
            bridge.call('update_render', {'render': local})
        except CommandError as e:
            self.fail(f'a network render was refused: {e}')
        except (OSError, http.client.HTTPException):
            pass

    def count(self, kind):
        with self.lock:
            self.done[kind] = self.done.get(kind, 0) + 1

    # ---- rounds ----

    def first_start(self):
        """Makes the app folder and logs this machine in to the fake service."""
        kivo = self.start_kivo()
        bridge = self.wait_served(kivo)
        if not bridge:
            raise RuntimeError('kivo did not serve\n' + kivo.tail())
        bridge.call('api_login', {'input': {'email': 'kill@example.test', 'password': 'pw'}})
        settings = bridge.call('get_kivo_settings')
        if not settings['rerorez_settings']['api_key']:
            raise RuntimeError(f'the log-in left no key: {settings}')
        settings['comfy_url'] = 'http://127.0.0.1:1'  # no ComfyUI here: its clean-up fails at once
        settings['auto_download_images'] = True
        settings['serve_render_worker'] = True
        bridge.call('update_kivo_settings', {'newSettings': settings})
        if kivo.stop() != 0:
            raise RuntimeError('kivo did not end normally on SIGTERM\n' + kivo.tail())

    def round(self, number):
        if number // HUB_GENERATION_ROUNDS != self.hub_generation:
            self.start_hub(number // HUB_GENERATION_ROUNDS)
        leftovers = program_temp_files(self.app)
        self.done['temporary files the kills left'] = self.done.get('temporary files the kills left', 0) + len(leftovers)
        kivo = self.start_kivo()
        started = time.monotonic()
        # Now and then a longer life, so renders finish and come home between kills.
        if self.rng.random() < self.o.long_share:
            delay = self.rng.uniform(self.o.max_delay, 4 * self.o.max_delay)
        else:
            delay = self.rng.uniform(0.0, self.o.max_delay)
        workers = []
        stop = threading.Event()
        # Most kills land while kivo works; some during its start.
        early = self.rng.random() < 0.1
        if not early:
            bridge = self.wait_served(kivo)
            if not bridge:
                self.fail(f'round {number}: kivo did not serve\n{kivo.tail()}')
                kivo.kill()
                return
            still_there = [p for p in leftovers if os.path.lexists(p)]
            if still_there:
                self.fail(f'round {number}: temporary files left by the killed process remain: {still_there}')
                self.left_behind += still_there
            try:
                settings = bridge.call('get_kivo_settings')
                if not settings['rerorez_settings']['api_key']:
                    self.fail(f'round {number}: the settings lost the log-in: {settings}')
            except (CommandError, OSError, http.client.HTTPException) as e:
                self.fail(f'round {number}: the settings cannot be read: {e}')
            started = time.monotonic()
            # Some rounds add no render, so the worker gets its turn at the render gate.
            adding = self.rng.random() >= self.o.quiet_share
            for job in (self.add_renders if adding else None, self.download, self.rewrite):
                if job:
                    workers.append(threading.Thread(target=job,
                                                    args=(bridge, stop, random.Random(self.rng.random()))))
            workers.append(threading.Thread(target=self.send_network_render,
                                            args=(bridge, stop, random.Random(self.rng.random()))))
            for w in workers:
                w.start()
        # The deliberate random moment of the kill.
        time.sleep(max(0.0, started + delay - time.monotonic()))
        kivo.kill()
        stop.set()
        for w in workers:
            w.join()
        self.kills += 1
        # The tiny checkpoint a killed kivo_tiny_sdxl made for itself (a test fixture, not the program's).
        for name in os.listdir(self.home):
            if name.startswith('kivo-sdxl-ckpt-'):
                shutil.rmtree(os.path.join(self.home, name), ignore_errors=True)
        self.check_after_kill(f'kill {self.kills}')

    def check_after_kill(self, when):
        problems, keys = copy_and_check_database(self.config, QUEUE_DB, os.path.join(self.work, 'scratch'))
        more, _ = copy_and_check_database(self.config, SYSTEM_DB, os.path.join(self.work, 'scratch'))
        problems += more
        with self.lock:
            missing = sorted(set(self.acknowledged) - keys)
        if missing and not any('queue' in p for p in problems):
            self.lost.update(missing)
            problems.append(f'acknowledged renders not stored: {missing[:10]}')
        problems += config_problems(self.config)
        problems += picture_problems(self.app)
        problems += hub_cache_problems(self.hub_cache)
        for p in problems:
            self.fail(f'after {when}: {p}')

    def finish(self):
        """Runs kivo undisturbed until every render has ended and every network render came home."""
        kivo = self.start_kivo()
        bridge = self.wait_served(kivo)
        if not bridge:
            self.fail('the last start did not serve\n' + kivo.tail())
            return {}
        # Bounded for a hung queue only: generous per render still to run.
        end = time.monotonic() + 120 + 10 * len(self.acknowledged) + 30 * len(self.network)
        states = {}
        while time.monotonic() < end:
            states = {}
            for rid in self.acknowledged:
                try:
                    states[rid] = bridge.call('get_render', {'id': rid})
                except CommandError as e:
                    states[rid] = {'status': f'missing ({e.text})'}
            service = admin(self.service_port, 'GET', '/__fake/state')['network_renders']
            network_open = [n for n in self.network if service.get(n, {}).get('status') not in ('DOWNLOADED', 'ERROR')]
            if all(s.get('status') in FINAL for s in states.values()) and not network_open:
                break
            kivo.wait_line(re.compile('never printed'), 1.0, start=len(kivo.lines))
        stuck = {rid: s.get('status') for rid, s in states.items() if s.get('status') not in FINAL}
        lost = {rid for rid, s in stuck.items() if s.startswith('missing')}
        self.lost.update(lost)
        for rid, status in stuck.items():
            self.fail(f'render {rid} ends {status}')
        for rid, s in states.items():
            if s.get('status') == 'FINISHED':
                if not os.path.exists(s.get('filename', '')):
                    self.fail(f'render {rid} FINISHED without its file {s.get("filename")}')
                else:
                    record, why = png_record(s['filename'])
                    if why or record.get('status') != 'RENDERED':
                        self.fail(f'render {rid}: its file {s["filename"]}: {why or record.get("status")}')
        service = admin(self.service_port, 'GET', '/__fake/state')['network_renders']
        network_states = {n: service.get(n, {}).get('status') for n in self.network}
        for n, status in network_states.items():
            if status not in ('DOWNLOADED', 'ERROR'):
                self.fail(f'network render {n} ends {status}')
            elif status == 'DOWNLOADED':
                files = service[n].get('render_files') or []
                if not files or not os.path.exists(os.path.join(self.app, 'renders', files[0])):
                    self.fail(f'network render {n} DOWNLOADED but not in renders/: {files}')
        if kivo.stop() != 0:
            self.fail('kivo did not end normally on SIGTERM\n' + kivo.tail())
        # The next clean start sweeps; after it nothing temporary remains.
        kivo = self.start_kivo()
        if not self.wait_served(kivo):
            self.fail('the clean start did not serve\n' + kivo.tail())
        if kivo.stop() != 0:
            self.fail('kivo did not end normally on SIGTERM\n' + kivo.tail())
        remaining = program_temp_files(self.app)
        self.left_behind += remaining
        for p in remaining:
            self.fail(f'temporary file left: {p}')
        self.check_after_kill('the last stop')
        self.stuck = len(stuck) - len(lost)
        return states, network_states

    def run(self):
        log(f'kill test seed {self.o.seed} ({self.o.kills} kills); work folder {self.work}')
        began = time.monotonic()
        self.main_loop_signals()
        self.start_service()
        self.start_hub(0)
        try:
            self.first_start()
            for number in range(self.o.kills):
                self.round(number)
                if self.o.verbose:
                    log(f'kill {self.kills}: {len(self.acknowledged)} renders acknowledged, '
                        f'{len(self.network)} network renders')
            rounds_took = time.monotonic() - began
            states, network_states = self.finish()
            log(f'rounds took {rounds_took:.0f} s, the end {time.monotonic() - began - rounds_took:.0f} s')
        finally:
            for child in (getattr(self, 'kivo', None), self.hub, self.service):
                if child and child.proc.poll() is None:
                    child.kill()
        outcome = {}
        for s in list(states.values()) + [{'status': 'network ' + str(v)} for v in network_states.values()]:
            outcome[s.get('status')] = outcome.get(s.get('status'), 0) + 1
        log(f'kills {self.kills}, renders acknowledged {len(self.acknowledged)}, '
            f'network renders acknowledged {len(self.network)}, lost {len(self.lost)}, stuck {self.stuck}, '
            f'left-behind files {len(self.left_behind)}, outcomes {json.dumps(outcome, sort_keys=True)}, '
            f'answered {json.dumps(self.done, sort_keys=True)}')
        if self.failures:
            log(f'{len(self.failures)} failures; seed {self.o.seed}; work folder kept: {self.work}')
            return 1
        shutil.rmtree(self.work, ignore_errors=True)
        log('ok')
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default='build', help='the build folder')
    parser.add_argument('--kivo', help='the program (default: kivo_tiny_sdxl of the build)')
    parser.add_argument('--fake-service')
    parser.add_argument('--fake-hub')
    parser.add_argument('--kills', type=int, default=20)
    parser.add_argument('--seed', type=int, default=None)
    parser.add_argument('--max-delay', type=float, default=4.0, help='latest kill moment after the start, seconds')
    parser.add_argument('--long-share', type=float, default=0.25, help='share of rounds that live up to 4x longer')
    parser.add_argument('--step-delay-ms', type=int, default=50, help='wait before each sampling step')
    parser.add_argument('--network-share', type=float, default=0.5, help='share of rounds that send a network render')
    parser.add_argument('--cancel-share', type=float, default=0.1, help='chance that a running render is cancelled')
    parser.add_argument('--quiet-share', type=float, default=0.35, help='share of rounds that add no render')
    parser.add_argument('--queue-length', type=int, default=2, help='renders waiting at most')
    parser.add_argument('--verbose', action='store_true')
    options = parser.parse_args()
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 31)
    build = os.path.abspath(options.build)
    options.kivo = os.path.abspath(options.kivo or os.path.join(build, 'app/queue/tests/kivo_tiny_sdxl'))
    options.fake_service = os.path.abspath(options.fake_service or
                                           os.path.join(build, 'service-client/tests/fake_service'))
    options.fake_hub = os.path.abspath(options.fake_hub or os.path.join(build, 'platform/hub/tests/fake_hub'))
    return KillTest(options).run()


if __name__ == '__main__':
    sys.exit(main())
