#!/usr/bin/env bash
# The relay benchmark (not run by CI): 1,000 messages of about 5 KB and 20 of 5 MB, in a POP3
# and in an IMAP mailbox of the local test Dovecot, relayed to the local recording SMTP server
# by Zorvan_Service (console mode, fixed-address rule, no per-run limit, 1 s intervals) and by
# fetchmail, side by side; prints messages per second, the time until the last message arrived,
# peak memory and the ratios against the targets. Takes a few minutes.
#   bench/relay_bench.sh [--cases small,large] [--protocols pop3,imap] [--tools zorvan,fetchmail]
# Everything lives under build/bench/ (program folders, fetchmail's rc files, the servers' state).
# Exit status 1 when a target was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh release Zorvan_Service

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if ! command -v fetchmail >/dev/null; then
    echo "Installing: fetchmail"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq install fetchmail >/dev/null ||
        { as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
          as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq install fetchmail >/dev/null; }
fi

work=$root/build/bench
state=$work/servers.state
mkdir -p "$work"
servers=$root/tests/servers
stop_servers() { "$servers/stop.sh" --force "$state" >/dev/null 2>&1 || true; }
trap stop_servers EXIT
"$servers/start.sh" "$state" >/dev/null

mem_kb=$(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo)
echo "Machine: $(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)), \
$((mem_kb / 1024 / 1024)) GB RAM, $(uname -sr), $(fetchmail --version 2>/dev/null | sed -n 's/^This is \(fetchmail release [^+]*\).*/\1/p')"

/usr/bin/python3 bench/relay_bench.py --state "$state" --mailbox-script "$servers/mailbox.sh" \
    --binaries build/release/bin --work "$work" "$@"
