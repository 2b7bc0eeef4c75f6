#!/usr/bin/python3
"""Port helpers for start.sh.

  ports.py pick N                  prints N distinct free ports on 127.0.0.1
  ports.py wait SECONDS SPEC...    waits until every listener answers; SPEC is PORT:KIND, KIND
                                   pop3, imap or smtp (its greeting must come) or tls (a TLS
                                   handshake must complete); prints the ones that did not answer

Ports are picked below the kernel's ephemeral range, so that the client side of an unrelated
connection cannot take one between picking and binding.
"""
import random
import socket
import ssl
import sys
import time

GREETINGS = {'pop3': b'+OK', 'imap': b'* OK', 'smtp': b'220'}


def ephemeral_range():
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(('127.0.0.1', port))
            return True
        except OSError:
            return False


def pick(count):
    low, high = ephemeral_range()
    if low > 12000:
        candidates = range(10000, low)
    else:   # an unusual range setting: fall back to ports the kernel hands out
        candidates = None
    ports = []
    for _ in range(2000):
        if len(ports) == count:
            break
        if candidates is not None:
            port = random.choice(candidates)
        else:
            with socket.socket() as s:
                s.bind(('127.0.0.1', 0))
                port = s.getsockname()[1]
        if port not in ports and free(port):
            ports.append(port)
    if len(ports) != count:
        sys.exit('no free ports found')
    print(' '.join(str(p) for p in ports))


def answers(port, expect):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=2) as s:
            if expect == 'tls':
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                with ctx.wrap_socket(s):
                    return True
            data = b''
            while b'\n' not in data:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data.startswith(GREETINGS[expect])
    except OSError:
        return False


def wait(seconds, specs):
    deadline = time.monotonic() + seconds
    pending = [(int(p), e) for p, e in (item.split(':', 1) for item in specs)]
    while pending and time.monotonic() < deadline:
        pending = [(p, e) for p, e in pending if not answers(p, e)]
        if pending:
            time.sleep(0.05)
    if pending:
        print(' '.join(f'{p}:{e}' for p, e in pending))
        sys.exit(1)


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'pick':
        pick(int(sys.argv[2]))
    elif len(sys.argv) >= 3 and sys.argv[1] == 'wait':
        wait(float(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit(__doc__)
