#!/usr/bin/env bash
# Repair benchmark: generates decks of 50 and 200 MiB (large embedded
# presentations two levels deep), then prints the time of a repair, the time
# of a plain copy of the same file, their ratio and the repair's peak memory,
# in-process and through the command-line front end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target trimora-bench-fix trimora-repair-cli -j2 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for size in 50 200; do
  deck="$work/deck-$size.ppt"
  "$build/bench/trimora-bench-fix" generate "$size" "$deck"
  echo "== $size MiB, in-process"
  "$build/bench/trimora-bench-fix" run "$deck"
  if [ -x "$build/src/cli/trimora-repair-cli" ]; then
    echo "== $size MiB, through trimora-repair-cli --output"
    /usr/bin/time -f "wall %e s, peak RSS %M KiB" \
      "$build/src/cli/trimora-repair-cli" --output "$work/out.ppt" "$deck" >/dev/null
    rm -f "$work/out.ppt"
  fi
  rm -f "$deck"
done
