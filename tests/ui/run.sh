#!/usr/bin/env bash
# Runs the page tests of the window with Node's test runner. $1 is the node
# folder that scripts/install-deps fills. Without chromium or playwright-core
# the tests are skipped, except under CI, where the install script has run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node_dir="$1"
missing=""
command -v node >/dev/null || missing="node"
[[ -x ${ORVEL_CHROMIUM:-/usr/bin/chromium} ]] || missing="$missing chromium"
[[ -f $node_dir/node_modules/playwright-core/package.json ]] || missing="$missing playwright-core"
if [[ -n $missing ]]; then
  [[ -n ${CI:-} ]] && { echo "FAIL: missing$missing (scripts/install-deps installs them)" >&2; exit 1; }
  echo "SKIPPED: missing$missing (scripts/install-deps installs them)"
  exit 77
fi
cd "$here"
# Chromium keeps its profile and crash files under HOME.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
HOME="$home" NODE_PATH="$node_dir/node_modules" ORVEL_UI_DIR="$(cd "$here/../../ui" && pwd)" \
  node --test "$here"/*.test.cjs
