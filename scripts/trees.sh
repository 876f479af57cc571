# shellcheck shell=bash
# The build trees, as scripts/test.sh and fuzz/build.sh configure them (sourced by both, from the
# top of the repository):
#   build           the plain tree: the default compiler (gcc), everything
#   build-sanitize  the sanitizer tree: clang, so that the project is known to build with it, with
#                   AddressSanitizer and UBSan on our own code and the libFuzzer targets; it links
#                   the schema code the plain tree compiled instead of compiling it again
# Sets `jobs` to the number of processors.

jobs=$(nproc)
tree_flags=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  tree_flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# CI keeps only line tables as debug information (-g1: functions, files and lines in backtraces
# and in the sanitizers' reports): full debug information costs a fifth of the compile time and
# more of the link time, and nobody steps through a CI build. Given each time, so that a tree
# follows the environment it is configured in.
debug_flags="-O2 -g -DNDEBUG"
if [ "${CI:-}" = true ]; then
  debug_flags="-O2 -g1 -DNDEBUG"
fi
tree_flags+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$debug_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$debug_flags")

configure_plain_tree() {
  cmake -S . -B build -G Ninja "${tree_flags[@]}"
}

# Configures the plain tree and brings its schema code up to date (built when it is missing or
# stale), then configures the sanitizer tree over it.
configure_sanitize_tree() {
  configure_plain_tree >/dev/null
  cmake --build build -j "$jobs" --target schemas test_schemas twins test_twins
  # CMake cannot move a configured tree to another compiler: a tree made with gcc (as this one
  # was before it used clang) starts afresh.
  if [ -f build-sanitize/CMakeCache.txt ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build-sanitize/CMakeCache.txt; then
    rm -rf build-sanitize
  fi
  cmake -S . -B build-sanitize -G Ninja "${tree_flags[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSYSSERVD_SANITIZE=ON -DSYSSERVD_FUZZ=ON "-DSYSSERVD_SCHEMAS_FROM=$PWD/build"
}
