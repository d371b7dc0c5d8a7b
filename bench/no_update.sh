#!/usr/bin/env bash
# The launcher's hot path: a run against an install that is already up to date, where
# the launcher hashes every installed file. Compared, in the same run, with the machine's
# hashing limit: `openssl dgst -sha256` over the same files in one process per core.
#
#   bench/no_update.sh [TOTAL_MB=400] [FILES=5000] [RUNS=5]
#
# Needs a build (cmake --preset dev && cmake --build --preset dev). Work files go to
# $BENCH_DIR (default /tmp/tarn-bench); nginx is started and stopped by the script.
# LOAD_MAX and LOAD_WAIT (see bench/lib.sh) tune the wait for a quiet machine.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
. bench/lib.sh
total_mb=${1:-400}
files=${2:-5000}
runs=${3:-5}

tree="$work/tree-$total_mb-$files"
if [ ! -d "$tree" ]; then
  "$build/bench/gen_tree" "$tree" "$total_mb" "$files" >/dev/null
fi
release="$work/release-$total_mb-$files"
if [ ! -f "$release/latest.json" ]; then
  "$build/tarn-publish" -tree "$tree" -out "$release" -version 1.0.0 >/dev/null
fi
# The install is the tree itself: every file is already right.
install="$tree"
serve "$release"

list="$work/files.txt"
(cd "$install" && find . -type f ! -name '.tarn-*' | sed 's|^\./||' | sort) >"$list"
nfiles=$(wc -l <"$list")
bytes=$(with_sizes "$install" "$list" | awk -F'\t' '{s += $1} END {print s}')
with_sizes "$install" "$list" | split_by_size "$cores" "$work/ref-noupdate-files"
log="$work/no-update-launcher.log"

time_launcher() {
  : >"$log"
  timed "$build/tarn-launcher" -server "$SERVER_URL" -install "$install" -check-only \
    -log "$log" 2>/dev/null
  # Every run must find nothing to do.
  grep -q "update: 0 file(s) to download, 0 to delete, $nfiles unchanged" "$log" || {
    echo "unexpected plan:" >&2
    grep "update:" "$log" >&2
    exit 1
  }
}
time_openssl() { timed ref_openssl noupdate "$install"; }

# Warm the page cache.
time_launcher >/dev/null
time_openssl >/dev/null

wait_for_quiet
loads=()
l=(); o=()
for _ in $(seq "$runs"); do
  loads+=("$(load1)")
  l+=("$(time_launcher)")
  o+=("$(time_openssl)")
done
loads+=("$(load1)")
printf 'no-update run, %d files, %.1f MB, %d cores, %d runs, one-minute load %s during the runs\n' \
  "$nfiles" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" "$cores" "$runs" "$(load_range "${loads[@]}")"
printf '  launcher -check-only:        %s\n' "$(stats "${l[@]}")"
printf '  openssl dgst x %d processes:  %s\n' "$cores" "$(stats "${o[@]}")"
printf '  ratio launcher / openssl:    %s (target <= 1.3; median of the runs side by side)\n' \
  "$(paired_ratio "${l[@]}" -- "${o[@]}")"
printf '  reproduce: bench/no_update.sh %s %s %s\n' "$total_mb" "$files" "$runs"
