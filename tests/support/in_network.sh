#!/usr/bin/env bash
# Runs a test program in a network and mount namespace of its own, shaped
# like a home network rather than loopback alone: a private address
# (10.79.0.1/24) on one end of a veth pair whose other end no one holds, and a
# hosts file of its own in which "upstream.test" names 127.0.0.1. Exits 77
# (skipped) where the system makes no such namespace, except under CI.
#
#   tests/support/in_network.sh PROGRAM [ARGS...]
set -euo pipefail
no_namespace() {
  [[ ${CI:-} == true ]] && { echo "FAIL: no private network namespace here" >&2; exit 1; }
  echo "SKIPPED: no private network namespace here"
  exit 77
}
# The mark is the mount namespace it came from: the hosts file and the
# addresses below are only ever changed in a namespace of this script's own.
if [[ -z ${ORVEL_IN_NETWORK:-} ]]; then
  command -v ip >/dev/null && unshare -rnm true 2>/dev/null || no_namespace
  exec env ORVEL_IN_NETWORK="$(readlink /proc/self/ns/mnt)" unshare -rnm bash "$0" "$@"
fi
[[ $(readlink /proc/self/ns/mnt) != "$ORVEL_IN_NETWORK" && -z $(ip -o link show | grep -v ': lo:') ]] ||
  no_namespace
ip link set lo up
ip link add orvel0 type veth peer name orvel1
ip addr add 10.79.0.1/24 dev orvel0
ip link set orvel0 up
hosts="$(mktemp)"
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost upstream.test\n' >"$hosts"
mount --bind "$hosts" /etc/hosts
"$@"
