#!/usr/bin/env bash
# Runs the daemon under a faked wall clock (libfaketime) 15 s before 03:00 local time with the
# schedule "0 3 * * *", and shows when the scheduled sync starts, in three set-ups of the local
# zone: /etc/localtime a copied zone file with no /etc/timezone, TZ holding a POSIX rule, and a
# zone past the last change its file lists (2038). Needs root for the robot's paths (see
# scripts/with-robot-paths.sh) and the faketime package. Each case ends after 30 s.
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

# name, TZ ("-" leaves it unset), zone file copied to /etc/localtime, faked start (UTC),
# expected start of the sync (UTC)
cases=(
  "copied-localtime|-|Asia/Shanghai|2026-12-17 18:59:45|2026-12-17 19:00:00"
  "posix-rule|CST-8|Etc/UTC|2026-12-17 18:59:45|2026-12-17 19:00:00"
  "past-2037|Europe/Berlin|Etc/UTC|2038-07-01 00:59:45|2038-07-01 01:00:00"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name tz zone start expected <<<"$entry"
  log="$work/$name.log"
  # Inside the namespace /etc is a private writable layer: the copy and the removal stay there.
  scripts/with-robot-paths.sh --fallback config/envs-config.yaml -- bash -c '
    rm -f /etc/localtime /etc/timezone
    cp "/usr/share/zoneinfo/$1" /etc/localtime
    if [ "$2" = - ]; then unset TZ; else export TZ=$2; fi
    FAKETIME_DONT_FAKE_MONOTONIC=1 exec timeout 30 faketime "$3 UTC" "$4" -c "$5"
  ' _ "$zone" "$tz" "$start" "$daemon" "$work/config.yaml" >"$log" 2>&1 || true
  echo "== $name (TZ=$tz, /etc/localtime from $zone, clock set to $start UTC; expected $expected UTC)"
  grep -E "Cron local time zone|cron check and update config\.\.\." "$log" || echo "no scheduled run"
done
