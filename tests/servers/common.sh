# shellcheck shell=bash disable=SC2034
# Shared by start.sh, stop.sh and mailbox.sh: reading the state file and ending an instance.
# An instance is one folder /tmp/zv.XXXXXX holding configs, certificates, mailboxes, logs and pid
# files; the state file (key=value lines) is how tests and these scripts find it.

servers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's python3 with python3-aiosmtpd, not whatever python3 comes first on PATH.
python=/usr/bin/python3

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# state_get <state file> <key>: prints the value, empty if missing.
state_get() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "${line%%=*}" = "$2" ]; then printf '%s\n' "${line#*=}"; return 0; fi
    done <"$1"
    return 0
}

# Running and not a zombie: a killed process may stay a zombie for a while
# (our servers are reparented to init, which may reap them late).
process_running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# An owner is the process that asked for the servers (the ctest run, or the shell that called us),
# named by pid and start time so that a reused pid is not taken for it.
proc_start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }   # fields after the command name, which may contain blanks
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}

owner_id() { echo "$PPID $(proc_start_time "$PPID")"; }

owner_alive() {   # owner_alive "<pid> <start time>"
    local pid=${1%% *} start=${1#* }
    [ -n "$pid" ] && [ "$(proc_start_time "$pid")" = "$start" ] && process_running "$pid"
}

# Any owner listed in the instance folder still running?
instance_has_live_owner() {
    local owner
    [ -f "$1/owners" ] || return 1
    while IFS= read -r owner; do
        [ -n "$owner" ] && owner_alive "$owner" && return 0
    done <"$1/owners"
    return 1
}

# The pids of an instance's servers, only those still running this instance's command line (a
# pid file of a killed run may name a pid that was reused since).
instance_pids() {
    local dir=$1 f pid cmdline
    for f in "$dir"/pids/*.pid "$dir"/run/master.pid; do
        [ -f "$f" ] || continue
        pid=$(head -n1 "$f" 2>/dev/null) || continue
        case "$pid" in ''|*[!0-9]*) continue ;; esac
        cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
        case "$cmdline" in *"$dir/"*) echo "$pid" ;; esac
    done
}

# All of an instance's servers running?
instance_running() {
    local dir=$1 f pid running
    [ -d "$dir/pids" ] || return 1
    running=" $(instance_pids "$dir" | tr '\n' ' ')"
    for f in "$dir"/pids/*.pid "$dir"/run/master.pid; do
        [ -f "$f" ] || return 1
        pid=$(head -n1 "$f" 2>/dev/null)
        case "$running" in *" $pid "*) ;; *) return 1 ;; esac
    done
    return 0
}

# Ends an instance: TERM to every server, KILL after 5 s, then removes the folder.
stop_instance() {
    local dir=$1 pids pid i
    case "$dir" in /tmp/zv.??????) ;; *) echo "not an instance folder: $dir" >&2; return 1 ;; esac
    [ -d "$dir" ] || return 0
    pids=$(instance_pids "$dir")
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        local left=""
        for pid in $pids; do process_running "$pid" && left="$left $pid"; done
        pids=$left
        [ -z "$pids" ] && break
        sleep 0.1
    done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
