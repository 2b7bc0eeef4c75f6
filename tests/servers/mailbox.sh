#!/usr/bin/env bash
# Mailboxes of the test Dovecot, for tests and by hand.
#   mailbox.sh [--state FILE] put USER [-m MAILBOX] FILE|-...   deliver messages ("-": stdin)
#   mailbox.sh [--state FILE] fill USER COUNT [SIZE]            COUNT generated messages (INBOX)
#   mailbox.sh [--state FILE] clear USER [MAILBOX]              expunge every message
#   mailbox.sh [--state FILE] count USER [MAILBOX]              print the number of messages
#   mailbox.sh [--state FILE] adduser USER PASSWORD             a new user with an empty INBOX
#   mailbox.sh [--state FILE] get KEY                           print a value of the state file
#   mailbox.sh [--state FILE] doveadm ARGS...                   doveadm with the test config
# The state file defaults to $ZORVAN_TEST_SERVERS.
set -euo pipefail
source "$(dirname "$0")/common.sh"

state=${ZORVAN_TEST_SERVERS:-}
if [ "${1:-}" = "--state" ]; then state=$2; shift 2; fi
[ -n "$state" ] || die "no state file: pass --state FILE or set ZORVAN_TEST_SERVERS"
[ -f "$state" ] || die "state file $state missing: are the test servers running (start.sh)?"
[ $# -ge 1 ] || die "usage: see the head of $0"

dir=$(state_get "$state" dir)
conf=$(state_get "$state" dovecot_conf)
users=$(state_get "$state" users_dir)
[ -d "$dir" ] || die "server folder $dir missing"

run_doveadm() { doveadm -c "$conf" "$@"; }

known_user() {
    [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] && [ -f "$users/$1" ] || die "unknown user '$1'"
}

cmd=$1; shift
case "$cmd" in
put)
    [ $# -ge 2 ] || die "usage: put USER [-m MAILBOX] FILE|-..."
    user=$1; shift
    known_user "$user"
    mailbox=INBOX
    if [ "$1" = "-m" ]; then mailbox=$2; shift 2; fi
    [ $# -ge 1 ] || die "put: no message given"
    if [ "$mailbox" = "INBOX" ]; then
        "$python" "$servers_dir/maildir_put.py" "$dir/home/$user/Maildir" "$@"
    else
        # Other mailboxes through Dovecot itself: it knows how names map to folders.
        run_doveadm mailbox status -u "$user" messages "$mailbox" >/dev/null 2>&1 ||
            run_doveadm mailbox create -u "$user" "$mailbox"
        for f in "$@"; do
            if [ "$f" = "-" ]; then
                run_doveadm save -u "$user" -m "$mailbox"
            else
                run_doveadm save -u "$user" -m "$mailbox" <"$f"
            fi
        done
    fi
    ;;
fill)
    [ $# -ge 2 ] || die "usage: fill USER COUNT [SIZE]"
    known_user "$1"
    "$python" "$servers_dir/maildir_put.py" --fill "$dir/home/$1/Maildir" "$2" "${3:-5000}"
    ;;
clear)
    [ $# -ge 1 ] || die "usage: clear USER [MAILBOX]"
    known_user "$1"
    # Through Dovecot, not by deleting files: sessions and indexes stay consistent.
    run_doveadm expunge -u "$1" mailbox "${2:-INBOX}" all
    ;;
count)
    [ $# -ge 1 ] || die "usage: count USER [MAILBOX]"
    known_user "$1"
    run_doveadm -f flow mailbox status -u "$1" messages "${2:-INBOX}" | sed -n "s/.*messages=//p"
    ;;
adduser)
    [ $# -eq 2 ] || die "usage: adduser USER PASSWORD"
    user=$1 password=$2
    [[ "$user" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || die "bad user name '$user'"
    case "$password" in *:*|*$'\n'*|'') die "a password may not be empty or hold ':' or a line end" ;; esac
    home=$dir/home/$user
    mkdir -p "$home/Maildir/cur" "$home/Maildir/new" "$home/Maildir/tmp"
    chown -R 65534:65534 "$home"
    # One passwd file per user, linked into place: never seen half written, and a name
    # taken already fails.
    tmp=$(mktemp "$users/.new.XXXXXX")
    printf '%s:{PLAIN}%s::::::\n' "$user" "$password" >"$tmp"
    chmod 644 "$tmp"
    if ! ln "$tmp" "$users/$user" 2>/dev/null; then
        rm -f "$tmp"
        echo "user '$user' exists" >&2
        exit 3
    fi
    rm -f "$tmp"
    ;;
get)
    [ $# -eq 1 ] || die "usage: get KEY"
    state_get "$state" "$1"
    ;;
doveadm)
    run_doveadm "$@"
    ;;
*)
    die "unknown command '$cmd'"
    ;;
esac
