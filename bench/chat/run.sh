#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs the chat pass-through
# benchmark.
#   bench/chat/run.sh [requests per client]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BENCH=ON >/dev/null
cmake --build build-release --target chat_bench >/dev/null
exec build-release/bench/chat/chat_bench "$@"
