#!/usr/bin/env bash
# Builds everything and runs the tests. `--sanitize` does the same in a second build tree with
# AddressSanitizer and UBSan on our own code; that tree links the schema code the plain tree
# compiled (built first when it is missing or stale) instead of compiling it again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build -G Ninja "${flags[@]}" >/dev/null
  cmake --build build -j "$jobs" --target schemas test_schemas twins test_twins
  build=build-sanitize
  flags+=(-DSYSSERVD_SANITIZE=ON -DSYSSERVD_BENCH=OFF "-DSYSSERVD_SCHEMAS_FROM=$PWD/build")
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
