#!/usr/bin/env bash
# Builds the program in the Release tree with the benchmarks
# (scripts/build-release) and measures its start and its idle cost without a
# display.
#   bench/start/run.sh [starts]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-release start_bench
exec build-release/bench/start/start_bench build-release/orvel-desktop "$@"
