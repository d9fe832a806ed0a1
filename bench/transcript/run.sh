#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs the transcript reader
# benchmark on a generated transcript.
#   bench/transcript/run.sh [megabytes, default 100]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=OFF -DORVEL_BENCH=ON >/dev/null
cmake --build build-release -j4 --target transcript_bench >/dev/null
exec build-release/bench/transcript/transcript_bench "$@"
