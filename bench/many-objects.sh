#!/usr/bin/env bash
# What a repair costs per embedded object: builds trimora-repair-cli (Release,
# in the benchmark's build folder), writes decks with 0 and N small embedded
# presentations (clean, or with a flattened shape at every level), and prints
# for each the time and peak memory of a check and of a repair to a new file,
# as /usr/bin/time -v measures them, and the peak memory per object above the
# deck without any. Usage: bench/many-objects.sh [N] (default 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-5000}"
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target trimora-make-many-objects trimora-repair-cli -j2 >/dev/null
cli="$build/src/cli/trimora-repair-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/trimora-many.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Prints "seconds peak-KiB" of one run.
measure() {
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || true
  local elapsed peak
  elapsed="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  peak="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  awk -v e="$elapsed" -v p="$peak" 'BEGIN {
    n = split(e, part, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + part[i]; printf "%.2f %d\n", s, p }'
}

printf '%-10s %8s %9s %-9s %9s %10s %12s\n' kind objects "deck MiB" run seconds "peak MiB" "KiB/object"
for kind in flattened clean; do
  "$build/bench/trimora-make-many-objects" "$work/none.ppt" 0 "$kind"
  "$build/bench/trimora-make-many-objects" "$work/many.ppt" "$count" "$kind"
  size="$(stat -c %s "$work/many.ppt")"
  for run in check output; do
    if [ "$run" = check ]; then args=(--check); else args=(--output "$work/out.ppt"); fi
    read -r _ base < <(measure "$cli" "${args[@]}" "$work/none.ppt"; rm -f "$work/out.ppt")
    read -r seconds peak < <(measure "$cli" "${args[@]}" "$work/many.ppt"; rm -f "$work/out.ppt")
    awk -v k="$kind" -v n="$count" -v s="$size" -v r="$run" -v t="$seconds" -v p="$peak" -v b="$base" 'BEGIN {
      printf "%-10s %8d %9.1f %-9s %9.2f %10.1f %12.2f\n", k, n, s / 1048576, r, t, p / 1024, (p - b) / n }'
  done
done
echo "Peak memory is the tool's maximum resident set; KiB/object subtracts that of the same run on a deck without embedded objects."
