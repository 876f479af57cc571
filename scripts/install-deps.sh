#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the daemon needs: gcc for the
# plain build, clang with its sanitizer and libFuzzer runtimes for the sanitizer tree (llvm brings
# llvm-symbolizer, without which clang's sanitizers report bare addresses), lld, the faster linker
# that the build uses where it is installed; faketime for scripts/check-cron-local-time.sh.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates util-linux mount tzdata ccache \
  clang libclang-rt-14-dev llvm lld \
  protobuf-compiler libprotobuf-dev libprotoc-dev \
  libgrpc++-dev protobuf-compiler-grpc grpc-proto \
  libyaml-cpp-dev nlohmann-json3-dev libsystemd-dev libre2-dev libfmt-dev libssl-dev \
  libhowardhinnant-date-dev libabsl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev faketime \
  mariadb-server libmariadb-dev
