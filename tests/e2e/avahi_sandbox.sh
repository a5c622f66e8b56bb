#!/bin/sh
# Runs a command beside a private DNS-SD daemon: in new mount, network and
# host-name namespaces it brings up a veth pair (the daemon on one end only,
# so each service is reported once), a system bus of its own and
# avahi-daemon with its own configuration and runtime folders. The command's
# exit code is passed on; 77 means the daemon could not be started here.
#   avahi_sandbox.sh [--no-daemon] [--no-bus] COMMAND ARGS...
set -u
if [ "${KS_AVAHI_SANDBOX_INSIDE:-}" != 1 ]; then
    export KS_AVAHI_SANDBOX_INSIDE=1
    exec unshare -mnu --propagation private "$0" "$@"
fi
daemon=1 bus=1
while :; do
    case "${1:-}" in
    --no-daemon) daemon=0; shift ;;
    --no-bus) bus=0; daemon=0; shift ;;
    *) break ;;
    esac
done
skip() { echo "avahi sandbox: $*" >&2; exit 77; }
hostname ks-avahi-test
ip link set lo up || skip "no ip"
ip link add ksveth0 type veth peer name ksveth1 || skip "no veth"
ip link set ksveth0 multicast on up
ip link set ksveth1 multicast on up
# A documentation-range address on the sandbox's own link.
ip addr add 192.0.2.1/24 dev ksveth0
run=$(mktemp -d /tmp/ks-avahi.XXXXXX) || skip "no tmp"
mount -t tmpfs tmpfs /run || skip "cannot mount /run"
mkdir -p /run/dbus /run/avahi-daemon
chown avahi:avahi /run/avahi-daemon 2>/dev/null
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    for p in $pids; do wait "$p" 2>/dev/null; done
    rm -rf "$run"
}
trap cleanup EXIT
if [ $bus = 1 ]; then
    dbus-daemon --system --nofork --nopidfile --address=unix:path=/run/dbus/system_bus_socket \
        >"$run/dbus.log" 2>&1 &
    pids="$pids $!"
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
    i=0
    while [ ! -S /run/dbus/system_bus_socket ]; do
        i=$((i + 1)); [ $i -gt 100 ] && skip "system bus did not start: $(cat "$run/dbus.log")"
        sleep 0.05
    done
fi
if [ $daemon = 1 ]; then
    cat >"$run/avahi-daemon.conf" <<CONF
[server]
host-name=ks-avahi-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=ksveth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF
    avahi-daemon -f "$run/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        >"$run/avahi.log" 2>&1 &
    pids="$pids $!"
    i=0
    until grep -q "Server startup complete" "$run/avahi.log" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 200 ] && skip "avahi-daemon did not start: $(tail -5 "$run/avahi.log")"
        sleep 0.05
    done
fi
"$@"
