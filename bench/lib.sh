# Shared by the bench scripts (sourced, not run). Expects to be sourced from the repository
# root; sets root, build, work and cores.
root=$(pwd)
work=${BENCH_DIR:-/tmp/tarn-bench}
build=${BUILD_DIR:-$root/build/dev}
cores=$(nproc)
mkdir -p "$work"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.6f\n", b - a}'; }

# Runs "$@" and prints its wall time in seconds.
timed() {
  local t0
  t0=$(now)
  "$@"
  since "$t0"
}

stats() {
  printf '%s\n' "$@" | sort -n |
    awk '{a[NR]=$1} END {printf "median %.3f s (min %.3f, max %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# "min-max" of the load samples given.
load_range() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%s-%s", a[1], a[NR]}'; }
# Ratios of runs made side by side: the median of a[i] / b[i] over the rounds, which other
# work on the machine skews less than a ratio of medians taken minutes apart. Arguments: the
# a values, "--", the b values.
paired_ratio() {
  local -a a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  local i r=()
  for i in "${!a[@]}"; do r+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {print x / y}')"); done
  printf '%.2f' "$(median "${r[@]}")"
}

# Other work on a small shared machine skews every figure: waits up to LOAD_WAIT seconds
# (default 300) for the one-minute load to fall to LOAD_MAX (default 0.5 per core), then
# measures anyway and says so.
wait_for_quiet() {
  local max=${LOAD_MAX:-$(awk -v c="$cores" 'BEGIN {print c / 2}')}
  local deadline=$((SECONDS + ${LOAD_WAIT:-300}))
  while awk -v l="$(load1)" -v m="$max" 'BEGIN {exit !(l > m)}'; do
    if ((SECONDS >= deadline)); then
      echo "warning: load $(load1) still above $max; measuring anyway" >&2
      return 0
    fi
    echo "load $(load1) above $max; waiting" >&2
    sleep 15
  done
}

# Starts nginx over RELEASE; sets SERVER_URL and SSL_CERT_FILE and stops it on exit.
serve() {
  trap 'scripts/serve_release.sh stop "$work/nginx" >/dev/null 2>&1 || true' EXIT
  eval "$(scripts/serve_release.sh start "$1" "$work/nginx")"
  export SSL_CERT_FILE="$CA_FILE"
}

# Splits "size<TAB>path" lines from standard input into N lists PREFIX.0 .. PREFIX.N-1 of
# nearly equal total size (largest first, each to the lightest list), so that no reference
# process is left with more than its share.
split_by_size() {
  local n=$1 prefix=$2 i
  for ((i = 0; i < n; i++)); do : >"$prefix.$i"; done
  sort -t$'\t' -k1,1nr | awk -F'\t' -v n="$n" -v p="$prefix" '{
    best = 0
    for (i = 1; i < n; i++) if (load[i] < load[best]) best = i
    load[best] += $1
    print $2 > (p "." best)
  }'
}

# "size<TAB>path" for every path in LIST (relative to DIR).
with_sizes() { (cd "$1" && xargs -r -d '\n' stat -c $'%s\t%n' <"$2"); }

# Runs CMD (a shell command that reads paths on standard input) once per list PREFIX.*, all
# at the same time, in DIR; returns when all have ended.
run_parallel() {
  local dir=$1 prefix=$2 cmd=$3 f pids=()
  for f in "$prefix".*; do
    (cd "$dir" && sh -c "$cmd" <"$f") &
    pids+=($!)
  done
  for f in "${pids[@]}"; do wait "$f"; done
}

# The machine's limits, given lists of paths prepared by prepare_ref NAME DIR LIST BLOBS:
# the blobs (relative to the release directory) fetched from the server by eight `curl`
# processes, the same blobs decompressed by `zstd -d` into files (under $work/zstd-out, emptied
# first) in one process per core and then flushed to the device at once (`sync -f`, one
# syncfs, as the launcher flushes what it installs), and the files (relative to DIR) hashed
# by `openssl dgst` in one process per core. Each stage does what the launcher must do with
# the data: the fetched blobs stay out of the file system, the decompressed files land in it
# and on the device.
prepare_ref() {
  local name=$1 dir=$2 list=$3 blobs=$4 i
  with_sizes "$dir" "$list" | split_by_size "$cores" "$work/ref-$name-files"
  with_sizes "$release" "$blobs" | split_by_size "$cores" "$work/ref-$name-zstd"
  with_sizes "$release" "$blobs" | split_by_size 8 "$work/ref-$name-curl"
  for ((i = 0; i < 8; i++)); do
    sed "s|^|url = $SERVER_URL/|; a output = /dev/null" "$work/ref-$name-curl.$i" \
      >"$work/ref-$name-curl.$i.cfg"
    rm "$work/ref-$name-curl.$i"
  done
}
ref_openssl() { run_parallel "$2" "$work/ref-$1-files" 'xargs -r -d "\n" openssl dgst -sha256 >/dev/null'; }
ref_zstd() {
  ZSTD_OUT="$work/zstd-out" run_parallel "$release" "$work/ref-$1-zstd" \
    'xargs -r -d "\n" zstd -dqf --output-dir-flat "$ZSTD_OUT"'
  sync -f "$work/zstd-out"
}
ref_zstd_clean() { rm -rf "$work/zstd-out" && mkdir -p "$work/zstd-out" && sync; }
ref_curl() {
  local f pids=()
  for f in "$work/ref-$1-curl".*.cfg; do
    [ -s "$f" ] || continue
    curl -sSf --cacert "$CA_FILE" -K "$f" &
    pids+=($!)
  done
  for f in "${pids[@]}"; do wait "$f"; done
}
