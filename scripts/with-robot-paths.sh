#!/usr/bin/env bash
# Runs a command with the robot's fixed paths laid over, in a mount namespace of its own, so the
# host is left untouched: /opt is an empty tmpfs and /etc gets a writable tmpfs layer. The given
# environment file is put where the daemon looks for it.
#
#   with-robot-paths.sh [--fallback] ENVS_FILE -- COMMAND...
#
# --fallback installs the file as the default copy under the installation directory instead of
# the first-choice path. Needs root (unshare -m). The command itself must not lie under /opt,
# which the namespace hides; the environment file may lie anywhere.
set -euo pipefail
if [ "${WITH_ROBOT_PATHS_INSIDE:-}" != 1 ]; then
  exec unshare -m --propagation private env WITH_ROBOT_PATHS_INSIDE=1 "$0" "$@"
fi
place=/opt/veltrane/envs_config/domain-name.yaml
if [ "${1:-}" = "--fallback" ]; then
  place=/opt/ros/humble/share/veltrane-system-services/config/envs-config.yaml
  shift
fi
envs_file=$1
shift
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
  echo "usage: with-robot-paths.sh [--fallback] ENVS_FILE -- COMMAND..." >&2
  exit 2
fi

# Everything from the host is taken before anything is mounted over it. The trailing dot keeps
# the file's final newlines through the command substitution.
envs=$(cat -- "$envs_file" && echo .)
envs=${envs%.}
program=$(type -P -- "$1") || { echo "with-robot-paths.sh: $1: command not found" >&2; exit 127; }
program=$(realpath -- "$program")
case "$program" in
  /opt/*)
    echo "with-robot-paths.sh: $program lies under /opt, which is an empty tmpfs inside the" \
      "namespace; put the program elsewhere" >&2
    exit 1
    ;;
esac

# Scratch space for the /etc layer: a fresh directory with a tmpfs that only this namespace sees.
# The overlay keeps the tmpfs alive on its own, so the directory is taken away again at once.
scratch=$(mktemp -d)
trap 'umount -l "$scratch" 2>/dev/null || true; rmdir "$scratch" 2>/dev/null || true' EXIT
mount -t tmpfs robot-layer "$scratch"
mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay robot-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
umount -l "$scratch"
rmdir "$scratch"
trap - EXIT
mkdir -p /etc/veltrane

mount -t tmpfs robot-opt /opt
mkdir -p "$(dirname "$place")"
printf '%s' "$envs" >"$place"
exec "$@"
