#!/usr/bin/env bash
# Restarts the tunnel gateway under a running daemon again and again and reports whether the
# daemon's open files and threads grow with the reconnections.
#
#   bench/gateway_restarts.sh [BUILD_DIR] [RESTARTS]
#
# Starts build/tests/fake-gateway and the daemon (inside scripts/with-robot-paths.sh, so it needs
# root), waits for the tunnel, then RESTARTS times (default 15) kills the gateway, starts a new one
# on the same port and waits until the daemon has connected to it again. Prints the daemon's file
# descriptor and thread counts (and resident memory) before, every 5 restarts, and after.
#
# The tunnels here carry no call and end before they have lived 15 s, so the daemon backs off
# between them as it does from a gateway that keeps failing: 1 s, then 1.6 times as long each time,
# up to two minutes. Fifteen restarts take about a quarter of an hour.
# Environment: GATEWAY_PORT (default 50190; the local data-sync service takes the next port).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
restarts=${2:-15}
port=${GATEWAY_PORT:-50190}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (the daemon's fixed paths are laid over with unshare -m)" >&2
  exit 1
fi
for binary in "$build/src/daemon/sysservd" "$build/tests/fake-gateway"; do
  [ -x "$binary" ] || { echo "missing $binary: build the targets sysservd and fake-gateway" >&2; exit 1; }
done

work=$(mktemp -d)
gateway=
daemon=
cleanup() {
  [ -n "$gateway" ] && kill "$gateway" 2>/dev/null || true
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

unused=127.0.0.1:$((port + 2))
cat >"$work/config.yaml" <<EOF
Server:
  RunMode: info
OtaServer:
  Addr: {Url: "$unused", IsSecure: false}
ConfigManage:
  ConfigPath: "$work/configs"
  ConfigVersion: "$work/config-versions.yaml"
  Schedule: "0 0 1 1 *"
SyncServer:
  SyncInnerAddr: "127.0.0.1:$((port + 1))"
ArmServer:
  Addr: {Url: "$unused", IsSecure: false}
VideoServer:
  HeartTime: 5
  Addr: {Url: "$unused", IsSecure: false}
  ConfigFile: "$here/config/video-device.json"
EOF
cat >"$work/envs.yaml" <<EOF
Tunnel:
  Addr: {Url: "127.0.0.1:$port", IsSecure: false}
ApiServer:
  Addr: {Url: "$unused", IsSecure: false}
OrmServer:
  Addr: {Url: "$unused", IsSecure: false}
SessionServer:
  Addr: {Url: "$unused", IsSecure: false}
EOF
cp "$here/config/hardware-identity" "$work/hardware-identity"

# Starts a gateway whose output goes to $work/gateway-$1.log.
start_gateway() {
  "$build/tests/fake-gateway" --port "$port" --ping-every 3600 >"$work/gateway-$1.log" 2>&1 &
  gateway=$!
}

# Waits until the gateway of run $1 has seen the robot (longer than the daemon's longest back-off).
wait_connected() {
  for _ in $(seq 1500); do
    grep -q '^robot connected' "$work/gateway-$1.log" 2>/dev/null && return 0
    kill -0 "$daemon" 2>/dev/null || { echo "the daemon ended:" >&2; tail -20 "$work/daemon.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "gateway run $1: the daemon did not connect within 150 s" >&2
  tail -20 "$work/daemon.log" >&2
  exit 1
}

counts() {
  printf 'fds %s threads %s rss %s kB' "$(ls "/proc/$daemon/fd" | wc -l)" \
    "$(awk '/^Threads:/ {print $2}' "/proc/$daemon/status")" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon/status")"
}

start_gateway 0
# The script and unshare exec down to the daemon, so $! is the daemon itself.
VELTRANE_HARDWARE_STORE=$work/hardware-identity \
  "$here/scripts/with-robot-paths.sh" "$work/envs.yaml" -- \
  "$build/src/daemon/sysservd" -c "$work/config.yaml" >"$work/daemon.log" 2>&1 &
daemon=$!
wait_connected 0
sleep 1
echo "before:            $(counts)"

started=$(date +%s%N)
for run in $(seq "$restarts"); do
  kill "$gateway"
  wait "$gateway" 2>/dev/null || true
  start_gateway "$run"
  wait_connected "$run"
  if [ $((run % 5)) -eq 0 ]; then
    sleep 0.5
    printf 'after %3d restarts: %s\n' "$run" "$(counts)"
  fi
done
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
sleep 2
echo "after (settled):   $(counts)"
printf '%d reconnections in %d.%03d s; "TunnelServer error" lines: %d\n' "$restarts" \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000)) \
  "$(grep -c 'TunnelServer error' "$work/daemon.log" || true)"
