#!/usr/bin/env bash
# What --compare costs on the inputs that once made it slow: a root with
# 20,000 names of one length (and 8,000, near the most the repair reads, with
# its repair), and a 2 MB deck whose embedded storage inflates to 2 GiB. Builds
# trimora-repair-cli (Release, in the benchmark's build folder), writes the
# inputs and prints, for each, the time, peak memory and exit status of
# --compare beside a plain copy of the same file, as /usr/bin/time -v measures
# them. No bound is asserted: the figures are for reading.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target trimora-make-proof-inputs trimora-repair-cli -j2 >/dev/null
cli="$build/src/cli/trimora-repair-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/trimora-proof.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/trimora-make-proof-inputs" "$work"

# Prints "seconds peak-MiB status" of one run.
measure() {
  local status=0
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || status=$?
  local elapsed peak
  elapsed="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  peak="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  awk -v e="$elapsed" -v p="$peak" -v s="$status" 'BEGIN {
    n = split(e, part, ":"); t = 0; for (i = 1; i <= n; i++) t = t * 60 + part[i]; printf "%.2f %.1f %d\n", t, p / 1024, s }'
}

printf '%-34s %9s %9s %9s %7s %9s\n' case "file MiB" seconds "peak MiB" status "copy s"
row() {
  local label="$1" original="$2" repaired="$3"
  local size copy
  size="$(awk -v b="$(stat -c %s "$repaired")" 'BEGIN { printf "%.1f", b / 1048576 }')"
  copy="$(measure cp "$repaired" "$work/copy.ppt" | cut -d' ' -f1)"
  read -r seconds peak status < <(measure "$cli" --compare "$original" "$repaired")
  printf '%-34s %9s %9s %9s %7s %9s\n' "$label" "$size" "$seconds" "$peak" "$status" "$copy"
}
row "8,000 names, its repair" "$work/names-8000.ppt" "$work/names-8000-repaired.ppt"
row "20,000 names as the repair" "$work/names-8000.ppt" "$work/names-20000.ppt"
row "20,000 names as the original" "$work/names-20000.ppt" "$work/names-8000-repaired.ppt"
row "2 GiB declared behind 2 MB" "$work/bomb-2g.ppt" "$work/bomb-2g.ppt"
