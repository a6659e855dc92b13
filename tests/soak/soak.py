#!/usr/bin/env python3
"""Soak driver: runs a daemon for a long time under steady churn and watches what it holds.

  soak.py --daemon BIN --fakecore BIN [--seconds 600] [--interval 5] [--csv FILE]

Three kinds of work run at once until the time is up: core cycles (start, wait for the core's first line,
stop; every third start replaces a running core), client cycles (connect, then a ping, a bad line, a reset or
nothing, then disconnect) and a subscriber that stays connected and reads every event. Every interval the
daemon's resident memory, descriptors and threads are sampled.

It fails (exit status 1) when a figure grows without bound: descriptors or threads in the last quarter of the
run above the most seen in the first quarter after warm-up (by more than the few that a moment's overlap of
connections and core runs explains), or resident memory in the last quarter above the first quarter's by
more than a quarter (and 2 MiB); or when, once the work has stopped, descriptors and threads do not return to
the figures of the idle daemon.
"""
import argparse, os, shutil, signal, socket, statistics, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples', 'python'))
from client import request_line  # noqa: E402  (the example client signs requests)

TOKEN = b'soak-token-0123456789abcdef'


def usage(pid):
    """(resident KiB, descriptors, threads) of a process."""
    rss = 0
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'): rss = int(line.split()[1])
    return rss, len(os.listdir(f'/proc/{pid}/fd')), len(os.listdir(f'/proc/{pid}/task'))


class Conn:
    """A client connection that reads whole lines with a time limit."""

    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b''
        self.events = []  # events read while waiting for a reply, most recent last

    def send(self, cmd, payload=None):
        self.sock.sendall(request_line(TOKEN, cmd, payload).encode())

    def line(self):
        while b'\n' not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk: raise EOFError('connection closed')
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return line

    def until(self, needle):
        """The first event holding needle, among those already read or the next ones."""
        for i, line in enumerate(self.events):
            if needle in line:
                del self.events[:i + 1]
                return line
        self.events.clear()
        while needle not in (line := self.line()): pass
        return line

    def call(self, cmd, payload=None):
        """Sends a request and returns its reply; events may come before it, and are kept for until()."""
        self.send(cmd, payload)
        while True:
            line = self.line()
            if line.endswith(b'"type":"ok"}') or line.endswith(b'"type":"error"}'): return line
            self.events = self.events[-1000:] + [line]

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


class Work:
    def __init__(self, sock, conf, deadline):
        self.sock, self.conf, self.deadline = sock, conf, deadline
        self.cycles = self.connections = self.events = 0
        self.errors = []

    def running(self):
        return time.monotonic() < self.deadline and not self.errors

    def guard(self, name, body):
        try:
            body()
        except Exception as e:  # noqa: BLE001  (any failure ends the run with its reason)
            self.errors.append(f'{name}: {e!r}')

    def core_cycles(self):
        c = Conn(self.sock)
        while self.running():
            reply = c.call('start', {'configPath': self.conf, 'mode': 'soak'})
            if b'"running":true' not in reply: raise RuntimeError(f'start: {reply!r}')
            c.until(b'soak core ready')
            if self.cycles % 3 != 2:
                c.call('stop')
                c.until(b'"status":"exited"')
            self.cycles += 1
        c.call('stop')
        c.close()

    def client_cycles(self):
        kinds = ['ping', 'bad', 'reset', 'silent']
        while self.running():
            c = Conn(self.sock)
            kind = kinds[self.connections % len(kinds)]
            if kind == 'ping':
                if b'"type":"ok"' not in c.call('ping'): raise RuntimeError('ping failed')
            elif kind == 'bad':
                c.sock.sendall(b'not json\n[1,2]\n')
            if kind == 'reset':
                c.reset()
            else:
                c.close()
            self.connections += 1

    def subscriber(self):
        c = Conn(self.sock, timeout=1)
        c.call('ping')
        while self.running():
            try:
                c.line()
                self.events += 1
            except socket.timeout:
                pass
        c.close()


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond(): return True
        time.sleep(0.05)
    return cond()


# How far the most descriptors and threads seen late may exceed those seen early: the workers hold a
# bounded number of connections and core runs at once, so one sample may catch a little more than another.
SLACK = 4


def judge(samples, idle, final):
    """The reasons the run failed, if any."""
    problems = []
    n = len(samples)
    if n < 8: return [f'only {n} samples: run longer or sample more often']
    warm = max(1, n // 10)
    first = samples[warm:warm + max(2, (n - warm) // 4)]
    last = samples[-max(2, n // 4):]
    for i, name in ((1, 'descriptors'), (2, 'threads')):
        if max(s[i] for s in last) > max(s[i] for s in first) + SLACK:
            problems.append(f'{name} grew: at most {max(s[i] for s in first)} early, {max(s[i] for s in last)} late')
    early = statistics.median(s[0] for s in first)
    late = statistics.median(s[0] for s in last)
    if late > early * 1.25 + 2048:
        problems.append(f'resident memory grew: median {early:.0f} KiB early, {late:.0f} KiB late')
    if final != idle:
        problems.append(f'not back to idle: {final[0]} descriptors, {final[1]} threads; idle {idle[0]}, {idle[1]}')
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--daemon', required=True)
    ap.add_argument('--fakecore', required=True)
    ap.add_argument('--seconds', type=float, default=600)
    ap.add_argument('--interval', type=float, default=5)
    ap.add_argument('--csv')
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix='svcd-soak-')
    sock = os.path.join(tmp, 'd.sock')
    with open(os.path.join(tmp, 'token'), 'wb') as f: f.write(TOKEN + b'\n')
    conf = os.path.join(tmp, 'core.conf')
    with open(conf, 'w') as f: f.write('print out soak core ready\n' + 'print err some output\n' * 50)
    daemon = subprocess.Popen([args.daemon, '--listen=unix:' + sock, '--token-file=' + os.path.join(tmp, 'token'),
                               '--singbox=' + args.fakecore, '--log-file=' + os.path.join(tmp, 'daemon.log')])
    try:
        if not wait_for(lambda: os.path.exists(sock), 20): raise SystemExit('the daemon did not start')
        probe = Conn(sock)
        probe.call('ping')
        rss, fds, threads = usage(daemon.pid)
        idle = (fds - 1, threads - 1)  # without the probe's connection and handler thread
        probe.close()

        work = Work(sock, conf, time.monotonic() + args.seconds)
        workers = [threading.Thread(target=work.guard, args=(name, body), daemon=True)
                   for name, body in (('core cycles', work.core_cycles), ('client cycles', work.client_cycles),
                                      ('subscriber', work.subscriber))]
        for w in workers: w.start()
        samples, start = [], time.monotonic()
        out = open(args.csv, 'w') if args.csv else None
        if out: out.write('seconds,rss_kib,descriptors,threads,core_cycles,client_cycles,events\n')
        while any(w.is_alive() for w in workers):
            s = usage(daemon.pid)
            samples.append(s)
            row = f'{time.monotonic() - start:.0f},{s[0]},{s[1]},{s[2]},{work.cycles},{work.connections},{work.events}'
            if out: out.write(row + '\n'); out.flush()
            print(row, flush=True)
            for w in workers: w.join(timeout=args.interval / len(workers))
        if out: out.close()

        wait_for(lambda: usage(daemon.pid)[1:] == idle, 30)
        final = usage(daemon.pid)[1:]
        problems = list(work.errors) + judge(samples, idle, final)
        rss = [s[0] for s in samples]
        print(f'soak: {time.monotonic() - start:.0f} s, {len(samples)} samples, {work.cycles} core cycles, '
              f'{work.connections} client cycles, {work.events} events read')
        print(f'soak: resident {min(rss)}..{max(rss)} KiB (first {rss[0]}, last {rss[-1]}); descriptors '
              f'{min(s[1] for s in samples)}..{max(s[1] for s in samples)}; threads '
              f'{min(s[2] for s in samples)}..{max(s[2] for s in samples)}; idle {idle[0]} descriptors, '
              f'{idle[1]} threads; after the run {final[0]}, {final[1]}')
        for p in problems: print('soak: FAILED:', p)
        print('soak: ' + ('FAILED' if problems else 'passed'))
        return 1 if problems else 0
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
