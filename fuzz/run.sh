#!/usr/bin/env bash
# Fuzzes the tunnel frames target in the sanitizer tree: builds it and its seed corpus
# (fuzz/build.sh; quick after scripts/test.sh --sanitize), runs every seed, then fuzzes until
# SECONDS (default 60) have passed since the start. Fails on any finding (written to
# build-sanitize/fuzz/findings/) and when the fuzzer process ended before SECONDS had passed (the
# replay of the seeds counts towards them). The full output is kept in
# build-sanitize/fuzz/tunnel_frames_fuzzer.log; the progress lines are not shown.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
fuzz/build.sh

out=build-sanitize/fuzz
log=$out/tunnel_frames_fuzzer.log
mkdir -p "$out/findings"
status=0
# -timeout stays above the 20 s that the target itself waits for a call to end.
"$out/tunnel_frames_fuzzer" -dict=fuzz/tunnel_frames.dict -timeout=60 -rss_limit_mb=4096 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/findings/" \
  "$out/corpus" >"$log" 2>&1 || status=$?
progress='^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)[[:space:]]|^[[:space:]]+NEW_FUNC'
grep -Ev "$progress" "$log" || true

if [ "$status" -ne 0 ]; then
  echo "fuzz: tunnel_frames_fuzzer failed (status $status); replay a finding with" \
    "$out/tunnel_frames_replay FILE" >&2
  exit 1
fi
# libFuzzer's closing line: "Done <runs> runs in <seconds> second(s)", the seconds counted from the
# process start, the replay of the seeds included.
if ! grep -Eq "^Done [1-9][0-9]* runs in [0-9]+ second" "$log" ||
   [ "$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log")" -lt "$seconds" ]; then
  echo "fuzz: tunnel_frames_fuzzer ended before $seconds s had passed since it started" \
    "(the replay of the seeds included)" >&2
  exit 1
fi
