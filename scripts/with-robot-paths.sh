#!/usr/bin/env bash
# Runs a command with the robot's fixed paths laid over, in a mount namespace of its own, so the
# host is left untouched: /opt is an empty tmpfs and /etc gets a writable tmpfs layer. The given
# environment file is put where the daemon looks for it.
#
#   with-robot-paths.sh [--fallback] ENVS_FILE -- COMMAND...
#
# --fallback installs the file as the default copy under the installation directory instead of
# the first-choice path. Needs root (unshare -m).
set -euo pipefail
if [ "${WITH_ROBOT_PATHS_INSIDE:-}" != 1 ]; then
  exec unshare -m --propagation private env WITH_ROBOT_PATHS_INSIDE=1 "$0" "$@"
fi
place=/opt/veltrane/envs_config/domain-name.yaml
if [ "${1:-}" = "--fallback" ]; then
  place=/opt/ros/humble/share/veltrane-system-services/config/envs-config.yaml
  shift
fi
envs=$(realpath "$1")
shift
[ "${1:-}" = "--" ] && shift

# Scratch space for the layers, on a mount point that only this namespace sees changed.
layer=/mnt
mount -t tmpfs robot-layer "$layer"
mkdir -p "$layer/upper" "$layer/work"
mount -t overlay robot-etc -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
mkdir -p /etc/veltrane
cp "$envs" "$layer/envs.yaml"
mount -t tmpfs robot-opt /opt
mkdir -p "$(dirname "$place")"
cp "$layer/envs.yaml" "$place"
exec "$@"
