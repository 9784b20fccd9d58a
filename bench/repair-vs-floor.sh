#!/usr/bin/env bash
# Builds trimora-repair-cli and the benchmark (Release, in their own build
# folder), then prints the table of a repair against its floor on decks of
# 200 and 50 MiB. Arguments go to the benchmark: --runs N, --sizes 200,50.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target trimora-bench-repair trimora-repair-cli -j2 >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/trimora-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/trimora-bench-repair" table "$build/src/cli/trimora-repair-cli" "$work" "$@"
