#!/usr/bin/env bash
# Builds everything and runs the tests. `--sanitize` does the same in a second build tree with
# AddressSanitizer and UBSan on our own code.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  flags+=(-DSYSSERVD_SANITIZE=ON -DSYSSERVD_BENCH=OFF)
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
