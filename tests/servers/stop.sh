#!/usr/bin/env bash
# Ends the test mail servers that start.sh started and removes their folder.
#   stop.sh [--force] [STATE_FILE]      default: $ZORVAN_TEST_SERVERS
# While another live run shares the instance, only this run's claim is dropped; --force ends it
# regardless. Nothing running is not an error.
set -euo pipefail
source "$(dirname "$0")/common.sh"

force=0
if [ "${1:-}" = "--force" ]; then force=1; shift; fi
state=${1:-${ZORVAN_TEST_SERVERS:-}}
[ -n "$state" ] || die "usage: $0 [--force] STATE_FILE (or set ZORVAN_TEST_SERVERS)"
state=$(realpath -m "$state")
[ -f "$state" ] || exit 0

exec 9>"$state.lock"
flock -w 120 9 || die "another start or stop of $state does not finish"
[ -f "$state" ] || exit 0
dir=$(state_get "$state" dir)

if [ $force = 0 ] && [ -f "$dir/owners" ]; then
    me=$(owner_id)
    grep -vxF "$me" "$dir/owners" >"$dir/owners.new" || true
    mv "$dir/owners.new" "$dir/owners"
    if instance_has_live_owner "$dir"; then
        echo "mail servers in $dir still used by another run: left running"
        exit 0
    fi
fi

[ -n "$dir" ] && stop_instance "$dir"
rm -f "$state"
echo "mail servers in $dir stopped"
