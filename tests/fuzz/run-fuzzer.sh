#!/bin/sh
# Builds the storage fuzzer with clang (libFuzzer, ASan, UBSan) and runs it
# for the given number of seconds (default 60), seeded with the real files
# of the shared corpus when that folder exists.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${FUZZ_WORK_DIR:-/tmp/trimora-storage-fuzz}
seconds=${1:-60}
mkdir -p "$work/corpus"
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I$root/src $(pkg-config --cflags libgsf-1)"
clang++ $flags -o "$work/storage-fuzzer" "$here/StorageFuzzer.cpp" \
    "$root"/src/storage/*.cpp "$root"/src/errors/*.cpp "$root"/src/io/InputStream.cpp \
    $(pkg-config --libs libgsf-1) -lpthread
# Real files seed the run from where they live; new inputs go to $work only.
seeds=${TRIMORA_CORPUS_DIR:-$root/../shared/corpus}
[ -d "$seeds" ] || seeds=
"$work/storage-fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    "$work/corpus" $seeds
