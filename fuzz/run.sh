#!/usr/bin/env bash
# Fuzzes the targets in the sanitizer tree: builds them and their seed corpora (fuzz/build.sh;
# quick after scripts/test.sh --sanitize), then, one target after the other, runs every seed and
# fuzzes until SECONDS (default 60) have passed since that target's fuzzer started. Fails on any
# finding (written to build-sanitize/fuzz/findings/, named after its target) and when a fuzzer
# process ended before SECONDS had passed (the replay of the seeds counts towards them). The full
# output of each is kept in build-sanitize/fuzz/<target>_fuzzer.log; the progress lines are not
# shown.
#   fuzz/run.sh [SECONDS [TARGET...]]    TARGET: tunnel_frames, version_file, stream_counter (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=("${@:2}")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(tunnel_frames version_file stream_counter)
fi
fuzz/build.sh

out=build-sanitize/fuzz
mkdir -p "$out/findings"
progress='^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)[[:space:]]|^[[:space:]]+NEW_FUNC'
for target in "${targets[@]}"; do
  fuzzer=$out/${target}_fuzzer
  log=$fuzzer.log
  status=0
  # -timeout stays above the 20 s that the tunnel target itself waits for a call to end.
  "$fuzzer" "-dict=fuzz/$target.dict" -timeout=60 -rss_limit_mb=4096 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
    "$out/corpus/$target" >"$log" 2>&1 || status=$?
  grep -Ev "$progress" "$log" || true

  if [ "$status" -ne 0 ]; then
    echo "fuzz: ${target}_fuzzer failed (status $status); replay a finding with" \
      "$out/${target}_replay FILE" >&2
    exit 1
  fi
  # libFuzzer's closing line: "Done <runs> runs in <seconds> second(s)", the seconds counted from
  # the process start, the replay of the seeds included.
  if ! grep -Eq "^Done [1-9][0-9]* runs in [0-9]+ second" "$log" ||
     [ "$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log")" -lt "$seconds" ]; then
    echo "fuzz: ${target}_fuzzer ended before $seconds s had passed since it started" \
      "(the replay of the seeds included)" >&2
    exit 1
  fi
done
