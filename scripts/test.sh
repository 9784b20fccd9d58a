#!/usr/bin/env bash
# Builds everything and runs every test: first a normal build (warnings as
# errors), then the unit tests again under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

jobs="$(nproc 2>/dev/null || echo 2)"

# Everything on, also in a build folder that scripts/run.sh configured for the tool alone.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIMORA_WERROR=ON \
  -DTRIMORA_BUILD_GUI=ON -DTRIMORA_BUILD_TESTS=ON -DTRIMORA_BUILD_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIMORA_WERROR=ON \
  -DTRIMORA_SANITIZE=ON -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
# The office-suite check reads the tool's output, which the sanitizers do not change.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE "gui|slow|package|interop"

# About a minute of fuzzing in all when clang is there; a finding fails the
# run and prints the input to keep under tests/fuzz/regressions/.
if command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh 60
else
  echo "clang++ not found: fuzzing skipped"
fi
