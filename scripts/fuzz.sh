#!/usr/bin/env bash
# Builds the fuzz harnesses with clang (libFuzzer, ASan, UBSan) in build-fuzz/
# and runs each in turn, SECONDS in all (default 60), seeded with generated
# decks and the real files of ../shared/corpus when that folder exists.
# Fails when any harness finds an input that breaks a promise; the input is
# printed in base64. Inputs found along the way stay in build-fuzz/fuzz/.
# Usage: scripts/fuzz.sh [SECONDS] [repair|compare|storage|view]...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
names=("$@")
if [ ${#names[@]} -eq 0 ]; then names=(repair compare storage view); fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh --test installs it)" >&2
  exit 1
fi

build=build-fuzz
targets=(trimora-fuzz-seeds)
for name in "${names[@]}"; do targets+=("trimora-$name-fuzzer"); done
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DTRIMORA_FUZZ=ON -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_BENCH=OFF -DTRIMORA_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

seeds="$build/fuzz/seeds"
"$build/tests/fuzz/trimora-fuzz-seeds" "$seeds"
each=$((seconds / ${#names[@]}))
if [ "$each" -lt 1 ]; then each=1; fi

passed=0 failed=0
for name in "${names[@]}"; do
  if bash tests/fuzz/run-fuzzer.sh "$build/tests/fuzz/trimora-$name-fuzzer" "$build/fuzz/$name" "$each" \
      "$seeds" "$PWD/../shared/corpus"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
