#!/usr/bin/python3
"""The relay benchmark's runs; bench/relay_bench.sh builds, starts the mail servers and calls this.

For each case (1,000 messages of about 5 KB, 20 of 5 MB) and each protocol (POP3, IMAP) the
mailbox is filled, then relayed to the recording SMTP server, first by Zorvan_Service in console
mode (a program folder of its own, fixed-address rule, no per-run limit, 1 s intervals), then,
with the mailbox filled again, by fetchmail. Each relay is timed from the start of its process
until the last message arrived at the recorder (the newest .eml's modification time).

Peak memory: the kernel's maximum RSS of the process, from wait4(2) when it has ended (what
/usr/bin/time -v reports); VmHWM of /proc/<pid>/status is sampled while it runs as a check.
The idle peak is a run of the service with the same configuration and an empty mailbox, stopped
after it finished two download runs.

For the 5 KB POP3 case it also measures what the servers alone take for the service's
exchanges (a minimal client: two SMTP connections per mail, TOP/LIST/RETR per message), the
floor no relay with these exchanges can beat.

  relay_bench.py --state FILE --binaries DIR --work DIR [--cases small,large] [--protocols pop3,imap]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SMALL = ('5 KB', 1000, 5000)
LARGE = ('5 MB', 20, 5 * 1024 * 1024)
RECIPIENT = 'relay@example.test'
USERS = {'pop3': ('benchpop', 'bench-pop-pw'), 'imap': ('benchimap', 'bench-imap-pw')}
TIMEOUT = 1800  # seconds for one relay run


def log(text):
    print(text, flush=True)


class Servers:
    def __init__(self, state, script):
        self.state = state
        self.script = script
        self.values = {}
        with open(state, encoding='utf-8') as f:
            for line in f:
                key, _, value = line.rstrip('\n').partition('=')
                self.values[key] = value

    def get(self, key):
        return self.values[key]

    def mailbox(self, *args):
        return subprocess.run([self.script, '--state', self.state, *args], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()

    def adduser(self, user, password):
        r = subprocess.run([self.script, '--state', self.state, 'adduser', user, password],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode not in (0, 3):  # 3: exists already
            sys.exit(f'adduser {user}: {r.stderr}')

    def count(self, user):
        return int(self.mailbox('count', user) or '0')

    def fill(self, user, count, size):
        if self.count(user) != 0:
            self.mailbox('clear', user)
        self.mailbox('fill', user, str(count), str(size))
        got = self.count(user)
        if got != count:
            sys.exit(f'mailbox {user} holds {got} messages, not {count}')


def clear_recorder(folder):
    for name in os.listdir(folder):
        if name.endswith(('.eml', '.env', '.tmp')):
            os.unlink(os.path.join(folder, name))


def recorded(folder):
    """Number of .eml files and the newest and oldest modification times (ns)."""
    count, newest, oldest = 0, 0, None
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.endswith('.eml'):
                count += 1
                m = entry.stat().st_mtime_ns
                newest = max(newest, m)
                oldest = m if oldest is None else min(oldest, m)
    return count, newest, oldest


def vm_hwm_kb(pid):
    try:
        with open(f'/proc/{pid}/status', encoding='ascii') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Result:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def run_process(argv, env, cwd, stdout_path, recorder, expected, stop_when_done, wait_lines=None):
    """Starts argv; waits until the recorder holds `expected` messages (or, with wait_lines,
    until the output has that line that many times); SIGTERM when stop_when_done; returns figures."""
    out = open(stdout_path, 'wb')
    start = time.time_ns()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    hwm = 0
    status = None
    rusage = None
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            hwm = max(hwm, vm_hwm_kb(proc.pid))
            if wait_lines:
                line, times = wait_lines
                with open(stdout_path, 'rb') as f:
                    if f.read().count(line) >= times:
                        break
            elif recorded(recorder)[0] >= expected:
                break
            pid, st, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                status, rusage = st, ru
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f'{argv[0]}: not done after {TIMEOUT} s')
            time.sleep(0.01)
        if status is None:
            if stop_when_done:
                proc.send_signal(signal.SIGTERM)
            _, status, rusage = os.wait4(proc.pid, 0)
    finally:
        if status is None and proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    count, newest, oldest = recorded(recorder)
    return Result(count=count, total=(newest - start) / 1e9 if count else float('nan'),
                  first=(oldest - start) / 1e9 if count else float('nan'),
                  maxrss_kb=rusage.ru_maxrss, hwm_kb=hwm, cpu=rusage.ru_utime + rusage.ru_stime,
                  exit=proc.returncode)


def service_config(servers, protocol, user, password, smtp_port=None):
    port = servers.get('pop3_port' if protocol == 'pop3' else 'imap_port')
    # IMAP: only INBOX is checked (a folder takes part when it is listed).
    imap = "Type=1\nIMAPFolderIncludeType=0\nIMAPFolderInclude=-'INBOX'-\n" if protocol == 'imap' else 'Type=0\n'
    return f"""[Receive]
Intervall=1
[Send]
Intervall=1
[Handling]
Postmaster=postmaster@example.test
MaxNumberToReceive=0
MaxSizeToReceive=0
[Debug]
Global=0
Session=0
[System]
StartDeleayEnabled=0
[POP.0]
Description=bench {protocol}
Server=127.0.0.1
Port={port}
Username={user}
UserpasswordNotEncryptet={password}
{imap}Active=1
ReceiveIntervalle=1
MaxNumberToReceive=0
MaxSizeToReceive=0
Delete=1
DeleteDays=0
SentToType=1
SendToAdress={RECIPIENT}
[SMTP.0]
Description=local recorder
Server=127.0.0.1
Port={smtp_port or servers.get('smtp_port')}
Domain=example.test
Default=1
Active=1
"""


def program_folder(work, name, binaries, config):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for f in ('Zorvan_Service', 'zorvan.language'):
        shutil.copy2(os.path.join(binaries, f), folder)
    with open(os.path.join(folder, 'zorvan.Config'), 'w', encoding='utf-8') as f:
        f.write(config)
    return folder


def run_zorvan(servers, args, case, protocol, idle):
    label, count, size = case
    user, password = USERS[protocol]
    recorder = servers.get('recorder_dir')
    config = service_config(servers, protocol, user, password)
    tag = f"{'small' if count == SMALL[1] else 'large'}-{protocol}"
    env = dict(os.environ, LC_ALL='C')
    result = Result(idle_kb=None)
    if idle:
        if servers.count(user) != 0:
            servers.mailbox('clear', user)
        folder = program_folder(args.work, f'idle-{tag}', args.binaries, config)
        clear_recorder(recorder)
        done = b'Der Abruf der Emails fuer'
        r = run_process([os.path.join(folder, 'Zorvan_Service'), 'console'], env, folder,
                        os.path.join(folder, 'console.log'), recorder, 0, True,
                        wait_lines=(done + b" 'bench " + protocol.encode() + b"' ist abgeschlossen", 2))
        result.idle_kb = r.maxrss_kb
        log(f'  zorvan   {protocol:4} idle: peak {r.maxrss_kb / 1024:.1f} MB (VmHWM {r.hwm_kb / 1024:.1f} MB)')
    servers.fill(user, count, size)
    clear_recorder(recorder)
    folder = program_folder(args.work, f'run-{tag}', args.binaries, config)
    r = run_process([os.path.join(folder, 'Zorvan_Service'), 'console'], env, folder,
                    os.path.join(folder, 'console.log'), recorder, count, True)
    left = servers.count(user)
    result.__dict__.update(r.__dict__)
    result.left = left
    log(f'  zorvan   {protocol:4} {label}: {r.count} in {r.total:.2f} s '
        f'(first after {r.first:.2f} s), {count / r.total:.1f} msg/s, peak {r.maxrss_kb / 1024:.1f} MB '
        f'(VmHWM {r.hwm_kb / 1024:.1f} MB), CPU {r.cpu:.2f} s, {left} left on the server; {folder}')
    return result


def run_fetchmail(servers, args, case, protocol):
    label, count, size = case
    user, password = USERS[protocol]
    recorder = servers.get('recorder_dir')
    tag = f"{'small' if count == SMALL[1] else 'large'}-{protocol}"
    folder = os.path.join(args.work, f'fetchmail-{tag}')
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, mode=0o700)
    port = servers.get('pop3_port' if protocol == 'pop3' else 'imap_port')
    rc = os.path.join(folder, 'fetchmailrc')
    with open(os.open(rc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 'w', encoding='utf-8') as f:
        f.write(f"""set no syslog
set idfile "{folder}/fetchids"
poll 127.0.0.1 with protocol {protocol.upper()} port {port} auth password
    user "{user}" there with password "{password}" is "relay" here
    options sslproto '' no keep flush fetchall
    smtphost "127.0.0.1/{servers.get('smtp_port')}" smtpname "{RECIPIENT}"
""")
    servers.fill(user, count, size)
    clear_recorder(recorder)
    env = dict(os.environ, FETCHMAILHOME=folder, LC_ALL='C')
    r = run_process(['fetchmail', '-f', rc, '--nodetach'], env, folder, os.path.join(folder, 'fetchmail.log'),
                    recorder, count, False)
    left = servers.count(user)
    r.left = left
    log(f'  fetchmail {protocol:4} {label}: {r.count} in {r.total:.2f} s (first after {r.first:.2f} s), '
        f'{count / r.total:.1f} msg/s, peak {r.maxrss_kb / 1024:.1f} MB, CPU {r.cpu:.2f} s, exit {r.exit}, '
        f'{left} left on the server')
    return r


class LineClient:
    """A minimal client: what the servers alone take for an exchange pattern."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile('rb')

    def send(self, data):
        self.sock.sendall(data)

    def smtp_reply(self):
        while True:
            line = self.file.readline()
            if not line or line[3:4] != b'-':
                return line

    def pop_reply(self, multiline):
        line = self.file.readline()
        if multiline and line.startswith(b'+OK'):
            while self.file.readline() not in (b'.\r\n', b''):
                pass
        return line

    def close(self):
        self.file.close()
        self.sock.close()


def smtp_floor(servers, count, size, two_connections, port=None):
    """Seconds the recording SMTP server takes for `count` mails: two connections per mail
    (an EHLO/QUIT check, then EHLO, MAIL, RCPT, DATA, QUIT: as Zorvan sends) or one session
    for all (as fetchmail sends). Against the recording server unless another port is given."""
    port = int(port or servers.get('smtp_port'))
    line = b'x' * 76 + b'\r\n'
    body = b'Subject: floor\r\n\r\n' + line * max(1, size // len(line)) + b'.\r\n'

    def session():
        c = LineClient(port)
        c.smtp_reply()
        c.send(b'EHLO localhost\r\n')
        c.smtp_reply()
        return c

    start = time.monotonic()
    shared = None if two_connections else session()
    for _ in range(count):
        if two_connections:
            c = session()
            c.send(b'QUIT\r\n')
            c.smtp_reply()
            c.close()
        c = session() if two_connections else shared
        for command in (b'MAIL FROM:<floor@example.test>\r\n', f'RCPT TO:<{RECIPIENT}>\r\n'.encode(), b'DATA\r\n'):
            c.send(command)
            c.smtp_reply()
        c.send(body)
        c.smtp_reply()
        if two_connections:
            c.send(b'QUIT\r\n')
            c.smtp_reply()
            c.close()
    if shared:
        shared.send(b'QUIT\r\n')
        shared.smtp_reply()
        shared.close()
    return time.monotonic() - start


def pop3_floor(servers, count, size):
    """Seconds Dovecot takes to hand out `count` messages with Zorvan's commands per
    message (TOP n 0, LIST n, RETR n); the messages stay (RSET)."""
    user, password = USERS['pop3']
    servers.fill(user, count, size)
    c = LineClient(int(servers.get('pop3_port')))
    c.pop_reply(False)
    for command in (f'USER {user}\r\n', f'PASS {password}\r\n'):
        c.send(command.encode())
        c.pop_reply(False)
    start = time.monotonic()
    c.send(b'UIDL\r\n')
    c.pop_reply(True)
    for n in range(1, count + 1):
        for command, multiline in ((f'TOP {n} 0', True), (f'LIST {n}', False), (f'RETR {n}', True)):
            c.send(command.encode() + b'\r\n')
            c.pop_reply(multiline)
    took = time.monotonic() - start
    c.send(b'RSET\r\n')
    c.pop_reply(False)
    c.send(b'QUIT\r\n')
    c.pop_reply(False)
    c.close()
    servers.mailbox('clear', user)
    return took


def report_floor(servers, count, size, fetchmail_total):
    """What the servers alone take for Zorvan's exchanges, against the rate target."""
    recorder = servers.get('recorder_dir')
    two = smtp_floor(servers, count, size, True)
    clear_recorder(recorder)
    one = smtp_floor(servers, count, size, False)
    clear_recorder(recorder)
    pop = pop3_floor(servers, count, size)
    floor = 1.0 + two + pop
    log(f'  servers alone ({count} mails, minimal client): SMTP {two:.2f} s with two connections per mail, '
        f'{one:.2f} s in one session; POP3 {pop:.2f} s')
    if fetchmail_total == fetchmail_total:  # not NaN
        log(f'  floor for Zorvan: 1 s first interval + SMTP + POP3 = {floor:.2f} s; half of fetchmail\'s rate '
            f'needs the last message after {2 * fetchmail_total:.2f} s at most')


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--state', required=True)
    p.add_argument('--mailbox-script', required=True)
    p.add_argument('--binaries', required=True)
    p.add_argument('--work', required=True)
    p.add_argument('--cases', default='small,large')
    p.add_argument('--protocols', default='pop3,imap')
    p.add_argument('--tools', default='zorvan,fetchmail')
    args = p.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)

    servers = Servers(args.state, args.mailbox_script)
    for user, password in USERS.values():
        servers.adduser(user, password)
    cases = {'small': SMALL, 'large': LARGE}
    tools = args.tools.split(',')
    rows = []
    for case_name in args.cases.split(','):
        case = cases[case_name]
        for protocol in args.protocols.split(','):
            log(f'{case[1]} messages of {case[0]} over {protocol.upper()}')
            z = run_zorvan(servers, args, case, protocol, idle=case is LARGE) if 'zorvan' in tools else None
            f = run_fetchmail(servers, args, case, protocol) if 'fetchmail' in tools else None
            if case is SMALL and protocol == 'pop3':
                report_floor(servers, case[1], case[2], f.total if f else float('nan'))
            rows.append((case, protocol, z, f))

    def mps(r, n):
        return n / r.total if r else float('nan')

    def mb(kb):
        return kb / 1024 if kb is not None else float('nan')

    print()
    print('| What | Zorvan | fetchmail | Ratio | Target |')
    print('|---|---|---|---|---|')
    failures = []
    for (label, count, size), protocol, z, f in rows:
        name = f'{count} x {label}, {protocol.upper()}'
        zr, fr = mps(z, count), mps(f, count)
        ratio = zr / fr if z and f else float('nan')
        print(f'| {name}: messages/s | {zr:.1f} | {fr:.1f} | {ratio:.2f} | >= 0.5 |')
        if z and f and ratio < 0.5:
            failures.append(f'{name}: {ratio:.2f} of fetchmail\'s rate')
        print(f'| {name}: time to the last message (s) | {z.total if z else float("nan"):.1f} | '
              f'{f.total if f else float("nan"):.1f} | {(z.total / f.total) if z and f else float("nan"):.2f} | |')
        zpeak, fpeak = mb(z.maxrss_kb) if z else float('nan'), mb(f.maxrss_kb) if f else float('nan')
        if size == SMALL[2]:
            print(f'| {name}: peak memory (MB) | {zpeak:.1f} | {fpeak:.1f} | {zpeak / fpeak:.2f} | < 64 |')
            if z and zpeak >= 64:
                failures.append(f'{name}: peak {zpeak:.1f} MB')
        else:
            growth = mb(z.maxrss_kb - z.idle_kb) if z else float('nan')
            limit = 4 * size / 1024 / 1024
            print(f'| {name}: peak memory (MB) | {zpeak:.1f} (idle {mb(z.idle_kb) if z else float("nan"):.1f}, '
                  f'+{growth:.1f}) | {fpeak:.1f} | {zpeak / fpeak:.2f} | peak - idle < {limit:.0f} |')
            if z and growth >= limit:
                failures.append(f'{name}: peak - idle {growth:.1f} MB')
        for who, r in (('Zorvan', z), ('fetchmail', f)):
            if r and (r.count != count or r.left != 0):
                failures.append(f'{name}: {who} delivered {r.count} of {count}, {r.left} left on the server')
    print()
    if failures:
        print('Targets missed:')
        for line in failures:
            print('  ' + line)
        return 1
    print('Every target met.')
    return 0


if __name__ == '__main__':
    sys.exit(main())
