#!/usr/bin/env bash
# What a streamed request body costs the server: memory per slow upload, and
# CPU time per GiB of a fast one sent in 1,460-byte and in 64 KiB writes.
#   bench/upload/run.sh [slow uploads, default 400] [fast MiB, default 512] [build folder, default build-release]
# A missing build folder is made as a Release tree with the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${3:-build-release}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WITH_GTK=OFF -DORVEL_BENCH=ON >/dev/null
fi
cmake --build "$build" -j3 --target upload_bench >/dev/null
"$build/bench/upload/upload_bench" "${1:-400}" "${2:-512}"
