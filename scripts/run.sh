#!/usr/bin/env bash
# The first run: builds the programs, starts the project's local test mail servers (Dovecot
# and a recording SMTP server on 127.0.0.1) with a few sample messages in a mailbox, writes a
# demo configuration that points the service at them and runs the service in the foreground.
# Everything lives under build/demo/: the program folder (service, configuration program, language file,
# configuration, queue, logs) and the mail servers' state. Nothing is installed as a service.
# Ctrl-C stops the service and the mail servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh release Zorvan_Service Zorvan_Config

demo=$root/build/demo
program=$demo/program
state=$demo/servers.state
mkdir -p "$program"
# The program folder is the executable's folder: a copy keeps build/release/bin clean.
cp build/release/bin/Zorvan_Service build/release/bin/Zorvan_Config build/release/bin/zorvan.language "$program/"

servers=$root/tests/servers
stop_servers() { "$servers/stop.sh" --force "$state" >/dev/null 2>&1 || true; }
trap stop_servers EXIT
"$servers/start.sh" "$state" >/dev/null
get() { "$servers/mailbox.sh" --state "$state" get "$1"; }

# Sample messages for alice, each with a fresh Message-ID.
"$servers/mailbox.sh" --state "$state" clear alice
for n in 1 2 3; do
    printf 'From: Sender %s <sender%s@example.test>\r\nTo: alice@example.test\r\nSubject: Zorvan demo message %s\r\nMessage-ID: <demo-%s-%s@example.test>\r\nDate: %s\r\n\r\nHello, this is demo message %s.\r\n' \
        "$n" "$n" "$n" "$n" "$(date +%s%N)" "$(LC_ALL=C date -R)" "$n" |
        "$servers/mailbox.sh" --state "$state" put alice -
done

# Fetched from alice's POP3 mailbox every 10 seconds, each mail delivered to bob and carol
# through the recording SMTP server; fetched mails are deleted on the server.
cat >"$program/zorvan.Config" <<EOF
[Receive]
Intervall=10
[Send]
Intervall=10
[Handling]
Postmaster=postmaster@example.test
[System]
StartDeleayEnabled=0
[POP.0]
Description=alice (demo)
Server=127.0.0.1
Port=$(get pop3_port)
Username=alice
UserpasswordNotEncryptet=$(get user.alice)
Type=0
Active=1
ReceiveIntervalle=10
Delete=1
DeleteDays=0
SentToType=1
SendToAdress=bob@example.test carol@example.test
[SMTP.0]
Description=local recorder (demo)
Server=127.0.0.1
Port=$(get smtp_port)
Domain=example.test
Default=1
Active=1
EOF

cat <<EOF

Zorvan demo
  program and data folder:  $program
  mailbox:                  alice on POP3 127.0.0.1:$(get pop3_port), 3 sample messages
  delivered mail lands in:  $(get recorder_dir)  (one .eml and .env per copy)
  queue:                    $program/Queue  (Archiv: incoming mails after sorting)
  log:                      $program/Log
  run times and logs:       $program/Zorvan_Config  (needs a display)
Press Ctrl-C to stop the service and the mail servers.

EOF
# Not exec: the trap stops the mail servers when the service has ended.
"$program/Zorvan_Service" console || true
