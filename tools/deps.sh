#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git mold
  libsqlite3-dev libbrotli-dev libssl-dev libcurl4-openssl-dev
  libasio-dev libtbb-dev libcli11-dev libexpected-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  ca-certificates tar bsdiff brotli libbz2-dev time curl
  clang-14 libclang-rt-14-dev clang-format-14
  xvfb weston xdotool x11-utils x11-apps
  libpixman-1-dev libpango1.0-dev libsdbus-c++-dev libsystemd-dev
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev
  libx11-xcb-dev libxcursor-dev libxi-dev libxkbcommon-x11-dev libx11-dev libxcb1-dev
  libfreetype-dev libfontconfig-dev libpng-dev fonts-dejavu-core
  python3-pyatspi at-spi2-core dbus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
