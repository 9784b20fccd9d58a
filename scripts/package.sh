#!/usr/bin/env bash
# Builds the Debian package trimora-repair_<version>_<arch>.deb with CMake and
# CPack, with the compiler flags Debian builds its own packages with, and
# writes it into the folder given (default: the current one). Builds in
# build-package/ (or in the build folder named by TRIMORA_BUILD_DIR).
# Install it with:  sudo apt install ./trimora-repair_*.deb
set -euo pipefail
out="$(realpath -m "${1:-.}")"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh --package

build="${TRIMORA_BUILD_DIR:-build-package}"
jobs="$(nproc 2>/dev/null || echo 2)"

# Hardening (fortified functions, stack protector, read-only relocations,
# immediate binding) as dpkg-buildflags gives it; CPack strips the programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DTRIMORA_BUILD_TESTS=OFF -DTRIMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
# CPack leaves its staging tree beside the package.
rm -rf "$out/_CPack_Packages"
ls "$out"/trimora-repair_*.deb
