#!/usr/bin/env bash
# Runs a command with the services the tests need, all private to this run and stopped when it ends:
# a D-Bus session bus, an unlocked Secret Service keyring (gnome-keyring) and a PulseAudio daemon with a null
# sink as the default output.
set -euo pipefail

scratch=$(mktemp -d /tmp/velorine-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run" "$scratch/config"
chmod 700 "$scratch/run"
# The daemons take the bus's environment, so these must be set before the bus starts.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
export VELORINE_TEST_SCRATCH="$scratch"
exec dbus-run-session -- "$(dirname "$0")/test-session.sh" "$@"
