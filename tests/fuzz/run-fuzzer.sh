#!/usr/bin/env bash
# Runs one libFuzzer harness for SECONDS within the budgets every input must
# respect: 256 MiB of memory, 10 s per input, and a private $TMPDIR that is
# empty again at the end. New inputs are kept in WORKDIR/corpus; seed
# folders are read where they are and never written. Any finding fails the
# run and is printed in base64, to be kept under tests/fuzz/regressions/.
# Usage: run-fuzzer.sh FUZZER WORKDIR SECONDS [SEED_FOLDER]...
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 FUZZER WORKDIR SECONDS [SEED_FOLDER]..." >&2
  exit 2
fi
fuzzer=$1 work=$2 seconds=$3
shift 3
name=$(basename "$fuzzer")
seeds=()
for folder in "$@"; do
  if [ -d "$folder" ]; then seeds+=("$folder"); fi
done

mkdir -p "$work/corpus" "$work/findings"
rm -rf "$work/tmp" "$work/findings/"*
mkdir "$work/tmp"
log="$work/fuzz.log"

# A small quarantine keeps ASan's own memory from counting against the budget.
status=0
TMPDIR="$work/tmp" \
ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1:${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
  nice -n 10 "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=256 -max_len=262144 \
    -artifact_prefix="$work/findings/" -print_final_stats=1 "$work/corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?

findings=("$work/findings/"*)
if [ "$status" -ne 0 ] || [ -e "${findings[0]}" ]; then
  echo "$name: FAILED (exit $status); the end of $log:"
  tail -n 60 "$log"
  for finding in "${findings[@]}"; do
    [ -e "$finding" ] || continue
    echo "--- $(basename "$finding") ($(stat -c %s "$finding") bytes), base64; save it under tests/fuzz/regressions/:"
    base64 -w 76 "$finding"
  done
  exit 1
fi

leftover=$(find "$work/tmp" -mindepth 1 | head -n 20)
if [ -n "$leftover" ]; then
  echo "$name: FAILED: the private \$TMPDIR is not empty ($(du -sk "$work/tmp" | cut -f1) KiB):"
  echo "$leftover"
  exit 1
fi

done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
peak=$(sed -n 's/^stat::peak_rss_mb:[[:space:]]*//p' "$log")
echo "$name: ${seconds}s, no finding: ${done_line:-no DONE line}, peak RSS ${peak:-?} MiB, corpus $(find "$work/corpus" -type f | wc -l) files"
