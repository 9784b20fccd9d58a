#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: safe to run again; apt skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgsf-1-dev zlib1g-dev libglib2.0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libwxgtk3.2-dev xvfb xauth libx11-dev
  python3 python3-olefile
  clang libclang-rt-14-dev
  parallel jq
  dpkg-dev file lintian scdoc man-db bash-completion
  appstream desktop-file-utils shared-mime-info
  libreoffice-impress
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
