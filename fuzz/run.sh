#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time: fuzz/run.sh [SECONDS]
# (default 60). Any crash, leak, hang (10 s an input), memory blow-up or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-60}"
build="$root/build-fuzz"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAVIK_BUILD_FUZZ=ON -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_unpack fuzz_run fuzz_checksum_list fuzz_iso fuzz_udf

status=0
for target in fuzz_unpack fuzz_run fuzz_checksum_list fuzz_iso fuzz_udf; do
  # New inputs go to a scratch corpus; the seeds in fuzz/corpus stay as they are. The run
  # happens inside the scratch folder, so nothing lands in the tree.
  work=$(mktemp -d)
  mkdir "$work/corpus"
  echo "== $target for ${seconds}s"
  if ! (cd "$work" && "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" "$root/fuzz/corpus/$target"); then
    echo "fuzz/run.sh: $target failed; the input that failed is in $work" >&2
    status=1
    continue
  fi
  rm -rf "$work"
done
exit $status
