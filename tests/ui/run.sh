#!/usr/bin/env bash
# Runs the page tests of the window with Node's test runner. $1 is the node
# folder that scripts/install-deps fills, $2 the orvel_ui_host program (the
# tests against the real program need it), and any further arguments the test
# files to run (all of them when none are named). Without chromium or
# playwright-core the tests are skipped, except under CI, where the install
# script has run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node_dir="$1"
host="${2:-}"
missing=""
command -v node >/dev/null || missing="node"
[[ -x ${ORVEL_CHROMIUM:-/usr/bin/chromium} ]] || missing="$missing chromium"
[[ -f $node_dir/node_modules/playwright-core/package.json ]] || missing="$missing playwright-core"
if [[ -n $missing ]]; then
  [[ -n ${CI:-} ]] && { echo "FAIL: missing$missing (scripts/install-deps installs them)" >&2; exit 1; }
  echo "SKIPPED: missing$missing (scripts/install-deps installs them)"
  exit 77
fi
# The real program listens and scans on the machine's own addresses. Where the
# system allows it, the tests run in a network namespace of their own whose
# only address is 127.0.0.1, browser and all.
if [[ -z ${ORVEL_UI_LOOPBACK_ONLY:-} ]] && command -v ip >/dev/null && unshare -rn true 2>/dev/null; then
  exec env ORVEL_UI_LOOPBACK_ONLY=1 unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
files=("${@:3}")
[[ ${#files[@]} -gt 0 ]] || files=("$here"/*.test.cjs)
cd "$here"
# Chromium keeps its profile and crash files under HOME.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# No more than two files at a time (one on two cores): each starts browsers of
# its own, and CTest runs other tests beside this one on every core.
files_at_once=$(( $(nproc) > 2 ? 2 : 1 ))
HOME="$home" NODE_PATH="$node_dir/node_modules" ORVEL_UI_DIR="$(cd "$here/../../ui" && pwd)" ORVEL_UI_HOST="$host" \
  node --test --test-concurrency="$files_at_once" "${files[@]}"
