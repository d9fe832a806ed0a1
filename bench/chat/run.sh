#!/usr/bin/env bash
# Builds the Release tree with the benchmarks (scripts/build-release, which
# optimizes it with a profile of this pass-through) and runs the chat
# pass-through benchmark beside nginx (installed by scripts/build-release when
# missing), which it starts itself with a
# configuration of its own in a temporary folder (never the system's service).
#   bench/chat/run.sh [requests per client] [sections]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-release
exec build-release/bench/chat/chat_bench "$@"
