#!/usr/bin/env bash
# Builds the fuzz targets in the sanitizer tree (build-sanitize, clang; see scripts/trees.sh) and
# writes the seed corpus to build-sanitize/fuzz/corpus. fuzz/run.sh builds and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh
configure_sanitize_tree
cmake --build build-sanitize -j "$jobs" --target tunnel_frames_fuzzer tunnel_frames_replay
mkdir -p build-sanitize/fuzz/corpus
build-sanitize/fuzz/tunnel_frames_replay --write-seeds build-sanitize/fuzz/corpus
