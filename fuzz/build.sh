#!/usr/bin/env bash
# Builds the fuzz targets in the sanitizer tree (build-sanitize, clang; see scripts/trees.sh) and
# writes each one's seed corpus to build-sanitize/fuzz/corpus/<target>. fuzz/run.sh builds and
# runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh
configure_sanitize_tree
targets=(tunnel_frames version_file stream_counter)
cmake --build build-sanitize -j "$jobs" \
  --target "${targets[@]/%/_fuzzer}" "${targets[@]/%/_replay}"
for target in "${targets[@]}"; do
  mkdir -p "build-sanitize/fuzz/corpus/$target"
  "build-sanitize/fuzz/${target}_replay" --write-seeds "build-sanitize/fuzz/corpus/$target"
done
