#!/usr/bin/env bash
# The launcher's hot path: a run against an install that is already up to date, where
# the launcher hashes every installed file. Compared, in the same run, with the machine's
# hashing limit: `openssl dgst -sha256` over the same files in one process per core.
#
#   bench/no_update.sh [TOTAL_MB=400] [FILES=5000] [RUNS=5]
#
# Needs a build (cmake --preset dev && cmake --build --preset dev). Work files go to
# $BENCH_DIR (default /tmp/tarn-bench); nginx is started and stopped by the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
total_mb=${1:-400}
files=${2:-5000}
runs=${3:-5}
work=${BENCH_DIR:-/tmp/tarn-bench}
build=${BUILD_DIR:-$root/build/dev}
cores=$(nproc)

mkdir -p "$work"
tree="$work/tree-$total_mb-$files"
if [ ! -d "$tree" ]; then
  "$build/bench/gen_tree" "$tree" "$total_mb" "$files" >/dev/null
fi
release="$work/release"
if [ ! -f "$release/latest.json" ]; then
  "$build/tarn-publish" -tree "$tree" -out "$release" -version 1.0.0 >/dev/null
fi
# The install is the tree itself: every file is already right.
install="$tree"

trap 'scripts/serve_release.sh stop "$work/nginx" >/dev/null 2>&1 || true' EXIT
eval "$(scripts/serve_release.sh start "$release" "$work/nginx")"
export SSL_CERT_FILE="$CA_FILE"

list="$work/files.txt"
(cd "$install" && find . -type f ! -name launcher.log ! -name '.tarn-*' | sort) >"$list"
nfiles=$(wc -l <"$list")
bytes=$(cd "$install" && xargs -d '\n' stat -c %s <"$list" | awk '{s+=$1} END {print s}')

now() { date +%s.%N; }
time_launcher() {
  local t0 t1
  t0=$(now)
  "$build/tarn-launcher" -server "$SERVER_URL" -install "$install" -check-only \
    -log "$work/launcher.log" 2>/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f\n", b - a}'
}
time_openssl() {
  local t0 t1
  t0=$(now)
  (cd "$install" && split -n "r/$cores" --filter='xargs -d "\n" openssl dgst -sha256 >/dev/null' "$list")
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f\n", b - a}'
}

# Warm the page cache and check the run really finds nothing to do.
time_launcher >/dev/null
grep -q "update: 0 file(s) to download, 0 to delete, $nfiles unchanged" "$work/launcher.log" || {
  echo "unexpected plan:" >&2; grep "update:" "$work/launcher.log" | tail -1 >&2; exit 1; }
time_openssl >/dev/null

l=(); o=()
for _ in $(seq "$runs"); do
  l+=("$(time_launcher)")
  o+=("$(time_openssl)")
done
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %.3f s (min %.3f, max %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio=$(awk -v a="$(median "${l[@]}")" -v b="$(median "${o[@]}")" 'BEGIN {print a / b}')
printf 'no-update run, %d files, %.1f MB, %d cores, %d runs\n' "$nfiles" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" "$cores" "$runs"
printf '  launcher -check-only:        %s\n' "$(stats "${l[@]}")"
printf '  openssl dgst x %d processes:  %s\n' "$cores" "$(stats "${o[@]}")"
printf '  ratio launcher / openssl:    %.2f (target <= 1.3)\n' "$ratio"
printf '  reproduce: bench/no_update.sh %s %s %s\n' "$total_mb" "$files" "$runs"
