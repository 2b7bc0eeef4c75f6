#!/usr/bin/env bash
# Starts real mail servers for the tests on 127.0.0.1, on free ports chosen now:
#   Dovecot   POP3 (STLS), POP3S, IMAP (STARTTLS), IMAPS; users alice/secret-a, bob/secret-b
#   aiosmtpd  SMTP (STARTTLS), SMTPS; records every message (smtp_recorder.py)
#   wrong-name TLS listeners (POP3S and IMAPS through socat, SMTPS in the recorder) whose
#   certificate names "wrong.example", signed by the same throw-away CA as the "localhost" one.
# Writes the state file (key=value lines) that tests read.
#   start.sh [STATE_FILE]      default: $ZORVAN_TEST_SERVERS
# A running instance of this state file whose owner (the ctest run or shell that started it) is
# still alive is shared; one left by a killed run is ended first. stop.sh ends it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

state=${1:-${ZORVAN_TEST_SERVERS:-}}
[ -n "$state" ] || die "usage: $0 STATE_FILE (or set ZORVAN_TEST_SERVERS)"
state=$(realpath -m "$state")
mkdir -p "$(dirname "$state")"

for tool in dovecot doveadm openssl socat flock setsid; do
    command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh"
done
"$python" -c 'import aiosmtpd' 2>/dev/null || die "python3-aiosmtpd missing: run scripts/setup.sh"

started=$(date +%s%N)
exec 9>"$state.lock"
flock -w 120 9 || die "another start or stop of $state does not finish"
me=$(owner_id)

# Every listener and what it answers first (see ports.py).
wait_specs() {   # wait_specs <state file>
    local s=$1 k
    for k in pop3 imap smtp; do printf '%s ' "$(state_get "$s" ${k}_port):$k"; done
    for k in pop3s imaps smtps pop3s_wrong imaps_wrong smtps_wrong; do
        printf '%s ' "$(state_get "$s" ${k}_port):tls"
    done
}
wait_for() {   # wait_for <seconds> <specs...>: listeners that did not answer go to stdout
    "$python" "$servers_dir/ports.py" wait "$@"
}

if [ -f "$state" ]; then
    old=$(state_get "$state" dir)
    # shellcheck disable=SC2046
    if [ -n "$old" ] && instance_running "$old" && instance_has_live_owner "$old" &&
        wait_for 2 $(wait_specs "$state") >/dev/null; then
        echo "$me" >>"$old/owners"
        echo "mail servers in $old already running for another run: shared"
        exit 0
    fi
    if [ -n "$old" ]; then
        echo "ending the instance left in $old"
        stop_instance "$old" || true
    fi
    rm -f "$state"
fi

# Instances whose owners are gone and whose state file no longer names them (a killed run whose
# build folder was removed, say).
for d in /tmp/zv.??????; do
    [ -f "$d/state_path" ] || continue
    instance_has_live_owner "$d" && continue
    s=$(cat "$d/state_path")
    if [ ! -f "$s" ] || [ "$(state_get "$s" dir)" != "$d" ]; then
        echo "ending the orphaned instance in $d"
        stop_instance "$d" || true
    fi
done

make_certs() {
    local c=$1/certs
    mkdir -p "$c"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$c/ca.key" -out "$c/ca.crt" -days 30 \
        -subj "/CN=Zorvan Test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
    local name san
    for name in localhost wrong; do
        if [ "$name" = localhost ]; then san="DNS:localhost,IP:127.0.0.1"; cn=localhost
        else san="DNS:wrong.example"; cn=wrong.example; fi
        openssl req "${ec[@]}" -keyout "$c/$name.key" -out "$c/$name.csr" -subj "/CN=$cn" 2>/dev/null
        printf '%s\n' "subjectAltName=$san" "basicConstraints=CA:FALSE" \
            "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
            >"$c/$name.ext"
        openssl x509 -req -in "$c/$name.csr" -CA "$c/ca.crt" -CAkey "$c/ca.key" \
            -set_serial "0x$(openssl rand -hex 8)" -days 30 -extfile "$c/$name.ext" \
            -out "$c/$name.crt" 2>/dev/null
    done
    chmod 644 "$c"/*
}

add_user() {   # add_user <dir> <name> <password>
    mkdir -p "$1/home/$2/Maildir/cur" "$1/home/$2/Maildir/new" "$1/home/$2/Maildir/tmp"
    chown -R 65534:65534 "$1/home/$2"
    printf '%s:{PLAIN}%s::::::\n' "$2" "$3" >"$1/users/$2"
    chmod 644 "$1/users/$2"
}

write_dovecot_conf() {   # write_dovecot_conf <dir>
    local d=$1 dh=""
    [ -f /usr/share/dovecot/dh.pem ] && dh="ssl_dh = </usr/share/dovecot/dh.pem"
    cat >"$d/dovecot.conf" <<EOF
# Standalone test instance: nothing of /etc/dovecot, everything under $d.
instance_name = zorvan-test-${d##*/}
base_dir = $d/run
state_dir = $d/state
log_path = $d/log/dovecot.log
listen = 127.0.0.1
protocols = imap pop3
ssl = yes
ssl_cert = <$d/certs/localhost.crt
ssl_key = <$d/certs/localhost.key
$dh
disable_plaintext_auth = no
auth_mechanisms = plain login
# Wrong passwords are tested: answer them at once, and never slow down later logins from
# 127.0.0.1 for them (anvil's auth penalty).
auth_failure_delay = 0
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
first_valid_uid = 1
mail_location = maildir:~/Maildir
# Durability is not what these servers are for.
mail_fsync = never
pop3_uidl_format = %08Xu%08Xv
# Parallel tests log in from 127.0.0.1 many times at once.
mail_max_userip_connections = 1000
passdb {
  driver = passwd-file
  args = scheme=PLAIN $d/users/%u
}
userdb {
  driver = passwd-file
  args = $d/users/%u
  default_fields = uid=65534 gid=65534 home=$d/home/%u
}
service imap-login {
  inet_listener imap {
    port = $imap
  }
  inet_listener imaps {
    port = $imaps
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    port = $pop3
  }
  inet_listener pop3s {
    port = $pop3s
    ssl = yes
  }
}
EOF
}

for attempt in 1 2 3; do
    dir=$(mktemp -d /tmp/zv.XXXXXX)
    chmod 755 "$dir"   # Dovecot's unprivileged processes must reach the mailboxes
    echo "$state" >"$dir/state_path"
    echo "$me" >"$dir/owners"
    mkdir -p "$dir/pids" "$dir/log" "$dir/users" "$dir/home" "$dir/smtp" "$dir/state"
    make_certs "$dir"
    add_user "$dir" alice secret-a
    add_user "$dir" bob secret-b
    read -r pop3 pop3s imap imaps smtp smtps pop3s_wrong imaps_wrong smtps_wrong \
        < <("$python" "$servers_dir/ports.py" pick 9)
    write_dovecot_conf "$dir"

    ok=1
    # The servers must not inherit the lock (fd 9).
    dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/log/dovecot.out" 2>&1 9>&- || ok=0
    if [ $ok = 1 ]; then
        setsid "$python" "$servers_dir/smtp_recorder.py" --dir "$dir/smtp" --users "$dir/users" \
            --cert "$dir/certs/localhost.crt" --key "$dir/certs/localhost.key" \
            --wrong-cert "$dir/certs/wrong.crt" --wrong-key "$dir/certs/wrong.key" \
            --smtp-port "$smtp" --smtps-port "$smtps" --smtps-wrong-port "$smtps_wrong" \
            </dev/null >"$dir/log/recorder.log" 2>&1 9>&- &
        echo $! >"$dir/pids/recorder.pid"
        for front in "pop3s_wrong $pop3s_wrong $pop3" "imaps_wrong $imaps_wrong $imap"; do
            # shellcheck disable=SC2086
            set -- $front
            setsid socat \
                "OPENSSL-LISTEN:$2,bind=127.0.0.1,reuseaddr,fork,backlog=128,verify=0,cert=$dir/certs/wrong.crt,key=$dir/certs/wrong.key" \
                "TCP:127.0.0.1:$3" </dev/null >"$dir/log/socat-$1.log" 2>&1 9>&- &
            echo $! >"$dir/pids/socat-$1.pid"
        done
        missing=$(wait_for 20 "$pop3:pop3" "$imap:imap" "$smtp:smtp" "$pop3s:tls" "$imaps:tls" \
            "$smtps:tls" "$pop3s_wrong:tls" "$imaps_wrong:tls" "$smtps_wrong:tls") || ok=0
    else
        missing="dovecot did not start"
    fi
    if [ $ok = 1 ]; then break; fi

    if [ $attempt -lt 3 ] && cat "$dir"/log/* 2>/dev/null | grep -qi "address already in use"; then
        echo "a port was taken meanwhile; once more with other ports"
        stop_instance "$dir" || true
        continue
    fi
    {
        echo "mail servers did not start in $dir; not answering: $missing"
        for f in "$dir"/log/*; do echo "----- $f"; cat "$f"; done
    } >&2
    stop_instance "$dir" || true
    exit 1
done

tmp=$(mktemp "$state.XXXXXX")
cat >"$tmp" <<EOF
dir=$dir
host=127.0.0.1
hostname=localhost
wrong_hostname=wrong.example
pop3_port=$pop3
pop3s_port=$pop3s
imap_port=$imap
imaps_port=$imaps
smtp_port=$smtp
smtps_port=$smtps
pop3s_wrong_port=$pop3s_wrong
imaps_wrong_port=$imaps_wrong
smtps_wrong_port=$smtps_wrong
ca_file=$dir/certs/ca.crt
cert_file=$dir/certs/localhost.crt
wrong_cert_file=$dir/certs/wrong.crt
user.alice=secret-a
user.bob=secret-b
users_dir=$dir/users
recorder_dir=$dir/smtp
dovecot_conf=$dir/dovecot.conf
dovecot_log=$dir/log/dovecot.log
recorder_log=$dir/log/recorder.log
mailbox_script=$servers_dir/mailbox.sh
EOF
chmod 644 "$tmp"
mv "$tmp" "$state"
echo "mail servers running in $dir after $(( ($(date +%s%N) - started) / 1000000 )) ms; state in $state"
