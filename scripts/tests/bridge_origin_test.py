#!/usr/bin/env python3
"""The interface's address against a program of another local user, through
the running kivo, in private namespaces of its own (run as root):

1. A network namespace where such a program served pages on some loopback
   ports (their origins are what its service workers and storage are tied
   to), gave those ports back and holds every other port of the machine on
   every address while kivo starts. kivo must take one of those ports, yet
   its address must lie on no origin the program served.

2. A relaunch asked while a model search is under way (a hub holds it), a
   render queued meanwhile, and the sessions file cannot be written once the
   search is answered (its folder is a full tmpfs) while a loop tries to bind
   kivo's port every millisecond: the render is taken while the relaunch
   waits for the search, which runs once; the relaunch then does not happen;
   kivo serves on with the same session, the loop never gets the port, the
   page is told why, and a render queued then is taken.

3. A network namespace where such a program holds every port on every
   address and frees a few of them for some microseconds at a time while kivo
   starts, again and again: kivo finds no port free on its random address at
   first, yet it never serves on 127.0.0.1 (where the program's pages ran).

  python3 scripts/tests/bridge_origin_test.py --kivo build/app/kivo
"""
import argparse
import ctypes
import errno
import fcntl
import http.client
import json
import os
import re
import resource
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_test import Bridge, Child, INTERFACE_LINE  # noqa: E402

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
DEADLINE = 60.0
ORIGIN_PORTS = 8

failures = []


def check(what, ok, detail=''):
    print(f"{'ok  ' if ok else 'FAIL'} {what}{'' if ok or not detail else ': ' + str(detail)}", flush=True)
    if not ok:
        failures.append(what)


libc = ctypes.CDLL(None, use_errno=True)


def unshare(flags):
    if libc.unshare(flags) != 0:
        raise OSError(ctypes.get_errno(), 'unshare: ' + os.strerror(ctypes.get_errno()))


def loopback_up():
    """A new network namespace has its loopback device down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack('16sH14x', b'lo', 0)
        flags = struct.unpack('16sH14x', fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack('16sH14x', b'lo', flags | IFF_UP))


def mount_tmpfs(where, size):
    if libc.mount(b'none', b'/', None, MS_REC | MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), 'mount --make-rprivate /')
    if libc.mount(b'tmpfs', where.encode(), b'tmpfs', 0, f'size={size},mode=0700'.encode()) != 0:
        raise OSError(ctypes.get_errno(), 'mount tmpfs on ' + where)


def environment(home):
    return {'HOME': home, 'SHELL': '/bin/sh', 'PATH': '/usr/bin:/bin', 'TMPDIR': home,
            'XDG_CACHE_HOME': os.path.join(home, '.cache'), 'HF_HOME': os.path.join(home, 'hf'),
            'HF_HUB_OFFLINE': '1', 'KIVO_SERVICE_URL': 'http://127.0.0.1:1'}


def start_kivo(program, home):
    kivo = Child([program], environment(home))
    found = kivo.wait_line(INTERFACE_LINE, DEADLINE)
    if not found:
        raise RuntimeError('kivo printed no address:\n' + kivo.tail())
    return kivo, found[1]


def host_and_port(address):
    found = re.match(r'^http://(127\.\d+\.\d+\.\d+):(\d+)/', address)
    return found[1], int(found[2])


def serve_a_page(port):
    """What a foreign program does on a port it holds: it answers a browser with a page of its own."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(4)
    return listener


def hold_every_port(spared):
    """Binds every port of the ephemeral range on every address (0.0.0.0), but `spared`."""
    low, high = (int(n) for n in open('/proc/sys/net/ipv4/ip_local_port_range').read().split())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, high - low + 1 + 256)), hard))
    held = []
    for port in range(low, high + 1):
        if port in spared:
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(('0.0.0.0', port))
            held.append(s)
        except OSError:
            s.close()
    return held, (low, high)


def origin_the_program_cannot_choose(program, scratch):
    """Part 1, in a network namespace of its own."""
    unshare(CLONE_NEWNET)
    loopback_up()
    # The namespace's own range of ports the kernel picks from: small enough
    # that one process can hold all of it.
    with open('/proc/sys/net/ipv4/ip_local_port_range', 'w') as f:
        f.write('40000 40999')
    home = os.path.join(scratch, 'origin-home')
    os.makedirs(home)
    low, high = (int(n) for n in open('/proc/sys/net/ipv4/ip_local_port_range').read().split())
    ports = set()
    while len(ports) < ORIGIN_PORTS:
        ports.add(int.from_bytes(os.urandom(2), 'big') % (high - low + 1) + low)
    # Pages served (their origins now belong to the program's workers), then the ports are given back.
    origins = set()
    for port in ports:
        serve_a_page(port).close()
        origins.update({f'http://127.0.0.1:{port}', f'http://localhost:{port}'})
    held, _ = hold_every_port(ports)
    check('the program holds every other port', len(held) >= (high - low + 1) - ORIGIN_PORTS - 64, len(held))
    kivo, address = start_kivo(program, home)
    try:
        host, port = host_and_port(address)
        origin = f'http://{host}:{port}'
        check('kivo had to take one of the ports the program served on', port in ports, origin)
        check("kivo's address lies on no origin the program served", origin not in origins, origin)
        check('kivo serves on a loopback address of its own', not host.startswith('127.0.'), host)
        bridge = Bridge(address)
        check('the interface opens on it', bridge.call('get_kivo_settings') is not None)
    finally:
        kivo.stop()
        for s in held:
            s.close()


class PortFlicker:
    """Holds `ports` on 0.0.0.0 and, every `period_us` microseconds, frees them for `free_us` more than it takes
    to give them back and bind them again (a few microseconds in all): a bind made then may take one."""

    def __init__(self, ports, free_us=0, period_us=100):
        self.ports, self.free_us, self.period_us = list(ports), free_us, period_us
        self.stopping = False
        self.held = {port: self._bind(port) for port in self.ports}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(('0.0.0.0', port))
            return s
        except OSError:
            s.close()
            return None  # taken meanwhile: by kivo, on an address of its own

    @staticmethod
    def _spin(microseconds):
        until = time.perf_counter_ns() + microseconds * 1000
        while time.perf_counter_ns() < until:
            pass

    def _run(self):
        while not self.stopping:
            for port, s in self.held.items():
                if s is not None:
                    s.close()
            self._spin(self.free_us)
            for port in self.ports:
                self.held[port] = self._bind(port)
            self._spin(self.period_us - self.free_us)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for s in self.held.values():
            if s is not None:
                s.close()


FALLBACK_STARTS = 16
STARTED_OR_NOT = re.compile(r'^(?:KIVO interface: (http://\S+)|Interface bridge not started: (.*))$')


def fallback_no_one_can_force(program, scratch):
    """Part 3, in a network namespace of its own."""
    unshare(CLONE_NEWNET)
    loopback_up()
    with open('/proc/sys/net/ipv4/ip_local_port_range', 'w') as f:
        f.write('41000 41999')
    flickering = set()
    while len(flickering) < 4:
        flickering.add(41000 + int.from_bytes(os.urandom(2), 'big') % 1000)
    held, (low, high) = hold_every_port(flickering)
    check('the program holds every other port', len(held) >= (high - low + 1) - len(flickering) - 64, len(held))
    flicker = PortFlicker(flickering)
    served = []
    try:
        for start in range(FALLBACK_STARTS):
            # A new home each time: no port a launch used is passed over.
            home = os.path.join(scratch, f'fallback-home-{start}')
            os.makedirs(home)
            kivo = Child([program], environment(home))
            try:
                found = kivo.wait_line(STARTED_OR_NOT, DEADLINE)
                if not found:
                    check('kivo says where it serves, or that it cannot', False, kivo.tail())
                    break
                served.append(found[1] or 'none: ' + found[2])
            finally:
                kivo.stop()
    finally:
        flicker.stop()
        for s in held:
            s.close()
    on_127_0_0_1 = [address for address in served if address.startswith('http://127.0.0.1:')]
    check(f'kivo never served on 127.0.0.1 in {len(served)} starts', not on_127_0_0_1, on_127_0_0_1)
    print(f'     where kivo served: {served}', flush=True)


def events(bridge, after=0):
    target = f'/events?after={after}&wait_ms=0'
    conn = http.client.HTTPConnection(bridge.host, bridge.port, timeout=DEADLINE)
    try:
        conn.request('GET', target, headers={'X-Kivo-Auth': bridge.proof('GET', target, '')})
        res = conn.getresponse()
        return res.status, json.loads(res.read() or b'null')
    finally:
        conn.close()


class PortTaker:
    """Tries to listen on `host`:`port` every millisecond; counts its successes."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.taken = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((self.host, self.port))
                s.listen(1)
                self.taken += 1
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
            finally:
                s.close()
            time.sleep(0.001)

    def stop(self):
        self.stopping = True
        self.thread.join()
        return self.taken


class HeldHub:
    """A hub that holds each model search until released, then answers an empty list; counts the searches.
    It has no files (a render asking for one is told so at once)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(8)
        self.address = f'http://127.0.0.1:{self.listener.getsockname()[1]}'
        self.requests = []
        self.released = threading.Event()
        self.arrived = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            head = b''
            while b'\r\n\r\n' not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            line = head.split(b'\r\n', 1)[0].decode()
            if not line.split(' ')[1].startswith('/api/models'):
                conn.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
                return
            with self.arrived:
                self.requests.append(line)
                self.arrived.notify_all()
            self.released.wait(DEADLINE)
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n'
                         b'Connection: close\r\n\r\n[]')

    def wait_requests(self, count):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.requests) >= count, DEADLINE)

    def close(self):
        self.released.set()
        self.listener.close()


def relaunch_with_sessions_file_unwritable(program, scratch):
    """Part 2, in a mount namespace of its own."""
    unshare(CLONE_NEWNS)
    home = os.path.join(scratch, 'relaunch-home')
    config = os.path.join(home, 'KIVO', 'config')
    os.makedirs(config)
    mount_tmpfs(config, '16m')
    hub = HeldHub()
    env = environment(home)
    del env['HF_HUB_OFFLINE']
    env['HF_ENDPOINT'] = hub.address
    kivo = Child([program], env)
    found = kivo.wait_line(INTERFACE_LINE, DEADLINE)
    if not found:
        raise RuntimeError('kivo printed no address:\n' + kivo.tail())
    address = found[1]
    filler_path = os.path.join(config, 'filler')
    try:
        bridge = Bridge(address)
        host, port = host_and_port(address)
        check('a session works before the relaunch', bridge.call('get_kivo_settings') is not None)
        # A model search the hub holds: the relaunch waits for it, and renders go on meanwhile.
        searched = {}
        search = threading.Thread(target=lambda: searched.update(
            answer=bridge.call('hf_list_models', {'params': {}}, DEADLINE)), daemon=True)
        search.start()
        check('the search reaches the hub', hub.wait_requests(1))
        answer = bridge.call('plugin:process|restart')
        check('the relaunch request is answered', isinstance(answer, dict) and answer.get('restarting') is True,
              answer)
        # A render queued meanwhile is taken while the hub still holds the
        # search (no weights here: it ends in an error).
        def queue_render(render_id):
            bridge.call('generate', {'render': {
                'id': render_id, 'status': 'QUEUED', 'pos': 'a render queued over a relaunch', 'seed': 1,
                'width': 64, 'height': 64, 'steps': 2, 'guidance': 5.0, 'img2imgstrength': 0.0, 'bitdepth': 8,
                'pipeline': 'SDXL'}})

        def status_once_past(render_id, statuses, within):
            status = None
            for _ in range(int(within * 10)):
                status = bridge.call('get_render', {'id': render_id}).get('status')
                if status not in statuses:
                    break
                time.sleep(0.1)
            return status

        queue_render('queued-over-relaunch')
        taken_status = status_once_past('queued-over-relaunch', ('QUEUED',), 20.0)
        check('a render queued while the relaunch waits for the search is taken before the search ends',
              taken_status != 'QUEUED' and search.is_alive() and 'answer' not in searched, taken_status)
        # Its end is written before the disk fills (a store that cannot write ends kivo).
        ended = status_once_past('queued-over-relaunch', ('QUEUED', 'LOADING', 'RENDERING'), DEADLINE / 2)
        check('the render ends while the search is still held',
              ended in ('ERROR', 'FINISHED') and search.is_alive(), ended)
        # The disk is full.
        filler = os.open(filler_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while True:
                os.write(filler, b'\0' * (1 << 16))
        except OSError as e:
            check('the folder of the sessions file is full', e.errno == errno.ENOSPC, e)
        finally:
            os.close(filler)
        _, before = events(bridge)
        taker = PortTaker(host, port)
        hub.released.set()
        search.join(DEADLINE)
        check('the held search is answered once', searched.get('answer') == [] and len(hub.requests) == 1,
              (searched, hub.requests))
        said = kivo.wait_line(re.compile(r'^restart: (?!waiting)(.*)$'), DEADLINE)
        time.sleep(0.2)
        taken = taker.stop()
        check('the log says why the relaunch did not happen',
              said is not None and 'did not relaunch' in said[1] and 'sessions could not be written' in said[1],
              said[1] if said else kivo.tail())
        check('the program did not exec', not any(line.startswith('restarting ') for line in kivo.lines),
              kivo.tail())
        check('no other program took the port meanwhile', taken == 0, f'taken {taken} times')
        os.remove(filler_path)
        check('the same session goes on, on the same address', bridge.call('get_kivo_settings') is not None)
        status, batch = events(bridge, before['next'] - 1 if before['next'] else 0)
        told = [e for e in (batch or {}).get('events', []) if e.get('event') == 'kivo://restart-failed']
        check('the page is told why', status == 200 and told and 'sessions could not be written' in told[-1]['payload'],
              batch)
        # The relaunch closed the render gate once the search ended; it did not
        # happen, so the queue goes on.
        queue_render('queued-after-relaunch')
        ended = status_once_past('queued-after-relaunch', ('QUEUED', 'LOADING', 'RENDERING'), DEADLINE)
        check('a render queued once the relaunch did not happen is rendered', ended in ('ERROR', 'FINISHED'), ended)
        check('kivo still runs', kivo.proc.poll() is None)
    finally:
        if failures:
            print(kivo.tail(), flush=True)
        kivo.stop()
        hub.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--kivo', required=True)
    options = parser.parse_args()
    if os.geteuid() != 0:
        print('SKIP this test makes namespaces of its own: it runs as root')
        return 77
    program = os.path.abspath(options.kivo)
    scratch = tempfile.mkdtemp(prefix='kivo-origin-')
    try:
        # Each part in a child process: the namespaces are the child's alone.
        for part in (origin_the_program_cannot_choose, relaunch_with_sessions_file_unwritable,
                     fallback_no_one_can_force):
            pid = os.fork()
            if pid == 0:
                failures.clear()  # the parent's, of the parts before
                code = 1
                try:
                    part(program, scratch)
                    code = 1 if failures else 0
                except BaseException as e:  # noqa: BLE001 - the child reports and ends
                    print(f'FAIL {part.__name__}: {e!r}', flush=True)
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                failures.append(part.__name__)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print('passed' if not failures else f'failed: {", ".join(failures)}', flush=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
