#!/usr/bin/env bash
# An mDNS world of its own for the advertiser's tests: a network namespace with only loopback, a private
# system bus, and on request an avahi-daemon inside the namespace, so that nothing reaches the machine's
# real network or its own Avahi daemon.
#
# Prints "bus ADDRESS" once the bus runs (or "error TEXT" and exits), then reads commands on stdin:
#   start-avahi   starts the daemon and prints "avahi-ready" once it is on the bus
#   stop-avahi    stops it and prints "avahi-stopped"
# and tears everything down when stdin ends or it is told to stop (SIGTERM).
set -u

scratch=$(mktemp -d /tmp/velorine-avahi.XXXXXX)
ns="velorine-avahi-$$"
bus_pid=""
avahi_pid=""

stop_avahi() {
  if [[ -n "$avahi_pid" ]]; then
    kill "$avahi_pid" 2>/dev/null
    wait "$avahi_pid" 2>/dev/null
    avahi_pid=""
  fi
}
cleanup() {
  # A second signal must not cut the tidying short (the owner may close our input and signal at once).
  trap '' TERM INT
  stop_avahi
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 0' TERM INT

fail() { echo "error $*"; exit 1; }

if ! ip netns add "$ns" 2>"$scratch/netns.err"; then
  fail "cannot create a network namespace: $(head -c 200 "$scratch/netns.err")"
fi
ip netns exec "$ns" ip link set lo up || fail "cannot bring up loopback in the namespace"
# Loopback carries no multicast unless told to; mDNS needs it.
ip netns exec "$ns" ip link set lo multicast on 2>/dev/null

cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$scratch/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

cat >"$scratch/avahi.conf" <<CONF
[server]
host-name=velorine-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

mkdir -p "$scratch/run"
address="unix:path=$scratch/bus.sock"
export DBUS_SYSTEM_BUS_ADDRESS="$address"

# Its output goes to a file: a daemon that outlived us must not hold the test runner's pipes open.
ip netns exec "$ns" dbus-daemon --config-file="$scratch/bus.conf" --nofork --nopidfile >"$scratch/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [[ -S "$scratch/bus.sock" ]] && break; sleep 0.05; done
[[ -S "$scratch/bus.sock" ]] || fail "the private system bus did not start"

avahi_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'
}

start_avahi() {
  # avahi-daemon insists on /run/avahi-daemon; a /run of our own, bound inside the namespace's own mounts.
  ip netns exec "$ns" sh -c "mount --bind '$scratch/run' /run && mkdir -p /run/avahi-daemon &&
    exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f '$scratch/avahi.conf'" \
    >"$scratch/avahi.log" 2>&1 &
  avahi_pid=$!
  for _ in $(seq 200); do avahi_on_bus && return 0; sleep 0.05; done
  return 1
}

echo "bus $address"
while read -r command; do
  case "$command" in
    start-avahi)
      if start_avahi; then echo "avahi-ready"; else echo "error avahi-daemon did not start: $(tail -c 300 "$scratch/avahi.log")"; fi ;;
    stop-avahi)
      stop_avahi
      echo "avahi-stopped" ;;
    *)
      echo "error unknown command $command" ;;
  esac
done
