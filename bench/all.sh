#!/usr/bin/env bash
# Every benchmark of the README's table in one go, one after the other on the same machine:
# the 400 MB tree (no-update run; full install, 5% update, progress file, peak memory), then
# the growth: 50,000 files (no-update run) and 4 GB (full install and peak memory).
#
#   bench/all.sh [RUNS=5]
#
# Needs a build (cmake --preset dev && cmake --build --preset dev) and, for the 4 GB tree,
# about 14 GB free under $BENCH_DIR (default /tmp/tarn-bench) and 5 GB of free memory.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
echo "== $(date -u +%FT%TZ), $(nproc) cores, $(uname -r)"
bench/no_update.sh 400 5000 "$runs"
bench/install.sh 400 5000 "$runs"
bench/no_update.sh 400 50000 "$runs"
FULL_ONLY=1 bench/install.sh 4000 5000 3
