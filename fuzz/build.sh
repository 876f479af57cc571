#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UBSan in a build tree of their own
# (default build-fuzz; another with BUILD_DIR=...), and writes the seed corpus.
#   fuzz/build.sh && build-fuzz/fuzz/tunnel_frames_fuzzer -dict=fuzz/tunnel_frames.dict \
#     build-fuzz/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSYSSERVD_FUZZ=ON -DSYSSERVD_SANITIZE=ON -DSYSSERVD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target tunnel_frames_fuzzer tunnel_frames_replay
mkdir -p "$build/fuzz/corpus"
"$build/fuzz/tunnel_frames_replay" --write-seeds "$build/fuzz/corpus"
