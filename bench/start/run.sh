#!/usr/bin/env bash
# Builds the program in a Release tree with the benchmarks and measures its
# start and its idle cost without a display.
#   bench/start/run.sh [starts]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=ON -DORVEL_BENCH=ON >/dev/null
cmake --build build-release --target orvel-desktop start_bench >/dev/null
exec build-release/bench/start/start_bench build-release/orvel-desktop "$@"
