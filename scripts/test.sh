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
# The sanitizer tree compiles the generated schema code exactly as the plain tree does; ccache
# (when installed) lets the second tree reuse those objects instead of compiling them again.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
