#!/usr/bin/env bash
# Runs the daemon here on its example configuration (config/), with the stand-in board library
# and a fake tunnel gateway that lists the robot's services and pings it. Ctrl-C ends both.
# Needs root for the daemon's fixed paths (see scripts/with-robot-paths.sh).
set -euo pipefail
self=$(realpath "$0")
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$self" "$@"
fi
cd "$(dirname "$self")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sysservd fake-gateway

mkdir -p example-run
cp -n config/hardware-identity example-run/hardware-identity 2>/dev/null || true
export VELTRANE_HARDWARE_STORE=$PWD/example-run/hardware-identity

build/tests/fake-gateway --port 50100 &
gateway=$!
trap 'kill $gateway 2>/dev/null; wait 2>/dev/null' EXIT
scripts/with-robot-paths.sh --fallback config/envs-config.yaml -- build/src/daemon/sysservd -c config/config.yaml
