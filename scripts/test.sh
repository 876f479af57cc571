#!/usr/bin/env bash
# Builds everything, checks the build graph, and runs the tests. `--sanitize` does the same in the
# sanitizer tree (clang, AddressSanitizer and UBSan on our own code, the libFuzzer targets; see
# scripts/trees.sh), which links the schema code the plain tree compiled instead of compiling it
# again. fuzz/run.sh then fuzzes that tree's targets.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

if [ "${1:-}" = "--sanitize" ]; then
  configure_sanitize_tree
  build=build-sanitize
else
  configure_plain_tree
  build=build
fi
cmake --build "$build" -j "$jobs"
# Every generated header that a compile included must be ordered before it by the build graph, not
# made first by chance: a target built alone in a fresh tree would fail to compile otherwise.
ninja -C "$build" -t missingdeps
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
