#!/usr/bin/env bash
# Runs the daemon under a faked wall clock (libfaketime) with the schedule "0 3 * * *" and checks
# that the scheduled sync starts at 03:00 local time, in four set-ups of the local zone:
# /etc/localtime a copied zone file with no /etc/timezone, TZ holding a POSIX rule, a zone past the
# last change its file lists (2038), and a zone set while the daemon runs (/etc/localtime a copy of
# Etc/UTC at start, made a link to Asia/Shanghai 10 s later: the daemon looks at the zone at least
# once a minute, and the sync runs at 03:00 in Shanghai). Each case ends when the sync has started,
# or when its time is up. Prints each case's lines about the zone and the sync; exits 1 when a sync
# started at another time or not at all.
#
# Needs root for the robot's paths (see scripts/with-robot-paths.sh) and the faketime package; where
# no mount namespace may be made (a container that forbids it) it says so and checks nothing.
#
#   check-cron-local-time.sh [SYSSERVD]
set -euo pipefail
self=$(realpath "$0")
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$self" "$@"
fi
cd "$(dirname "$self")/.."
daemon=$(realpath "${1:-build/src/daemon/sysservd}")
command -v faketime >/dev/null || { echo "faketime is not installed" >&2; exit 1; }
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "check-cron-local-time.sh: no mount namespace may be made here; nothing checked" >&2
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp config/hardware-identity "$work/hardware-identity"
sed -e 's|Schedule: .*|Schedule: "0 3 * * *"|' \
    -e "s|ConfigPath: .*|ConfigPath: $work/configs|" \
    -e "s|ConfigVersion: .*|ConfigVersion: $work/config-versions.yaml|" \
    -e 's|RunMode: .*|RunMode: info|' \
    -e "s|ConfigFile: .*|ConfigFile: $PWD/config/video-device.json|" \
    config/config.yaml >"$work/config.yaml"
export VELTRANE_HARDWARE_STORE=$work/hardware-identity

sync_line="cron check and update config\.\.\."
# name, TZ ("-" leaves it unset), zone file copied to /etc/localtime, zone that /etc/localtime is
# made a link to 10 s after the start ("-": none), faked start (UTC), expected start of the sync
# (UTC), seconds the case may last
cases=(
  "copied-localtime|-|Asia/Shanghai|-|2026-12-17 18:59:45|2026-12-17 19:00:00|30"
  "posix-rule|CST-8|Etc/UTC|-|2026-12-17 18:59:45|2026-12-17 19:00:00|30"
  "past-2037|Europe/Berlin|Etc/UTC|-|2038-07-01 00:59:45|2038-07-01 01:00:00|30"
  "zone-set-after-start|-|Etc/UTC|Asia/Shanghai|2026-12-17 18:58:50|2026-12-17 19:00:00|90"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name tz zone link start expected seconds <<<"$entry"
  log="$work/$name.log"
  : >"$log"
  # Inside the namespace /etc is a private writable layer: the copy, the link and the removal stay
  # there. The namespace ends with the last of its processes.
  scripts/with-robot-paths.sh --fallback config/envs-config.yaml -- bash -c '
    zone=$1 tz=$2 link=$3 start=$4 seconds=$5 daemon=$6 config=$7 log=$8 sync_line=$9
    rm -f /etc/localtime /etc/timezone
    cp "/usr/share/zoneinfo/$zone" /etc/localtime
    if [ "$tz" = - ]; then unset TZ; else export TZ=$tz; fi
    FAKETIME_DONT_FAKE_MONOTONIC=1 timeout "$seconds" faketime "$start UTC" "$daemon" -c "$config" \
      >>"$log" 2>&1 &
    daemon_pid=$!
    if [ "$link" != - ]; then
      sleep 10
      ln -sf "/usr/share/zoneinfo/$link" /etc/localtime
    fi
    while kill -0 "$daemon_pid" 2>/dev/null && ! grep -q "$sync_line" "$log"; do sleep 0.2; done
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" || true
  ' _ "$zone" "$tz" "$link" "$start" "$seconds" "$daemon" "$work/config.yaml" "$log" \
    "$sync_line" || true

  # The log's times are local: in the last zone of the case.
  shown=$zone
  [ "$link" != - ] && shown=$link
  [ "$tz" != - ] && shown=$tz
  expected_local=$(TZ=$shown date -d "$expected UTC" '+%F %T')
  echo "== $name (TZ=$tz, /etc/localtime from $zone, a link to $link after 10 s, clock set to" \
    "$start UTC; expected $expected UTC, $expected_local in the log)"
  grep -E "Cron local time zone|$sync_line" "$log" || true
  started=$(grep -m1 -E "$sync_line" "$log" | cut -c1-19 || true)
  if [ "$started" = "$expected_local" ]; then
    echo "ok: the sync started at $expected UTC"
  else
    echo "FAILED: the sync started at ${started:-no time}, expected $expected_local"
    failed=1
  fi
done
exit "$failed"
