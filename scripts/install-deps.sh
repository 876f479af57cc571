#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the daemon needs. (The fuzz
# targets need clang as well; fuzz/build.sh installs it.)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates util-linux mount tzdata ccache \
  protobuf-compiler libprotobuf-dev libprotoc-dev \
  libgrpc++-dev protobuf-compiler-grpc grpc-proto \
  libyaml-cpp-dev nlohmann-json3-dev libsystemd-dev libre2-dev libfmt-dev libssl-dev \
  libhowardhinnant-date-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  mariadb-server libmariadb-dev
