#!/usr/bin/env bash
# Inside the private D-Bus session of with-test-services.sh: start the daemons, run the command, stop them.
set -uo pipefail

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; }
trap cleanup EXIT

# The keyring must be started (and its login collection created unlocked) before anything asks for it:
# an activated daemon would try to prompt for a password and fail without a display.
unset DISPLAY
echo -n velorine-test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1 || true
has_secrets() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 50); do has_secrets && break; sleep 0.1; done
if has_secrets; then
  pid=$(pgrep -u "$(id -u)" -n gnome-keyring-d || true)
  [[ -n "$pid" ]] && pids+=("$pid")
  export VELORINE_TEST_KEYRING=1
else
  echo "test services: gnome-keyring did not start; keychain tests will report it" >&2
fi

# A PulseAudio daemon of this run with one null sink as the default output, for the system-audio tests. Its
# socket is under XDG_RUNTIME_DIR, which with-test-services.sh made private to this run.
if command -v pulseaudio >/dev/null 2>&1; then
  pulseaudio --daemonize=no -n --exit-idle-time=-1 --log-target="file:$VELORINE_TEST_SCRATCH/pulseaudio.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=velorine_test_sink rate=48000 channels=2" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if pactl set-default-sink velorine_test_sink >/dev/null 2>&1; then
    export VELORINE_TEST_PULSE=1
  else
    echo "test services: PulseAudio did not start; audio tests will report it" >&2
  fi
else
  echo "test services: no pulseaudio; audio tests will report it" >&2
fi

# A Turkish locale, private to this run, for the tests that check numbers and case mapping do not follow
# the process locale.
mkdir -p "$VELORINE_TEST_SCRATCH/locale"
if localedef -i tr_TR -f UTF-8 "$VELORINE_TEST_SCRATCH/locale/tr_TR.UTF-8" 2>/dev/null; then
  export LOCPATH="$VELORINE_TEST_SCRATCH/locale"
fi

"$@"
