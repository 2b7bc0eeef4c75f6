#!/usr/bin/env bash
# The service's own cost per message (not run by CI), a baseline revision and the current tree
# side by side in one sitting: CPU and wall time per message against Postfix's smtp-sink, the fetch
# phase with a history of 100,000 keys, 10,000 messages in one run, a send run of 10,000 copies
# answered 451, peak memory with 40 large histories, and the file work per message under strace.
# See bench/relay_cost.py for the cases. With --runs 5 all cases take about a quarter of an hour.
#   bench/relay_cost.sh [--baseline REV] [--binaries NAME=DIR,NAME=DIR] [--cases a,b,c,d,e,f]
#                       [--runs N] [--deadline SECONDS]
# --baseline (default 32fc07f) is built release-only in a git worktree under build/bench/ (kept for
# the next time); the current tree in build/h-bench-release. --binaries replaces both.
# smtp-sink comes from Debian's postfix package, downloaded and unpacked into build/bench/postfix,
# never installed (installing sets Postfix up as a running mail server).
# Exit status 1 when a target was missed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/bench
mkdir -p "$work"

baseline=32fc07f
binaries=""
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --baseline) baseline=$2; shift 2 ;;
    --binaries) binaries=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
for tool in strace; do
    if ! command -v $tool >/dev/null; then
        echo "Installing: $tool"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq install $tool >/dev/null
    fi
done

sink=$work/postfix
if [ ! -x "$sink/usr/sbin/smtp-sink" ]; then
    rm -rf "$sink" "$work"/postfix_*.deb
    (cd "$work" && apt-get download postfix >/dev/null 2>&1) ||
        { as_root apt-get update -qq && (cd "$work" && apt-get download postfix >/dev/null); }
    dpkg-deb -x "$work"/postfix_*.deb "$sink"
fi

build() {   # build <source dir> <build dir>
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DZORVAN_BENCH=OFF >/dev/null
    cmake --build "$2" -j3 --target Zorvan_Service >/dev/null
}
if [ -z "$binaries" ]; then
    rev=$(git rev-parse --short "$baseline^{commit}")
    tree=$work/baseline-$rev
    [ -d "$tree" ] || git worktree add --detach "$tree" "$rev" >/dev/null
    [ -x "$tree/build/bin/Zorvan_Service" ] || build "$tree" "$tree/build"
    build "$root" "$root/build/h-bench-release"
    binaries="base-$rev=$tree/build/bin,new=$root/build/h-bench-release/bin"
fi

state=$work/cost-servers.state
servers=$root/tests/servers
stop_servers() { "$servers/stop.sh" --force "$state" >/dev/null 2>&1 || true; }
trap stop_servers EXIT
"$servers/start.sh" "$state" >/dev/null

echo "Machine: $(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)), $(uname -sr)"
echo "Binaries: $binaries"
/usr/bin/python3 bench/relay_cost.py --state "$state" --mailbox-script "$servers/mailbox.sh" --sink "$sink" \
    --binaries "$binaries" --work "$work" "${args[@]}"
