#!/usr/bin/python3
"""Delivers messages straight into a Maildir, as Dovecot's own delivery would.

  maildir_put.py MAILDIR FILE|-...          one message per file, "-" is standard input
  maildir_put.py --fill MAILDIR COUNT SIZE  COUNT generated messages of about SIZE bytes

Files are written to tmp/ and renamed into new/, owned by the mail uid. Dovecot orders new
messages by the time in the file name, so the names carry strictly increasing microseconds and
the messages get UIDs in the order given.
"""
import os
import socket
import sys
import time

MAIL_UID = MAIL_GID = 65534
last_usec = 0
sequence = 0


def deliver(maildir, content):
    global last_usec, sequence
    usec = max(time.time_ns() // 1000, last_usec + 1)
    last_usec = usec
    sequence += 1
    name = (f'{usec // 1000000}.M{usec % 1000000:06d}P{os.getpid()}Q{sequence}.'
            f'{socket.gethostname()},S={len(content)}')
    tmp = os.path.join(maildir, 'tmp', name)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        view = memoryview(content)
        while view:
            view = view[os.write(fd, view):]
        os.fchown(fd, MAIL_UID, MAIL_GID)
    finally:
        os.close(fd)
    os.rename(tmp, os.path.join(maildir, 'new', name))


def generated(number, size):
    head = (f'From: Sender <sender@example.com>\r\n'
            f'To: Receiver <receiver@example.com>\r\n'
            f'Subject: Message {number}\r\n'
            f'Message-ID: <fill-{number}-{time.time_ns()}@example.com>\r\n'
            f'Date: Mon, 01 Jan 2024 12:00:00 +0000\r\n'
            f'\r\n').encode()
    line = b'The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\r\n'
    body = bytearray()
    while len(head) + len(body) + len(line) <= size:
        body += line
    return head + bytes(body)


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == '--fill':
        maildir, count, size = args[1], int(args[2]), int(args[3])
        for i in range(1, count + 1):
            deliver(maildir, generated(i, size))
        return
    if len(args) < 2:
        sys.exit(__doc__)
    maildir = args[0]
    for path in args[1:]:
        if path == '-':
            content = sys.stdin.buffer.read()
        else:
            with open(path, 'rb') as f:
                content = f.read()
        deliver(maildir, content)


if __name__ == '__main__':
    main()
