#!/usr/bin/env bash
# Installs what building and running the command-line tool needs (and nothing
# for the dialog or the tests), builds the tool and repairs the files given
# (options of trimora-repair-cli may come first). With no file, it
# generates a demo deck with flattened objects in a fresh temporary folder and
# repairs that, so the repair and its backup can be seen.
set -euo pipefail
caller="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${TRIMORA_BUILD_DIR:-build}"
jobs="$(nproc 2>/dev/null || echo 2)"

cd "$root"
bash scripts/install-deps.sh --run
# The dialog and the tests need packages this set-up leaves out. The demo deck
# generator lives with the benchmarks, which need nothing more.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRIMORA_BUILD_GUI=OFF -DTRIMORA_BUILD_TESTS=OFF -DTRIMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target trimora-repair-cli
cli="$build/src/cli/trimora-repair-cli"

if [ "$#" -gt 0 ]; then
  cd "$caller"  # relative paths are the caller's
  exec "$cli" "$@"
fi

make_demo="$build/bench/trimora-make-demo"
cmake --build "$build" -j"$jobs" --target trimora-make-demo

demo="$(mktemp -d "${TMPDIR:-/tmp}/trimora-demo-XXXXXX")"
"$make_demo" "$demo/demo.ppt"
echo
echo "Demo deck written to $demo/demo.ppt; repairing it:"
echo
status=0
"$cli" "$demo/demo.ppt" || status=$?
echo
echo "The folder now holds the repaired deck and the untouched original as its backup:"
ls -l "$demo"
exit "$status"
