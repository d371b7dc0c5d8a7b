#!/usr/bin/env bash
# A full install from empty and an update of every CHANGE_EVERY-th file (5% by default), both
# served as zstd blobs by nginx over HTTPS on 127.0.0.1, each compared in the same run with the
# machine's limits on the same data: T_ref = eight parallel `curl` fetches of the blobs +
# `zstd -d` of the blobs into files in one process per core, flushed with one `sync -f` +
# `openssl dgst -sha256` of the files in one process per core, each stage timed on its own.
# Also: the launcher's peak memory against the decompressed size of the update + 64 MiB, and
# a full install with a progress file against one without. Every round runs each measurement
# once, side by side, and the ratios are the medians of the rounds' own ratios.
#
#   bench/install.sh [TOTAL_MB=400] [FILES=5000] [RUNS=3]
#
# FULL_ONLY=1 measures the full install alone (time against T_ref, and peak memory), for
# large trees: only one release is generated. Needs a build (cmake --preset dev && cmake
# --build --preset dev). Work files go to $BENCH_DIR (default /tmp/tarn-bench); CHANGE_EVERY
# (20), LOAD_MAX and LOAD_WAIT (see bench/lib.sh) tune the run.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
. bench/lib.sh
total_mb=${1:-400}
files=${2:-5000}
runs=${3:-3}
every=${CHANGE_EVERY:-20}
full_only=${FULL_ONLY:-0}

# Two releases of one tree: 1.0.0, and 1.1.0 with every $every-th file changed; with
# FULL_ONLY, only the second.
if [ "$full_only" = 1 ]; then
  data="$work/full-$total_mb-$files"
else
  data="$work/install-$total_mb-$files-$every"
fi
v1="$data/v1"
v2="$data/v2"
release="$data/release"
if [ ! -f "$data/ready" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  "$build/bench/gen_tree" "$v2" "$total_mb" "$files" 1 "$every" | sed '$d' >"$data/changed.txt"
  if [ "$full_only" != 1 ]; then
    "$build/bench/gen_tree" "$v1" "$total_mb" "$files" >/dev/null
    "$build/tarn-publish" -tree "$v1" -out "$release" -version 1.0.0 >/dev/null
    cp "$release/latest.json" "$data/latest-1.0.0.json"
  fi
  "$build/tarn-publish" -tree "$v2" -out "$release" -version 1.1.0 >/dev/null
  touch "$data/ready"
fi

blobs_of() {
  local manifest
  manifest=$(grep -o '"manifest_url": *"[^"]*"' "$1" | sed 's/.*"\(\/[^"]*\)"$/\1/')
  grep -o '/blobs/[^"]*' "$release$manifest" | sed 's|^/||' | sort -u
}
blobs_of "$release/latest.json" >"$work/blobs-all.txt"
(cd "$v2" && find . -type f | sed 's|^\./||' | sort) >"$work/files-all.txt"
nfiles=$(wc -l <"$work/files-all.txt")
bytes_of() { with_sizes "$1" "$2" | awk -F'\t' '{s += $1} END {print s + 0}'; }
bytes_all=$(bytes_of "$v2" "$work/files-all.txt")
blob_bytes_all=$(bytes_of "$release" "$work/blobs-all.txt")
if [ "$full_only" != 1 ]; then
  blobs_of "$data/latest-1.0.0.json" >"$work/blobs-old.txt"
  comm -13 "$work/blobs-old.txt" "$work/blobs-all.txt" >"$work/blobs-changed.txt"
  sort "$data/changed.txt" >"$work/files-changed.txt"
  nchanged=$(wc -l <"$work/files-changed.txt")
  bytes_changed=$(bytes_of "$v2" "$work/files-changed.txt")
  blob_bytes_changed=$(bytes_of "$release" "$work/blobs-changed.txt")
fi

serve "$release"
prepare_ref all "$v2" "$work/files-all.txt" "$work/blobs-all.txt"
[ "$full_only" = 1 ] || prepare_ref changed "$v2" "$work/files-changed.txt" "$work/blobs-changed.txt"

full="$data/full"
upd="$data/upd"
if [ "$full_only" != 1 ]; then
  rm -rf "$upd"
  cp -a "$v1" "$upd"
fi
log="$work/install-launcher.log"
progress="$work/progress.json"
rss="$work/rss.txt"

# Runs the launcher on an install directory and prints its wall time; its peak resident set
# size (KiB) goes to $rss. Every run must plan exactly what EXPECT says.
launch() {
  local dir=$1 expect=$2 t
  shift 2
  : >"$log"
  sync
  t=$(timed /usr/bin/time -f %M -o "$rss" "$build/tarn-launcher" -server "$SERVER_URL" \
    -install "$dir" -check-only -log "$log" "$@" 2>/dev/null)
  grep -q "update: $expect" "$log" || {
    echo "unexpected plan in $dir, wanted \"$expect\":" >&2
    grep "update:" "$log" >&2
    exit 1
  }
  echo "$t"
}
clear_full() { rm -rf "$full" "$progress" && sync; }
full_install() { clear_full && launch "$full" "$nfiles file(s) to download, 0 to delete, 0 unchanged" "$@"; }
update() { launch "$upd" "$nchanged file(s) to download, 0 to delete, $((nfiles - nchanged)) unchanged"; }
no_update() { launch "$upd" "0 file(s) to download, 0 to delete, $nfiles unchanged"; }
back_to_v1() { (cd "$v1" && xargs -d '\n' cp -p --parents -t "$upd" <"$work/files-changed.txt"); }
ref() {  # prints the three stage times of T_ref for a prepared set
  local a b c
  sync
  a=$(timed ref_curl "$1")
  ref_zstd_clean
  b=$(timed ref_zstd "$1")
  sync
  c=$(timed ref_openssl "$1" "$v2")
  echo "$a $b $c"
}
kib() { cat "$rss"; }
sum3() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN {print a + b + c}'; }

# Warm-up round, with the checks that the launcher really produces the release.
full_install >/dev/null
diff -r -x ".tarn-*" "$full" "$v2" >/dev/null || { echo "full install differs from the release" >&2; exit 1; }
if [ "$full_only" != 1 ]; then
  full_install -progress-file "$progress" >/dev/null
  grep -q '"status":"complete"' "$progress" || { echo "progress file not complete" >&2; exit 1; }
  update >/dev/null
  diff -r -x ".tarn-*" "$upd" "$v2" >/dev/null || { echo "update differs from the release" >&2; exit 1; }
  no_update >/dev/null
  back_to_v1
  ref changed >/dev/null
fi
ref all >/dev/null
clear_full

wait_for_quiet
loads=()
f=(); fp=(); u=(); n=(); f_rss=(); fp_rss=(); u_rss=(); un=()
ra_curl=(); ra_zstd=(); ra_ssl=(); ra=(); rc_curl=(); rc_zstd=(); rc_ssl=(); rc=()
for _ in $(seq "$runs"); do
  loads+=("$(load1)")
  read -r a b c <<<"$(ref all)"
  ra_curl+=("$a"); ra_zstd+=("$b"); ra_ssl+=("$c"); ra+=("$(sum3 "$a" "$b" "$c")")
  f+=("$(full_install)"); f_rss+=("$(kib)")
  clear_full
  [ "$full_only" = 1 ] && continue
  fp+=("$(full_install -progress-file "$progress")"); fp_rss+=("$(kib)")
  clear_full
  loads+=("$(load1)")
  u+=("$(update)"); u_rss+=("$(kib)")
  n+=("$(no_update)")
  back_to_v1
  read -r a b c <<<"$(ref changed)"
  rc_curl+=("$a"); rc_zstd+=("$b"); rc_ssl+=("$c"); rc+=("$(sum3 "$a" "$b" "$c")")
  un+=("$(awk -v a="${n[-1]}" -v b="${rc[-1]}" 'BEGIN {print a + b}')")
done
loads+=("$(load1)")

mb() { awk -v b="$1" 'BEGIN {printf "%.1f MB", b / 1e6}'; }
mib_stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "max %.0f MiB (min %.0f)", a[NR] / 1024, a[1] / 1024}'; }
max_of() { printf '%s\n' "$@" | sort -n | tail -1; }
mem_check() {  # decompressed bytes, peak KiB list
  local limit peak
  limit=$(awk -v b="$1" 'BEGIN {printf "%.0f", b / 1024 + 65536}')
  shift
  peak=$(max_of "$@")
  printf '%s; limit %.0f MiB; ratio %s (target <= 1.0)' "$(mib_stats "$@")" \
    "$(awk -v l="$limit" 'BEGIN {print l / 1024}')" "$(ratio "$peak" "$limit")"
}

printf 'install bench: %d files, %s (blobs %s)' "$nfiles" "$(mb "$bytes_all")" "$(mb "$blob_bytes_all")"
[ "$full_only" = 1 ] || printf '; update: %d files, %s (blobs %s)' "$nchanged" \
  "$(mb "$bytes_changed")" "$(mb "$blob_bytes_changed")"
printf '\n%d cores, %d rounds, one-minute load %s during the runs\n' "$cores" "$runs" "$(load_range "${loads[@]}")"
echo "full install from empty:"
printf '  launcher:                     %s\n' "$(stats "${f[@]}")"
[ "$full_only" = 1 ] || printf '  launcher, progress file:      %s\n' "$(stats "${fp[@]}")"
printf '  T_ref curl x 8:               %s\n' "$(stats "${ra_curl[@]}")"
printf '  T_ref zstd -d x %d + sync -f:  %s\n' "$cores" "$(stats "${ra_zstd[@]}")"
printf '  T_ref openssl dgst x %d:       %s\n' "$cores" "$(stats "${ra_ssl[@]}")"
printf '  T_ref (sum):                  %s\n' "$(stats "${ra[@]}")"
printf '  ratio launcher / T_ref:       %s (target <= 1.0)\n' "$(paired_ratio "${f[@]}" -- "${ra[@]}")"
[ "$full_only" = 1 ] ||
  printf '  ratio progress / no progress: %s (target <= 1.1)\n' "$(paired_ratio "${fp[@]}" -- "${f[@]}")"
printf '  peak RSS:                     %s\n' "$(mem_check "$bytes_all" "${f_rss[@]}")"
[ "$full_only" = 1 ] ||
  printf '  peak RSS, progress file:      %s\n' "$(mem_check "$bytes_all" "${fp_rss[@]}")"
if [ "$full_only" != 1 ]; then
  echo "update of every ${every}th file:"
  printf '  launcher:                     %s\n' "$(stats "${u[@]}")"
  printf '  no-update run:                %s\n' "$(stats "${n[@]}")"
  printf '  T_ref curl x 8:               %s\n' "$(stats "${rc_curl[@]}")"
  printf '  T_ref zstd -d x %d + sync -f:  %s\n' "$cores" "$(stats "${rc_zstd[@]}")"
  printf '  T_ref openssl dgst x %d:       %s\n' "$cores" "$(stats "${rc_ssl[@]}")"
  printf '  T_ref (sum):                  %s\n' "$(stats "${rc[@]}")"
  printf '  ratio launcher / (no-update + T_ref): %s (target <= 1.0)\n' "$(paired_ratio "${u[@]}" -- "${un[@]}")"
  printf '  peak RSS:                     %s\n' "$(mem_check "$bytes_changed" "${u_rss[@]}")"
fi
printf 'reproduce: %sbench/install.sh %s %s %s\n' "$([ "$full_only" = 1 ] && echo 'FULL_ONLY=1 ')" \
  "$total_mb" "$files" "$runs"
