#!/bin/sh
# A PostgreSQL server for the register book's tests: a cluster of Debian's postgresql package in a
# temporary folder, run as an ordinary user (nobody when the tests run as root), reached by a Unix
# socket in that folder only, with a password of its own.
#   pgcluster.sh start INFO   starts it and writes INFO (host=, user=, password=, bindir=, dir=);
#                             without the package, INFO says skip=WHY and the tests skip with it
#   pgcluster.sh stop INFO    stops it and removes the folder
set -u
action=$1
info=$2

case $action in
start)
    rm -f "$info"
    bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
        echo "skip=пакет postgresql не установлен: тесты журнала на PostgreSQL пропущены" >"$info"
        echo "PostgreSQL: the postgresql package is not installed; its tests are skipped"
        exit 0
    fi
    dir=$(mktemp -d /tmp/kelmo-pg.XXXXXX) || exit 1
    chmod 755 "$dir"
    runas=""
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody "$dir"
        runas="runuser -u nobody --"
    fi
    password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" >"$dir/pwfile"
    [ -z "$runas" ] || chown nobody "$dir/pwfile"
    if ! $runas "$bindir/initdb" -D "$dir/data" -U kelmo --pwfile="$dir/pwfile" --auth-local=scram-sha-256 \
        --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log"
        rm -rf "$dir"
        exit 1
    fi
    rm -f "$dir/pwfile"
    if ! $runas "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir -c unix_socket_permissions=0777 -c fsync=off" start >/dev/null; then
        cat "$dir/server.log"
        rm -rf "$dir"
        exit 1
    fi
    printf 'host=%s\nuser=kelmo\npassword=%s\nbindir=%s\ndir=%s\n' "$dir" "$password" "$bindir" "$dir" >"$info"
    echo "PostgreSQL: $($bindir/postgres --version) at $dir"
    ;;
stop)
    [ -f "$info" ] || exit 0
    dir=$(sed -n 's/^dir=//p' "$info")
    bindir=$(sed -n 's/^bindir=//p' "$info")
    if [ -n "$dir" ] && [ -d "$dir" ]; then
        runas=""
        [ "$(id -u)" -ne 0 ] || runas="runuser -u nobody --"
        $runas "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1
        rm -rf "$dir"
    fi
    rm -f "$info"
    ;;
*)
    echo "usage: $0 start|stop INFO" >&2
    exit 2
    ;;
esac
