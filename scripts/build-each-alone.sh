#!/usr/bin/env bash
# Builds each target of the plain tree alone, each in a tree configured afresh, and fails when one
# does not build: the build graph must order before a target everything it needs, not leave it to
# the order in which a full build happens to make things. scripts/test.sh checks the generated
# headers that compiles include on every run; this checks everything, and takes half an hour.
#   scripts/build-each-alone.sh [TARGET...]    (default: every library, program and object library)
# JOBS sets the build's job limit (default: the number of processors). Each tree is build-alone/,
# at the depth of build/, so that ccache finds what other trees compiled (scripts/trees.sh); it is
# removed after each target. A failed build's output is kept in build-alone-logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh
jobs=${JOBS:-$jobs}
tree=build-alone
logs=build-alone-logs

configure() {
  rm -rf "$tree"
  cmake -S . -B "$tree" -G Ninja "${tree_flags[@]}" >/dev/null
}

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  configure
  # What a full build makes: the files and targets that each directory's `all` names. A target
  # left out of it (one whose compile is meant to fail, which a test of its own checks) is not
  # built here.
  declare -A in_all
  for made in $(sed -nE 's/^build [^ ]*all: phony //p' "$tree/build.ninja"); do in_all[$made]=1; done
  # The primary targets by name, without the library files (named by their targets too) and
  # CMake's own.
  for target in $(cmake --build "$tree" --target help | sed -nE 's/^([^/: ]+): .*/\1/p' |
      grep -Ev '^(lib.*\.(a|so)|all|build\.ninja|clean|edit_cache|help|rebuild_cache|test)$' | sort); do
    made=$(ninja -C "$tree" -t query "$target" | sed -n '3p' | tr -d ' ')
    if [ -n "${in_all[$made]:-}" ]; then
      targets+=("$target")
    else
      echo "left out of a full build, not built alone: $target"
    fi
  done
fi

mkdir -p "$logs"
failed=()
for target in "${targets[@]}"; do
  start=$SECONDS
  configure
  if cmake --build "$tree" -j "$jobs" --target "$target" >"$logs/$target.log" 2>&1; then
    echo "built alone: $target ($((SECONDS - start)) s)"
    rm "$logs/$target.log"
  else
    echo "FAILED alone: $target ($((SECONDS - start)) s; $logs/$target.log)"
    failed+=("$target")
  fi
done
rm -rf "$tree"
rmdir "$logs" 2>/dev/null || true
if [ "${#failed[@]}" -gt 0 ]; then
  echo "${#failed[@]} of ${#targets[@]} targets did not build alone: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} targets built alone"
