#!/usr/bin/env bash
# Installs the Debian packages that are missing, from one list in two parts:
#   scripts/install-deps.sh          what building the release configuration and running the host need
#                                    (./run.sh, on the user's own desktop);
#   scripts/install-deps.sh --tests  that and what the tests, the fuzzers and the benchmarks need besides
#                                    (./test.sh, and CI on a clean Debian 12).
set -euo pipefail

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

# Building and running the host.
host_packages=(
  # toolchain (the release build uses the system's default compiler)
  build-essential cmake ninja-build pkg-config gettext
  # libraries of the portable core
  libasio-dev libssl-dev nlohmann-json3-dev
  libavcodec-dev libavutil-dev libswscale-dev libx264-dev
  libqrencode-dev libicu-dev libxxhash-dev
  # platform layer
  libsecret-1-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-render0-dev
  libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-xinput-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-dpms0-dev
  libxcb-shape0-dev libxcb-res0-dev libxcb-xkb-dev libxcb-screensaver0-dev libxkbcommon-dev libxkbcommon-x11-dev libpng-dev
  libjpeg-dev libglib2.0-dev libgdk-pixbuf-2.0-dev
  libpulse-dev libswresample-dev libavahi-client-dev libsystemd-dev qt6-base-dev
  # TIFF for the clipboard's pictures
  qt6-image-formats-plugins
  # the mDNS daemon through which phones find the host (a desktop has it already)
  avahi-daemon
)

# The tests, the fuzzers and the benchmarks. The daemons they start are the tests' own, in private sessions;
# none of this belongs on a desktop that only runs the host. PulseAudio's daemon above all stays here: on a
# desktop whose sound server is PipeWire, installing it can take the sound over.
test_packages=(
  # clang with the sanitizers' and libFuzzer's runtimes
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libzbar-dev
  openssl ffmpeg dbus locales gnome-keyring libsecret-tools
  xvfb x11-xserver-utils x11-utils xclip openbox xdotool pulseaudio pulseaudio-utils sox
  avahi-utils iproute2 python3-dbusmock python3-dbus python3-gi gir1.2-atspi-2.0 at-spi2-core
  zbar-tools imagemagick
)

packages=("${host_packages[@]}")
((with_tests)) && packages+=("${test_packages[@]}")

# One query for all of them: run.sh asks at every start.
declare -A installed=()
while read -r name state; do
  [[ "$state" == "install ok installed" ]] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
