#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UBSan in a build tree of their own
# (default build-fuzz; another with BUILD_DIR=...), and writes the seed corpus. Installs clang and
# its libFuzzer runtime first when they are missing (as root, or through sudo).
#   fuzz/build.sh && build-fuzz/fuzz/tunnel_frames_fuzzer -dict=fuzz/tunnel_frames.dict \
#     build-fuzz/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-fuzz}
missing=()
for package in clang libclang-rt-14-dev; do
  dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo "${as_root[@]}"); fi
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSYSSERVD_FUZZ=ON -DSYSSERVD_SANITIZE=ON -DSYSSERVD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target tunnel_frames_fuzzer tunnel_frames_replay
mkdir -p "$build/fuzz/corpus"
"$build/fuzz/tunnel_frames_replay" --write-seeds "$build/fuzz/corpus"
