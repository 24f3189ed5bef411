#!/usr/bin/env bash
# Installs everything Tarvik needs to build, run and test on Debian 12.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
  libcurl4-openssl-dev libssl-dev ca-certificates
  libpugixml-dev nettle-dev libsqlite3-dev libcpp-httplib-dev libarchive-dev libpq-dev postgresql zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-sabyenc uudeview
  clang-format xvfb xauth
  xdg-utils desktop-file-utils appstream shared-mime-info dpkg-dev file
  clang libclang-rt-14-dev wrk trayer ccache par2 7zip libarchive-tools zip
  dbus-daemon dbus-session-bus-common
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
