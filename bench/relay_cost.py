#!/usr/bin/python3
"""The service's own cost per message, for two builds side by side; bench/relay_cost.sh prepares
everything and calls this.

Every case relays 5 KB messages from the test Dovecot (POP3) with Zorvan_Service in console mode
(relay_bench.py's configuration) to Postfix's smtp-sink, a sink that costs next to nothing. The
console output is read through a pipe and each line is time stamped when it arrives; the sink's
running counters (-c) likewise. CPU time and peak memory come from wait4(2) of the service.

  a  1,000 messages, --runs times per binary, alternating: CPU per message, and the time from the
     start to the sink's count of the last message less the floor (1 s first interval + what the
     sink and Dovecot alone take for the service's exchanges, measured with a minimal client).
  b  1,000 messages with an empty history and with one of 100,000 "Download" keys of messages not
     on the server: the fetch phase (first to last "wird abgerufen" line) per message, and CPU.
  c  10,000 messages in one run, the sink answering 451 to RCPT: the first and the last 1,000 of
     the fetch phase ("wird abgerufen" lines).
  d  the send run that follows in the same process, over the 10,000 queued copies, each answered
     451: its first and second half ("wird versendet" lines to the end of the run).
  e  peak memory (VmHWM, read before SIGTERM) after one fetch run of 40 mailboxes, each with 1 message and a history
     of 100,000 keys, and the same without history files.
  f  100 messages under strace: per message openat with O_CREAT, renames, the stat family, unlinks,
     syncs, write calls and bytes written to files; lines added to the day log and ring entries
     written (zorvan.log and zorvan.MailLog, watched while they are replaced); net of an empty run.

  relay_cost.py --state FILE --mailbox-script FILE --sink DIR --binaries NAME=DIR,NAME=DIR --work DIR
                [--cases a,b,c,d,e,f] [--runs 5]
The first binary is the baseline, the second the new one; the ratio is new / baseline.
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import relay_bench as rb  # noqa: E402

SIZE = 5000
USER, PASSWORD = rb.USERS['pop3']
HISTORY_NAME = f'127.0.0.1-{USER}-POP.mailinfo'
FETCHED = b'wird abgerufen'
SENDING = b'wird versendet'
SEND_FAILED = b'konnte nicht versandt werden'
SEND_RUN_DONE = b'Der Versand der Mails ist abgeschlossen'
FETCH_RUN_DONE = b'Der Abruf der Emails fuer'
RING_SIZE = 500  # entries of a log ring file (kLogRingSize)
log = rb.log


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Sink:
    """smtp-sink with its running counters read as they come: (time, sessions, messages)."""

    def __init__(self, folder, reject_rcpt):
        self.port = free_port()
        argv = [os.path.join(folder, 'usr/sbin/smtp-sink'), '-c']
        if os.geteuid() == 0:
            argv += ['-u', 'nobody']
        if reject_rcpt:
            argv += ['-r', 'RCPT', '-b', '451 4.3.0 Try again later']
        argv += [f'127.0.0.1:{self.port}', '256']
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(folder, 'usr/lib/postfix'))
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.counts = [(time.monotonic(), 0, 0)]
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit('smtp-sink does not answer')
                time.sleep(0.05)

    def _read(self):
        pattern = re.compile(rb'sess=(\d+) quit=\d+ mesg=(\d+)')
        rest = b''
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            rest += chunk
            *lines, rest = rest.split(b'\r')
            with self.cond:
                for line in lines:
                    m = pattern.search(line)
                    if m:
                        self.counts.append((now, int(m.group(1)), int(m.group(2))))
                self.cond.notify_all()

    def now(self):
        with self.cond:
            return self.counts[-1]

    def wait_messages(self, total, deadline):
        """The time the message counter reached `total`, or None at the deadline."""
        with self.cond:
            while self.counts[-1][2] < total:
                if not self.cond.wait(timeout=max(0.0, deadline - time.monotonic())) and \
                        time.monotonic() >= deadline:
                    return None
            return next(t for t, _, m in self.counts if m >= total)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Service:
    """Zorvan_Service in console mode. The reader only time stamps the lines that mark phases and
    keeps up with the output: a slow reader would delay both the stamps and the service."""

    MARKS = (FETCHED, SENDING, SEND_FAILED, SEND_RUN_DONE, FETCH_RUN_DONE)

    def __init__(self, folder, prefix=()):
        self.folder = folder
        self.marks = {text: [] for text in self.MARKS}  # text -> [(monotonic time, line number)]
        self.start = time.monotonic()
        self.proc = subprocess.Popen([*prefix, os.path.join(folder, 'Zorvan_Service'), 'console'],
                                     cwd=folder, env=dict(os.environ, LC_ALL='C'),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(os.path.join(self.folder, 'console.log'), 'wb') as out:
            for number, line in enumerate(self.proc.stdout):
                now = time.monotonic()
                out.write(line)
                for text, found in self.marks.items():
                    if text in line:
                        found.append((now, number))

    def wait_for(self, test, deadline, what):
        """Polls test(self) until it holds; fails at the deadline or when the process ended."""
        while not test(self):
            if self.proc.poll() is not None:
                raise RuntimeError(f'{self.folder}: the service ended while waiting for {what}')
            if time.monotonic() >= deadline:
                raise RuntimeError(f'{self.folder}: no {what} within the deadline')
            time.sleep(0.02)

    def stop(self, target_pid=None):
        """SIGTERM (to target_pid when the service runs under another process); returns the rusage."""
        # The service's own high-water mark: wait4's ru_maxrss also holds the RSS this (much
        # larger) Python process had when it forked the service, which exec carries over.
        self.hwm_kb = rb.vm_hwm_kb(target_pid or self.pid)
        try:
            os.kill(target_pid or self.pid, signal.SIGTERM)
            deadline = time.monotonic() + 60
            while True:
                pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f'{self.folder}: the service does not end after SIGTERM')
                time.sleep(0.02)
        except BaseException:
            self.proc.kill()
            raise
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.reader.join(timeout=10)
        return rusage

    def times(self, text):
        return [t for t, _ in self.marks[text]]

    def count(self, text):
        return len(self.marks[text])

    def send_run_done(self, copies):
        """(time, line number) of the end of the send run in which the copies-th copy was tried, or None."""
        tried = self.marks[SENDING]
        if len(tried) < copies:
            return None
        line = tried[copies - 1][1]
        return next(((t, n) for t, n in self.marks[SEND_RUN_DONE] if n > line), None)


def pop_section(index, servers, user, password):
    config = rb.service_config(servers, 'pop3', user, password)
    return config[config.index('[POP.0]'):config.index('[SMTP.0]')].replace('[POP.0]', f'[POP.{index}]')


def config_for(servers, sink, users=((USER, PASSWORD),)):
    config = rb.service_config(servers, 'pop3', USER, PASSWORD, smtp_port=sink.port)
    head, smtp = config[:config.index('[POP.0]')], config[config.index('[SMTP.0]'):]
    pops = ''.join(pop_section(i, servers, u, p) for i, (u, p) in enumerate(users))
    return head + pops + smtp


def history_text(keys):
    """A history file as the service writes it: CRLF lines, its two sections, one "Download" key
    per message with the day of its download. The keys follow the service's form for this
    Dovecot's UIDLs, with a validity no message on the server has."""
    day = time.strftime('%Y%m%d').encode()
    lines = [b'[DownloadError]', b'[Download]']
    lines += [b'%09d_A00000_D=%s' % (n, day) for n in range(1, keys + 1)]
    return b'\r\n'.join(lines) + b'\r\n'


class Bench:
    def __init__(self, args):
        self.args = args
        self.servers = rb.Servers(args.state, args.mailbox_script)
        self.servers.adduser(USER, PASSWORD)
        self.binaries = [tuple(b.split('=', 1)) for b in args.binaries.split(',')]
        self.deadline_s = args.deadline
        self.history_cache = {}

    def folder(self, name, binary_dir, config, histories=()):
        folder = rb.program_folder(self.args.work, name, binary_dir, config)
        if histories:
            os.makedirs(os.path.join(folder, 'MailInfo'))
        for file_name, keys in histories:
            if keys not in self.history_cache:
                self.history_cache[keys] = history_text(keys)
            with open(os.path.join(folder, 'MailInfo', file_name), 'wb') as f:
                f.write(self.history_cache[keys])
        return folder

    def deadline(self):
        return time.monotonic() + self.deadline_s

    def left_on_server(self, user=USER):
        return self.servers.count(user)

    # (a) and (b): one run of `count` messages against an accepting sink, until the sink counted them.
    def relay_run(self, name, binary_dir, sink, count, histories=()):
        self.servers.fill(USER, count, SIZE)
        folder = self.folder(name, binary_dir, config_for(self.servers, sink), histories)
        base = sink.now()[2]
        service = Service(folder)
        try:
            arrived = sink.wait_messages(base + count, self.deadline())
            if arrived is None:
                raise RuntimeError(f'{folder}: the sink counted {sink.now()[2] - base} of {count}')
            fetched = service.times(FETCHED)
        finally:
            rusage = service.stop()
        left = self.left_on_server()
        got = sink.now()[2] - base
        if got != count or left != 0 or len(fetched) != count:
            raise RuntimeError(f'{folder}: {got} of {count} arrived, {len(fetched)} fetched, {left} left')
        return dict(cpu_ms=(rusage.ru_utime + rusage.ru_stime) * 1000 / count,
                    last_s=arrived - service.start,
                    fetch_ms=(fetched[-1] - fetched[0]) * 1000 / (count - 1))

    def case_a(self, table):
        sink = Sink(self.args.sink, False)
        try:
            runs = {name: [] for name, _ in self.binaries}
            for r in range(self.args.runs):
                for name, binary_dir in self.binaries:
                    res = self.relay_run(f'cost-a-{name}', binary_dir, sink, 1000)
                    runs[name].append(res)
                    log(f'  (a) {name} run {r + 1}: CPU {res["cpu_ms"]:.2f} ms/msg, last after {res["last_s"]:.2f} s')
            two = rb.smtp_floor(self.servers, 1000, SIZE, True, port=sink.port)
            pop = rb.pop3_floor(self.servers, 1000, SIZE)
        finally:
            sink.stop()
        floor = 1.0 + two + pop
        log(f'  (a) floor: 1 s + sink {two:.2f} s (two connections per mail) + POP3 {pop:.2f} s = {floor:.2f} s')
        cpu = [statistics.median(r['cpu_ms'] for r in runs[n]) for n, _ in self.binaries]
        wall = [statistics.median(r['last_s'] for r in runs[n]) - floor for n, _ in self.binaries]
        table.append(('(a) CPU per message, median (ms)', cpu, 'ratio <= 0.60', lambda x: x <= 0.6))
        # Over 1,000 messages, seconds are also ms per message.
        table.append(('(a) time to the last message less the floor, median (s; = ms/msg)', wall, '', None))

    def case_b(self, table):
        sink = Sink(self.args.sink, False)
        results = {}
        try:
            for name, binary_dir in self.binaries:
                for label, keys in (('empty', 0), ('100k', 100000)):
                    histories = ((HISTORY_NAME, keys),) if keys else ()
                    res = self.relay_run(f'cost-b-{label}-{name}', binary_dir, sink, 1000, histories)
                    results[(name, label)] = res
                    log(f'  (b) {name} {label} history: fetch phase {res["fetch_ms"]:.2f} ms/msg, '
                        f'CPU {res["cpu_ms"]:.2f} ms/msg')
        finally:
            sink.stop()
        names = [n for n, _ in self.binaries]
        for label in ('empty', '100k'):
            table.append((f'(b) fetch phase per message, {label} history (ms)',
                          [results[(n, label)]['fetch_ms'] for n in names], '', None))
            table.append((f'(b) CPU per message, {label} history (ms)',
                          [results[(n, label)]['cpu_ms'] for n in names], '', None))
        ratios = [results[(n, '100k')]['fetch_ms'] / results[(n, 'empty')]['fetch_ms'] for n in names]
        table.append(('(b) fetch phase 100k / empty', ratios, 'new <= 1.2', 'new<=1.2'))

    def case_cd(self, table, cases):
        count = 10000
        sink = Sink(self.args.sink, True)
        results = {}
        try:
            for name, binary_dir in self.binaries:
                self.servers.fill(USER, count, SIZE)
                folder = self.folder(f'cost-cd-{name}', binary_dir, config_for(self.servers, sink))
                _, sessions, accepted = sink.now()
                service = Service(folder)
                try:
                    service.wait_for(lambda sv: sv.send_run_done(count) is not None, self.deadline(),
                                     f'a send run over {count} copies')
                finally:
                    rusage = service.stop()
                fetched = service.times(FETCHED)
                sending = service.times(SENDING)[:count]
                end, end_line = service.send_run_done(count)
                failed = sum(1 for _, n in service.marks[SEND_FAILED] if n < end_line)
                left = self.left_on_server()
                _, sessions_now, accepted_now = sink.now()
                sessions, accepted = sessions_now - sessions, accepted_now - accepted
                if len(fetched) != count or left != 0 or len(sending) != count or failed != count or accepted:
                    raise RuntimeError(f'{folder}: {len(fetched)} fetched, {left} left, {len(sending)} tried, '
                                       f'{failed} failed, {accepted} accepted by the sink')
                half = count // 2
                res = dict(first=(fetched[999] - fetched[0]) * 1000 / 999,
                           last=(fetched[-1] - fetched[-1000]) * 1000 / 999,
                           send_first=(sending[half] - sending[0]) * 1000 / half,
                           send_second=(end - sending[half]) * 1000 / (count - half),
                           tried=len(sending), failed=failed, sessions=sessions,
                           cpu=(rusage.ru_utime + rusage.ru_stime))
                results[name] = res
                log(f'  (c) {name}: fetch first 1,000 {res["first"]:.2f} ms/msg, last 1,000 {res["last"]:.2f} ms/msg')
                log(f'  (d) {name}: {res["tried"]} copies tried, {res["failed"]} answered 451 ("konnte nicht '
                    f'versandt werden"), {res["sessions"]} sink sessions, none accepted; first half {res["send_first"]:.2f} ms/copy, '
                    f'second half {res["send_second"]:.2f} ms/copy; process CPU {res["cpu"]:.1f} s')
        finally:
            sink.stop()
        names = [n for n, _ in self.binaries]
        if 'c' in cases:
            table.append(('(c) fetch phase, first 1,000 of 10,000 (ms/msg)', [results[n]['first'] for n in names], '', None))
            table.append(('(c) fetch phase, last 1,000 of 10,000 (ms/msg)', [results[n]['last'] for n in names], '', None))
            table.append(('(c) last / first', [results[n]['last'] / results[n]['first'] for n in names],
                          'new <= 1.2', 'new<=1.2'))
        if 'd' in cases:
            table.append(('(d) send run of 10,000 copies (451), first half (ms/copy)',
                          [results[n]['send_first'] for n in names], '', None))
            table.append(('(d) second half (ms/copy)', [results[n]['send_second'] for n in names], '', None))
            table.append(('(d) second / first', [results[n]['send_second'] / results[n]['send_first'] for n in names],
                          'new <= 1.2', 'new<=1.2'))

    def case_e(self, table):
        users = [(f'benchmany{i:02d}', f'bench-many-{i:02d}') for i in range(40)]
        for user, password in users:
            self.servers.adduser(user, password)
        sink = Sink(self.args.sink, False)
        results = {}
        try:
            for name, binary_dir in self.binaries:
                for label, keys in (('idle', 0), ('40 x 100k', 100000)):
                    for user, _ in users:
                        self.servers.fill(user, 1, SIZE)
                    histories = [(f'127.0.0.1-{u}-POP.mailinfo', keys) for u, _ in users] if keys else ()
                    folder = self.folder(f'cost-e-{"idle" if not keys else "hist"}-{name}', binary_dir,
                                         config_for(self.servers, sink, users), histories)
                    base = sink.now()[2]
                    service = Service(folder)
                    try:
                        service.wait_for(lambda sv: sv.count(FETCH_RUN_DONE) >= len(users), self.deadline(),
                                         'a fetch run of every mailbox')
                        sink.wait_messages(base + len(users), time.monotonic() + 30)
                    finally:
                        rusage = service.stop()
                    got = sink.now()[2] - base
                    left = sum(self.left_on_server(u) for u, _ in users)
                    if got != len(users) or left != 0:
                        raise RuntimeError(f'{folder}: {got} of {len(users)} arrived, {left} left')
                    results[(name, label)] = service.hwm_kb / 1024
                    log(f'  (e) {name} {label}: peak {service.hwm_kb / 1024:.1f} MiB (VmHWM before SIGTERM; '
                        f'wait4 ru_maxrss {rusage.ru_maxrss / 1024:.1f} MiB)')
        finally:
            sink.stop()
        names = [n for n, _ in self.binaries]
        table.append(('(e) peak memory, no history files (MiB)', [results[(n, 'idle')] for n in names], '', None))
        table.append(('(e) peak memory, 40 histories of 100,000 keys (MiB)',
                      [results[(n, '40 x 100k')] for n in names], '', None))
        table.append(('(e) peak less idle (MiB)', [results[(n, '40 x 100k')] - results[(n, 'idle')] for n in names],
                      'new <= 128 (the cache bound)', 'new<=128abs'))

    def traced_run(self, name, binary_dir, sink, count):
        """A run under strace until the first send run after `count` messages arrived (or the first
        fetch run with none); returns the syscall figures, the day-log lines and the ring entries."""
        if self.left_on_server():
            self.servers.mailbox('clear', USER)
        if count:
            self.servers.fill(USER, count, SIZE)
        folder = self.folder(name, binary_dir, config_for(self.servers, sink))
        trace = os.path.join(folder, 'strace.out')
        calls = ('openat,open,creat,rename,renameat,renameat2,stat,lstat,fstat,newfstatat,statx,unlink,unlinkat,'
                 'fsync,fdatasync,syncfs,write,pwrite64,writev')
        rings = [RingWatch(os.path.join(folder, f)) for f in ('zorvan.log', 'zorvan.MailLog')]
        base = sink.now()[2]
        service = Service(folder, prefix=('strace', '-f', '-qq', '-y', '-s', '0', '-e', f'trace={calls}',
                                          '-o', trace))
        try:
            if count and sink.wait_messages(base + count, self.deadline()) is None:
                raise RuntimeError(f'{folder}: the sink counted {sink.now()[2] - base} of {count}')
            # An empty queue has no send run: then the end of the first fetch run.
            end = SEND_RUN_DONE if count else FETCH_RUN_DONE
            service.wait_for(lambda sv: sv.count(end) > 0, self.deadline(), f'a line "{end}"')
        finally:
            service.stop(target_pid=service_pid(service.pid))
        for ring in rings:
            ring.stop()
        got = sink.now()[2] - base
        if got != count or self.left_on_server() != 0:
            raise RuntimeError(f'{folder}: {got} of {count} arrived')
        figures = count_syscalls(trace)
        day_logs = [f for f in os.listdir(os.path.join(folder, 'Log')) if f.endswith('.log')]
        figures['day-log lines'] = sum(sum(1 for _ in open(os.path.join(folder, 'Log', f), 'rb')) for f in day_logs)
        figures['ring entries'] = sum(r.entries for r in rings)
        return figures

    def case_f(self, table):
        sink = Sink(self.args.sink, False)
        results = {}
        count = 100
        try:
            for name, binary_dir in self.binaries:
                empty = self.traced_run(f'cost-f-empty-{name}', binary_dir, sink, 0)
                full = self.traced_run(f'cost-f-{name}', binary_dir, sink, count)
                results[name] = {k: (full[k] - empty.get(k, 0)) / count for k in full}
                log(f'  (f) {name}: ' + ', '.join(f'{k} {v:.1f}' for k, v in results[name].items()))
        finally:
            sink.stop()
        names = [n for n, _ in self.binaries]
        for key in results[names[0]]:
            table.append((f'(f) {key} per message', [results[n].get(key, 0) for n in names], '', None))


def service_pid(strace_pid):
    """The traced service: strace's child (None when it has none, e.g. it ended)."""
    try:
        with open(f'/proc/{strace_pid}/task/{strace_pid}/children', encoding='ascii') as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if len(children) == 1 else None


class RingWatch:
    """Counts the entries written to a log ring file: the advance of its "current" modulo the ring's
    size, read every 2 ms; a replaced file with the same "current" advanced a whole ring (the
    service never writes more than a ring's worth in one go, and not 500 entries in 2 ms)."""

    def __init__(self, path):
        self.path = path
        self.entries = 0
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            st = os.stat(self.path)
            with open(self.path, 'rb') as f:
                m = re.search(rb'^current=(\d+)', f.read(), re.M)
            return (st.st_ino, st.st_mtime_ns, st.st_size), int(m.group(1)) if m else None
        except OSError:
            return None, None

    def _watch(self):
        seen, current = None, None
        while True:
            running = self.running
            sig, cur = self._read()
            if sig is not None and cur is not None and sig != seen:
                if current is None:
                    self.entries += cur + 1  # a new ring starts at entry 0
                else:
                    advance = (cur - current) % RING_SIZE
                    self.entries += advance if advance else RING_SIZE
                seen, current = sig, cur
            if not running:
                return
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)


SYSCALL = re.compile(r'^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)')


def count_syscalls(path):
    """openat with O_CREAT, renames, the stat family, unlinks, syncs, writes to files and their bytes."""
    figures = dict.fromkeys(('created files (O_CREAT)', 'renames', 'stat calls', 'unlinks', 'syncs',
                             'write calls to files', 'KB written to files'), 0)
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            m = SYSCALL.match(line)
            if not m:
                continue
            call, args, result = m.group(1), m.group(2), int(m.group(3))
            if call in ('open', 'openat') and 'O_CREAT' in args or call == 'creat':
                figures['created files (O_CREAT)'] += 1
            elif call.startswith('rename'):
                figures['renames'] += 1
            elif call in ('stat', 'lstat', 'fstat', 'newfstatat', 'statx'):
                figures['stat calls'] += 1
            elif call.startswith('unlink'):
                figures['unlinks'] += 1
            elif call in ('fsync', 'fdatasync', 'syncfs'):
                figures['syncs'] += 1
            elif call in ('write', 'pwrite64', 'writev'):
                fd = re.match(r'\d+<([^>]*)>', args)
                if fd and fd.group(1).startswith('/') and not fd.group(1).startswith('/dev/'):
                    figures['write calls to files'] += 1
                    figures['KB written to files'] += max(result, 0) / 1024
    return figures


def print_table(binaries, table):
    base, new = binaries[0][0], binaries[-1][0]
    print()
    print(f'| What | {base} | {new} | {new} / {base} | Target |')
    print('|---|---|---|---|---|')
    missed = []
    for what, values, target, rule in table:
        b, n = values[0], values[-1]
        ratio = n / b if b else float('nan')
        print(f'| {what} | {b:.2f} | {n:.2f} | {ratio:.2f} | {target} |')
        ok = True
        if callable(rule):
            ok = rule(ratio)
        elif rule == 'new<=1.2':
            ok = n <= 1.2
        elif rule == 'new<=128abs':
            ok = n <= 128
        if not ok:
            missed.append(what)
    print()
    if missed:
        print('Targets missed: ' + '; '.join(missed))
    return 1 if missed else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--state', required=True)
    p.add_argument('--mailbox-script', required=True)
    p.add_argument('--sink', required=True, help='the extracted postfix package')
    p.add_argument('--binaries', required=True, help='NAME=DIR,NAME=DIR: baseline first')
    p.add_argument('--work', required=True)
    p.add_argument('--cases', default='a,b,c,d,e,f')
    p.add_argument('--runs', type=int, default=5)
    p.add_argument('--deadline', type=float, default=1200, help='seconds for one run of the service')
    args = p.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    bench = Bench(args)
    cases = args.cases.split(',')
    table = []
    for case in cases:
        if case == 'd' and 'c' in cases:
            continue
        started = time.monotonic()
        log(f'case {case}')
        if case in ('c', 'd'):
            bench.case_cd(table, cases)
        else:
            getattr(bench, f'case_{case}')(table)
        log(f'  case {case if case not in "cd" else "c,d"} took {time.monotonic() - started:.0f} s')
    if len(bench.binaries) < 2:
        bench.binaries = bench.binaries * 2
    return print_table(bench.binaries, table)


if __name__ == '__main__':
    sys.exit(main())
