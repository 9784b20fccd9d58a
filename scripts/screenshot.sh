#!/usr/bin/env bash
# Photographs the dialog after a repair, the message box that reports it, the
# dialog in the middle of a repair and the dialog working through a folder,
# into docs/screenshot.png, docs/screenshot-message.png,
# docs/screenshot-progress.png and docs/screenshot-batch.png, and the dialog
# after a repair in German and Japanese, into docs/screenshot-de.png and
# docs/screenshot-ja.png. The real program
# runs on a private Xvfb display. Builds only what it needs, in
# build-screenshot/ (or in the build folder named by TRIMORA_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test  # the dialog, and Xvfb to show it on

build="${TRIMORA_BUILD_DIR:-build-screenshot}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target trimora-repair app_write_deck trimora_catalogues
mkdir -p docs
tests/app/with-xvfb.sh /usr/bin/python3 tests/app/screenshot.py \
  "$build/src/app/trimora-repair" "$build/tests/app/app_write_deck" \
  docs/screenshot-message.png docs/screenshot.png docs/screenshot-progress.png docs/screenshot-batch.png
for language in de ja; do
  tests/app/with-xvfb.sh /usr/bin/python3 tests/app/screenshot.py --language "$language" \
    "$build/src/app/trimora-repair" "$build/tests/app/app_write_deck" "docs/screenshot-$language.png"
done
echo "wrote docs/screenshot.png, docs/screenshot-message.png, docs/screenshot-progress.png," \
  "docs/screenshot-batch.png, docs/screenshot-de.png and docs/screenshot-ja.png"
