#!/usr/bin/python3
r"""An SMTP server for tests that records every message it accepts.

Listeners on 127.0.0.1: plain with STARTTLS offered, implicit TLS (SMTPS), and implicit TLS with
a certificate for another host name. AUTH PLAIN and LOGIN check the Dovecot users (one passwd
file per user in --users, read at each login) and are allowed without TLS too. Mail without AUTH
is accepted.

Each accepted message becomes two files in --dir, numbered in arrival order across listeners:
  NNNNNN.eml  the content exactly as received, dot-stuffing undone, without the final ".\r\n"
  NNNNNN.env  key=value lines: number, listener, tls (none|starttls|implicit), helo, auth_user,
              mail_from, mail_options, one rcpt= line per recipient in order, size
The .env file is renamed into place last and before the 250 reply goes out, so a client that
got its 250 finds both files.

Recipients steer failures, by local part:
  reject-rcpt@...  550 at RCPT        defer-rcpt@...  451 at RCPT
  reject-data@...  554 after DATA     defer-data@...  451 after DATA (nothing recorded)
"""
import argparse
import os
import re
import signal
import socket
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

DATA_SIZE_LIMIT = 200 * 1024 * 1024
USER_NAME = re.compile(r'[A-Za-z0-9][A-Za-z0-9._-]*\Z')


class RecordingSMTP(SMTP):
    def __init__(self, handler, listener, **kwargs):
        super().__init__(handler, **kwargs)
        self.listener = listener

    # A client that sends a message in several writes would otherwise wait for our delayed ACK
    # (about 40 ms) before its last write goes out; real servers answer faster than that.
    def data_received(self, data):
        super().data_received(data)
        transport = self._original_transport or self.transport
        sock = transport.get_extra_info('socket') if transport else None
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                pass


class RecordingController(Controller):
    def __init__(self, handler, listener, **kwargs):
        super().__init__(handler, **kwargs)
        self.listener = listener

    def factory(self):
        return RecordingSMTP(self.handler, self.listener, **self.SMTP_kwargs)


class Recorder:
    def __init__(self, folder, users):
        self.folder = folder
        self.users = users
        self.lock = threading.Lock()
        self.number = 0

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode('utf-8', 'replace')
        password = auth_data.password.decode('utf-8', 'replace')
        if not USER_NAME.match(user):
            return AuthResult(success=False, handled=False)
        try:
            with open(os.path.join(self.users, user), encoding='utf-8') as f:
                for line in f:
                    fields = line.rstrip('\n').split(':')
                    if len(fields) >= 2 and fields[0] == user and fields[1] == '{PLAIN}' + password:
                        return AuthResult(success=True, auth_data=user)
        except OSError:
            pass
        return AuthResult(success=False, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split('@', 1)[0].lower()
        if local == 'reject-rcpt':
            return '550 5.1.1 Recipient address rejected'
        if local == 'defer-rcpt':
            return '451 4.3.0 Recipient temporarily unavailable'
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        locals_ = {a.split('@', 1)[0].lower() for a in envelope.rcpt_tos}
        if 'reject-data' in locals_:
            return '554 5.6.0 Message rejected'
        if 'defer-data' in locals_:
            return '451 4.3.0 Try again later'
        if server._tls_protocol is not None:
            tls = 'starttls'
        elif server.transport.get_extra_info('ssl_object') is not None:
            tls = 'implicit'
        else:
            tls = 'none'
        content = envelope.original_content
        with self.lock:
            self.number += 1
            number = self.number
            base = os.path.join(self.folder, f'{number:06d}')
            with open(base + '.eml.tmp', 'wb') as f:
                f.write(content)
            lines = [f'number={number}', f'listener={server.listener}', f'tls={tls}',
                     f'helo={session.host_name or ""}',
                     f'auth_user={session.auth_data if session.authenticated else ""}',
                     f'mail_from={envelope.mail_from}',
                     f'mail_options={" ".join(envelope.mail_options)}']
            lines += [f'rcpt={r}' for r in envelope.rcpt_tos]
            lines.append(f'size={len(content)}')
            with open(base + '.env.tmp', 'w', encoding='utf-8', errors='surrogateescape') as f:
                f.write('\n'.join(lines) + '\n')
            os.rename(base + '.eml.tmp', base + '.eml')
            os.rename(base + '.env.tmp', base + '.env')
        return f'250 OK queued as {number:06d}'


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--dir', required=True)
    p.add_argument('--users', required=True)
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--wrong-cert', required=True)
    p.add_argument('--wrong-key', required=True)
    p.add_argument('--smtp-port', type=int, required=True)
    p.add_argument('--smtps-port', type=int, required=True)
    p.add_argument('--smtps-wrong-port', type=int, required=True)
    args = p.parse_args()

    def context(cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx

    tls = context(args.cert, args.key)
    wrong = context(args.wrong_cert, args.wrong_key)
    recorder = Recorder(args.dir, args.users)
    smtp_kwargs = dict(server_hostname='localhost', ident='Zorvan test recorder',
                       data_size_limit=DATA_SIZE_LIMIT, enable_SMTPUTF8=True,
                       authenticator=recorder.authenticate, auth_require_tls=False)
    controllers = [
        RecordingController(recorder, 'smtp', hostname='127.0.0.1', port=args.smtp_port,
                            tls_context=tls, **smtp_kwargs),
        RecordingController(recorder, 'smtps', hostname='127.0.0.1', port=args.smtps_port,
                            ssl_context=tls, **smtp_kwargs),
        RecordingController(recorder, 'smtps_wrong', hostname='127.0.0.1',
                            port=args.smtps_wrong_port, ssl_context=wrong, **smtp_kwargs),
    ]

    for c in controllers:
        c.start()
    # Every message is on disk before its 250 goes out: nothing to finish at the end.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    while True:
        signal.pause()

if __name__ == '__main__':
    main()
