#!/usr/bin/env bash
# Builds the Release tree with the benchmarks (scripts/build-release, which
# optimizes it with a profile of this pass-through) and runs the chat
# pass-through benchmark beside nginx, which it starts itself with a
# configuration of its own in a temporary folder (never the system's service).
#   bench/chat/run.sh [requests per client] [sections]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -x /usr/sbin/nginx ]; then
  # A dependency of this benchmark alone: no test or CI run starts nginx.
  apt-get install -y --no-install-recommends nginx >/dev/null
fi
scripts/build-release
exec build-release/bench/chat/chat_bench "$@"
