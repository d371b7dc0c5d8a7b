#!/usr/bin/env bash
# End-to-end suite: tarn-publish makes the releases, nginx serves them over HTTPS on
# 127.0.0.1 with a throwaway CA (scripts/serve_release.sh), and the built launcher runs
# against them the way users run it:
# - fresh install, no-op run, update with replaced, added and obsolete files, gzip releases,
#   channel and platform selection from one latest.json carrying several entries;
# - the start-up window: a crash restores the old release exactly, a clean exit and an app
#   still running after the real 15 s window confirm;
# - kill matrices: the launcher is killed (SIGKILL, by a preloaded library) at every file
#   operation of an update (with the backup in the install directory, and in the temporary
#   directory's fallback), of a crash rollback in the monitor window and of a start-up
#   rollback; a start at once with the server down (the recovery alone) must leave exactly
#   the old or the new release, and a start later with the server up exactly the release
#   wanted; nothing outside the install directory changed, and no backup that a record
#   still needs gone;
# - hostile update records, and the server going away in the middle of a download;
# - a staged rollout to half of 20 installs, its promotion, and the fleet pointed back;
# - two launchers started together on one install directory: the second waits for the
#   first, and the tree ends exactly as one run alone leaves it;
# - signed releases: minisign checks what tarn-publish signs, the launcher follows serials and
#   re-signing, refuses a replayed index, a changed byte and a key it does not trust;
# - quarantine: a release whose app crashed, or whose update was rolled back at start twice,
#   is not downloaded again (the server's access log), until a different one is published.
#
#   tests/e2e/run.sh --launcher BIN --publish BIN --shim LIB --state-tool BIN --work DIR
#                    [--only GROUPS] [--skip GROUPS]
#   GROUPS: comma-separated, of basic,running,km-install,km-fallback,km-crash,km-startup,
#   hostile,two,server-gone,signed,quarantine,rollout (--only: just those; --skip: all but those)
#
# One line per check, a table per kill matrix; all of it also in WORK/report.txt. Exit
# status 0 when every check passed. The servers and apps it starts are stopped on every way
# out; a leftover server of an earlier, killed run in the same WORK is stopped at the start.
set -uo pipefail
umask 022
# Byte order for every sort and comparison, as the state tool sorts.
export LC_ALL=C

usage() {
  sed -n '/^#   tests/,/^#   hostile,two/p' "$0" | sed 's/^# //' >&2
  exit 2
}

LAUNCHER="" PUBLISH="" SHIM="" STATE_TOOL="" WORK="" ONLY="" SKIP=""
while [ $# -gt 0 ]; do
  case $1 in
    --launcher) LAUNCHER=${2:-} ;;
    --publish) PUBLISH=${2:-} ;;
    --shim) SHIM=${2:-} ;;
    --state-tool) STATE_TOOL=${2:-} ;;
    --work) WORK=${2:-} ;;
    --only) ONLY=${2:-} ;;
    --skip) SKIP=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done
for v in LAUNCHER PUBLISH SHIM STATE_TOOL WORK; do [ -n "${!v}" ] || usage; done

REPO=$(cd "$(dirname "$0")/../.." && pwd -P)
SERVE="$REPO/scripts/serve_release.sh"
unset TARN_UPDATE_SERVER TARN_CHANNEL TARN_LAUNCHER_LOG TARN_PROGRESS_FILE TARN_NO_HTTPS \
  TARN_RETRY_UPDATE LD_PRELOAD

# ---- bookkeeping ----

FAILS=0
CHECKS=0
PIDS_TO_KILL=()
SERVERS=()
mkdir -p "$WORK"
W=$(cd "$WORK" && pwd -P)
REPORT="$W/report.txt"

# app_pid LOG: the process id of the app a launcher's log says it started.
app_pid() { sed -n 's/.*\[DEBUG\] launched app: exe=[^ ]* pid=\([0-9]*\).*/\1/p' "$1" 2>/dev/null | tail -1; }

cleanup() {
  local pid dir
  # The app started by the 15 s test, whose id only its launcher's log tells.
  pid=$(app_pid "$W/t/running/launcher.log")
  [ -z "$pid" ] || PIDS_TO_KILL+=("$pid")
  for pid in "${PIDS_TO_KILL[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for dir in "${SERVERS[@]}"; do "$SERVE" stop "$dir" >/dev/null 2>&1; done
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# A killed earlier run may have left its servers behind.
for dir in "$W"/srv*; do [ -d "$dir" ] && "$SERVE" stop "$dir" >/dev/null 2>&1; done
find "$W" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
: >"$REPORT"

say() {
  printf '%s\n' "$*"
  printf '%s\n' "$*" >>"$REPORT"
}
ok() {
  CHECKS=$((CHECKS + 1))
  say "  ok    $*"
}
bad() {
  CHECKS=$((CHECKS + 1))
  FAILS=$((FAILS + 1))
  say "  FAIL  $*"
}
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
die() {
  say "  FAIL  $*"
  FAILS=$((FAILS + 1))
  exit 1
}
selected() {
  [[ ",$SKIP," != *",$1,"* ]] && { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }
}
contains() { grep -qF -- "$2" "$1"; }

# ---- trees and snapshots ----

# tree_lines DIR: every file and link below DIR (launcher.log aside), one a line: path,
# type, mode, and the content's digest or the link's target.
# (One process for the walk and the digests: the kill matrices take thousands of these.)
tree_lines() {
  [ -d "$1" ] || return 0
  "$STATE_TOOL" tree "$1"
}

# app_view DIR: tree_lines without the launcher's own entries (the record, the accepted
# serials, the install id, backups, the quarantine and the temporary files of writes in
# progress).
app_view() {
  tree_lines "$1" | grep -v -E '^\./\.tarn-(backup-|update-state|trust|install-id|quarantine|launcher\.lock )|/\.tarn-new-'
}

# strays DIR: temporary files of interrupted writes.
strays() {
  tree_lines "$1" | grep -c -E '/\.tarn-new-|^\./\.tarn-(update-state|install-id|quarantine)-.*\.tmp ' || true
}

backup_dirs() { find "$1" -mindepth 1 -maxdepth 1 -name '.tarn-backup-*' | wc -l; }

same_as() { diff -q <(app_view "$1") "$2" >/dev/null; }

# exactly DIR EXPECTED: the app files match and nothing of the launcher's is left over
# (no record, no backup, no temporary file).
exactly() {
  diff -q <(app_view "$1") "$2" >/dev/null && [ "$(strays "$1")" -eq 0 ] &&
    [ ! -e "$1/.tarn-update-state.json" ] && [ "$(backup_dirs "$1")" -eq 0 ]
}

explain() {
  diff <(app_view "$1") "$2" | head -12 | sed 's/^/        /' | tee -a "$REPORT"
  ls -a "$1" | tr '\n' ' ' | sed 's/^/        /' | tee -a "$REPORT"
  echo | tee -a "$REPORT"
}

# classify DIR OLD NEW: which release the app files are (strays of writes aside).
classify() {
  local view
  view=$(app_view "$1"; echo .)
  if diff -q <(printf '%s' "${view%.}") "$2" >/dev/null; then
    echo old
  elif diff -q <(printf '%s' "${view%.}") "$3" >/dev/null; then
    echo new
  else
    echo mixed
  fi
}

# record DIR: "none", "pending N", "intent N" (the write-ahead record of an install not
# finished), or the entries a record needs that are gone (status 1).
record() { "$STATE_TOOL" check "$1"; }

# age_backups DIR: the backup directories in DIR, and the temporary files of writes of the
# launcher's own files, ten minutes old, old enough for the start-up sweep.
age_backups() {
  local f old=()
  for f in "$1"/.tarn-backup-* "$1"/.tarn-*.tmp; do [ ! -e "$f" ] || old+=("$f"); done
  [ "${#old[@]}" -eq 0 ] || touch -h -d "@$((EPOCHSECONDS - 600))" "${old[@]}"
}

# age_all DIR SECONDS: the record as if written SECONDS ago, and the backups ten minutes old.
age_all() {
  [ ! -e "$1/.tarn-update-state.json" ] || "$STATE_TOOL" age "$1" "$2"
  age_backups "$1"
}

# outside: everything beside the install directory under test, and the temporary directory
# the launcher is given. In fallback mode the launcher's own new backup directories in the
# temporary directory's "tarn-backup" are expected and left out.
outside() {
  local line out=""
  while IFS= read -r line; do
    [ "${line%% *}" != "$W/k" ] || continue
    if [ "${1:-}" = fallback ]; then
      [ "${line%% *}" != "$W/tmp/tarn-backup" ] || continue
      [[ ! "$line" =~ /tmp/tarn-backup/\.tarn-backup-[0-9]{10} ]] || continue
    fi
    out+=$line$'\n'
  done < <("$STATE_TOOL" snap -skip "$W/k/app" "$W/k" "$W/tmp")
  printf '%s' "$out"
}

# ---- running the programs ----

RC=0
# launch NAME DIR [ENV=VALUE...] -- ARGS...: one launcher run against the main server;
# its output goes to runs/NAME.txt and its exit status to RC.
launch() {
  local name=$1 dir=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  # (The braces keep the shell's "Killed" notice of a killed run out of the output.)
  {
    env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "${envs[@]}" \
      "$LAUNCHER" -server "$URL" -install "$dir" "$@" >"$W/runs/$name.txt" 2>&1 </dev/null
  } 2>/dev/null
  RC=$?
  return "$RC"
}

# shim_env DIR N TRACE [DENY]: the environment that kills a run on DIR at operation N.
shim_env() {
  SHIM_ENV=(LD_PRELOAD="$SHIM" KILLSHIM_WATCH="$1:$W/tmp/tarn-backup"
    KILLSHIM_SKIP="$1/launcher.log:$1/.tarn-launcher.lock" KILLSHIM_AT="$2" KILLSHIM_TRACE="$3"
    KILLSHIM_DENY_MKDIR="${4:-}")
}

publish() {
  local tree=$1 out=$2
  shift 2
  "$PUBLISH" -tree "$W/trees/$tree" -out "$W/$out" "$@" >>"$W/runs/publish.txt" 2>&1 ||
    die "publishing $tree into $out (see $W/runs/publish.txt)"
  tail -5 "$W/runs/publish.txt" | sed -n 's/^manifest: //p' | tail -1
}

start_server() {
  local release=$1 dir=$2
  shift 2
  SERVERS+=("$dir")
  env "$@" "$SERVE" start "$W/$release" "$dir" >"$W/runs/serve-$(basename "$dir").txt" 2>&1 ||
    die "nginx did not start: $(cat "$W/runs/serve-$(basename "$dir").txt")"
  # shellcheck disable=SC1090,SC1091
  source "$dir/server.env"
}

# ---- the sample app ----

# make_tree NAME VERSION EXIT: the build tree, laid out like the install directory.
make_tree() {
  local t="$W/trees/$1" version=$2 code=$3
  mkdir -p "$t/build/shell/lib" "$t/frontend/dist" "$t/tools"
  printf '#!/bin/sh\necho "app %s"\nexit %s\n' "$version" "$code" >"$t/build/shell/app"
  chmod 755 "$t/build/shell/app"
  echo "core $version" >"$t/build/shell/lib/core.so"
  echo '{"theme": "dark"}' >"$t/build/shell/settings.json"
  echo "<html>index</html>" >"$t/frontend/dist/index.html"
}

setup_trees() {
  make_tree v1 1.0.0 0
  echo "read me" >"$W/trees/v1/tools/readme.txt"
  # 2.0.0: app and library replaced, settings and index unchanged, a script and a file in a
  # new directory added, tools/readme.txt gone.
  make_tree v2 2.0.0 0
  mkdir -p "$W/trees/v2/frontend/dist/js"
  echo "console.log(2)" >"$W/trees/v2/frontend/dist/js/app.js"
  printf '#!/bin/sh\necho convert\n' >"$W/trees/v2/tools/convert.sh"
  chmod 755 "$W/trees/v2/tools/convert.sh"
  # The same update with an app that fails at start, and one that keeps running.
  cp -a "$W/trees/v2" "$W/trees/v2crash"
  printf '#!/bin/sh\necho "app 2.0.0 cannot start" >&2\nexit 1\n' >"$W/trees/v2crash/build/shell/app"
  cp -a "$W/trees/v2" "$W/trees/v2sleep"
  printf '#!/bin/sh\nexec sleep 900\n' >"$W/trees/v2sleep/build/shell/app"
  # Other channels and platforms of the same index.
  make_tree beta 2.1.0-beta 0
  echo "beta only" >"$W/trees/beta/tools/beta.txt"
  make_tree decoy-win 9.9.9 0
  echo "windows build" >"$W/trees/decoy-win/build/shell/lib/core.so"
  make_tree decoy-arm 8.8.8 0
  echo "arm build" >"$W/trees/decoy-arm/build/shell/lib/core.so"
  # A large, incompressible file for the download the server walks away from.
  cp -a "$W/trees/v2" "$W/trees/big"
  head -c $((1536 * 1024)) /dev/urandom >"$W/trees/big/tools/big.bin"
}

# Things that must never change: a directory beside the install directory (reached from the
# install through a link) and someone else's files in the temporary directory.
setup_outside() {
  mkdir -p "$W/k/app-outside/cache" "$W/tmp/tarn-backup/.tarn-backup-1" "$W/tmp/other"
  echo "user data" >"$W/k/app-outside/cache/data.bin"
  echo "sentinel" >"$W/k/app-outside/sentinel.txt"
  echo "not ours" >"$W/tmp/tarn-backup/.tarn-backup-1/0.bak"
  # (another install's backup, as it says: the sweep leaves it to that install)
  printf '%s' "$W/another-app" >"$W/tmp/tarn-backup/.tarn-backup-1/.tarn-install-dir"
  echo "unrelated" >"$W/tmp/other/file.txt"
}

fresh_app() {
  rm -rf "$W/k/app"
  cp -a "$W/tpl/$1" "$W/k/app"
}

# ======================================================================================
say "== setup: trees, releases, nginx"
mkdir -p "$W/trees" "$W/runs" "$W/tpl" "$W/k" "$W/t" "$W/traces"
command -v nginx >/dev/null || die "nginx is not installed (scripts/deps.sh installs it)"
setup_trees
setup_outside
M_V1=$(publish v1 rel -version 1.0.0)
start_server rel "$W/srv"
URL=$SERVER_URL CA=$CA_FILE MAIN_URL=$SERVER_URL MAIN_CA=$CA_FILE
say "  main release server $URL"
# "The server is down": an address on which nothing listens.
for port in $(seq 47000 47100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { DOWN_URL="https://127.0.0.1:$port"; break; }
done
[ -n "${DOWN_URL:-}" ] || die "no free port for a server that is down"

# ---- fresh install and no-op run ----
say "== fresh install of 1.0.0, then a run that finds nothing to do"
D="$W/t/fresh"
mkdir -p "$D"
launch fresh "$D" -- -exe build/shell/app -progress-file "$W/t/fresh-progress.json"
check "fresh install: exit 0" [ "$RC" -eq 0 ]
check "fresh install: the install directory holds exactly 1.0.0" exactly "$D" <(tree_lines "$W/trees/v1")
check "fresh install: progress file says complete" contains "$W/t/fresh-progress.json" '"status":"complete"'
check "fresh install: the app ran and the update was confirmed" \
  contains "$W/runs/fresh.txt" "app exited cleanly during monitor window"
before=$(find "$D" -printf '%p %y %m %s %T@\n' | grep -v launcher.log | sort)
launch noop "$D" -- -exe build/shell/app
after=$(find "$D" -printf '%p %y %m %s %T@\n' | grep -v launcher.log | sort)
check "no-op run: exit 0" [ "$RC" -eq 0 ]
check "no-op run: plan is empty" contains "$W/runs/noop.txt" "update: 0 file(s) to download, 0 to delete, 5 unchanged"
check "no-op run: nothing applied, the app awaited" \
  contains "$W/runs/noop.txt" "no update applied, waiting for app to exit normally"
check "no-op run: not one entry of the install directory touched" [ "$before" = "$after" ]

# The template every later test starts from: 1.0.0 as installed, plus what a user adds: a
# link to data outside the install directory, and a dot directory the launcher keeps.
cp -a "$D" "$W/tpl/v1"
rm -f "$W/tpl/v1/launcher.log"
ln -s "$W/k/app-outside/cache" "$W/tpl/v1/build/shell/cache"
mkdir -p "$W/tpl/v1/build/shell/.cache"
echo "kept" >"$W/tpl/v1/build/shell/.cache/keep.bin"
EXP_OLD="$W/tpl/expected-old.txt"
app_view "$W/tpl/v1" >"$EXP_OLD"
USER_KEPT=$(grep '/\.cache/' "$EXP_OLD")
expected_new() { { tree_lines "$W/trees/$1"; echo "$USER_KEPT"; } | sort; }
EXP_NEW="$W/tpl/expected-new.txt"
expected_new v2 >"$EXP_NEW"
EXP_CRASH="$W/tpl/expected-crash.txt"
expected_new v2crash >"$EXP_CRASH"
# baseline_outside: what outside_same compares with from now on.
baseline_outside() {
  OUTSIDE_BASE=$(outside)
  OUTSIDE_BASE_FALLBACK=$(outside fallback)
}
baseline_outside
# outside_same [fallback]: nothing outside the install directory changed.
outside_same() {
  if [ "${1:-}" = fallback ]; then
    [ "$(outside fallback)" = "$OUTSIDE_BASE_FALLBACK" ]
  else
    [ "$(outside)" = "$OUTSIDE_BASE" ]
  fi
}

# ---- one index, several channels and platforms ----
say "== publishing 2.0.0 and other channels and platforms into the same latest.json"
M_V2=$(publish v2 rel -version 2.0.0)
M_CRASH=$(publish v2crash rel -version 2.0.0 -channel crash)
M_SLEEP=$(publish v2sleep rel -version 2.0.0 -channel sleepy)
M_BETA=$(publish beta rel -version 2.1.0-beta -channel beta)
M_ARM=$(publish decoy-arm rel -version 8.8.8 -channel beta -platform linux-arm64)
M_GZ1=$(publish v1 rel -version 1.0.0 -channel gz -compression gzip)
# Last, so that the default "manifest_url" names another platform's manifest.
M_WIN=$(publish decoy-win rel -version 9.9.9 -platform windows-x64)
: "$M_SLEEP" "$M_CRASH"

# ---- an app still running after the real 15 s window (in the background meanwhile) ----
RUNNING_PID=""
if selected running; then
  cp -a "$W/tpl/v1" "$W/t/running"
  RUNNING_START=$(date +%s%N)
  env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$URL" -install "$W/t/running" \
    -channel sleepy -exe build/shell/app >"$W/runs/running.txt" 2>&1 </dev/null &
  RUNNING_PID=$!
  PIDS_TO_KILL+=("$RUNNING_PID")
fi

if selected basic; then
  say "== update 1.0.0 -> 2.0.0: replaced, added and obsolete files"
  D="$W/t/update"
  cp -a "$W/tpl/v1" "$D"
  launch update "$D" -- -check-only -progress-file "$W/t/update-progress.json"
  check "update: exit 0" [ "$RC" -eq 0 ]
  check "update: plan of 4 downloads (2 replaced, 2 added), 2 obsolete, 2 unchanged" \
    contains "$W/runs/update.txt" "update: 4 file(s) to download, 2 to delete, 2 unchanged"
  check "update: exactly 2.0.0 (user's dot directory kept), no record, no backup left" \
    exactly "$D" "$EXP_NEW"
  [ "$RC" -ne 0 ] || exactly "$D" "$EXP_NEW" || explain "$D" "$EXP_NEW"
  check "update: progress file says complete" contains "$W/t/update-progress.json" '"status":"complete"'
  check "update: the link to outside data went into the backup, its target untouched" outside_same

  say "== the start-up window"
  D="$W/t/crash"
  cp -a "$W/tpl/v1" "$D"
  launch crash "$D" -- -channel crash -exe build/shell/app
  check "crash in the window: exit 0" [ "$RC" -eq 0 ]
  check "crash in the window: crash detected" contains "$D/launcher.log" \
    "app crashed during startup monitor: exit status 1 — rolling back update"
  check "crash in the window: all 4 backed-up entries restored" \
    contains "$D/launcher.log" "rollback: restored 4/4 files from .tarn-backup-"
  check "crash in the window: exactly 1.0.0 again (link, user files), no record, no backup" \
    exactly "$D" "$EXP_OLD"
  exactly "$D" "$EXP_OLD" || explain "$D" "$EXP_OLD"
  check "crash in the window: nothing outside changed" outside_same

  D="$W/t/clean-exit"
  cp -a "$W/tpl/v1" "$D"
  launch clean-exit "$D" -- -exe build/shell/app
  check "clean exit in the window: exit 0" [ "$RC" -eq 0 ]
  check "clean exit in the window: confirmed" \
    contains "$D/launcher.log" "app exited cleanly during monitor window"
  check "clean exit in the window: exactly 2.0.0, no record, no backup" exactly "$D" "$EXP_NEW"

  say "== gzip releases: fresh install and update"
  D="$W/t/gzip"
  launch gzip-install "$D" -- -channel gz -check-only
  check "gzip install: exit 0, exactly 1.0.0" exactly "$D" <(tree_lines "$W/trees/v1")
  check "gzip install: the gzip manifest was used" contains "$W/runs/gzip-install.txt" "manifest URL: $M_GZ1"
  M_GZ2=$(publish v2 rel -version 2.0.0 -channel gz -compression gzip)
  launch gzip-update "$D" -- -channel gz -check-only
  check "gzip update: exit 0, exactly 2.0.0" exactly "$D" <(tree_lines "$W/trees/v2")
  check "gzip update: the gzip manifest was used" contains "$W/runs/gzip-update.txt" "manifest URL: $M_GZ2"
  check "gzip manifests say so" contains "$W/rel$M_GZ2" '"compression": "gzip"'
  check "gzip blobs were served" grep -qE 'GET /blobs/[0-9a-f]{64}\.gz HTTP/[0-9.]+" 200' "$W/srv/access.log"
  check "zstd blobs were served" grep -qE 'GET /blobs/[0-9a-f]{64}\.zst HTTP/[0-9.]+" 200' "$W/srv/access.log"

  say "== channel and platform selection from one latest.json"
  check "latest.json: manifest_url names the windows-x64 release (published last)" \
    grep -q "\"manifest_url\": \"$M_WIN\"" "$W/rel/latest.json"
  check "latest.json: beta carries linux-x64 and linux-arm64" \
    bash -c "grep -q '\"linux-arm64\": \"$M_ARM\"' '$W/rel/latest.json' && grep -q '\"linux-x64\": \"$M_BETA\"' '$W/rel/latest.json'"
  launch chan-beta "$W/t/beta" -- -channel beta -check-only
  check "channel beta: exactly the beta release for this platform" \
    exactly "$W/t/beta" <(tree_lines "$W/trees/beta")
  launch chan-stable "$W/t/stable" -- -check-only
  check "default channel: this platform's stable release, not manifest_url's windows one" \
    exactly "$W/t/stable" <(tree_lines "$W/trees/v2")
  check "default channel: manifest URL" contains "$W/runs/chan-stable.txt" "manifest URL: $M_V2"
  launch chan-env "$W/t/chan-env" TARN_CHANNEL=beta -- -dry-run
  check "TARN_CHANNEL=beta selects beta" contains "$W/runs/chan-env.txt" "manifest URL: $M_BETA"
  launch chan-unknown "$W/t/chan-unknown" -- -channel nosuch -dry-run
  check "an unknown channel falls back to this platform's stable release" \
    contains "$W/runs/chan-unknown.txt" "manifest URL: $M_V2"
  check "no run fetched another platform's manifest" \
    bash -c "! grep -qE 'GET ($M_WIN|$M_ARM) ' '$W/srv/access.log'"
fi

# ======================================================================================
# Kill matrices.

# label_ops TRACE WRITES: "N op phase target" for each counted operation of a trace; WRITES
# is the number of record writes before it (2 when the run starts with an update's record:
# the install writes its write-ahead record, then the final one).
label_ops() {
  awk -v writes="$2" -v app="$W/k/app/" -v tmp="$W/tmp/" '
    function short(p) {
      if (index(p, app) == 1) return substr(p, length(app) + 1)
      if (index(p, tmp) == 1) return "$TMP/" substr(p, length(tmp) + 1)
      return p
    }
    $0 == "killed" { next }
    {
      ph = ""
      if ($3 ~ /\/\.tarn-quarantine(-[^\/]*\.tmp|\.json)$/) {
        ph = "quarantine"
      } else if ($3 ~ /\/\.tarn-update-state-[^\/]*\.tmp$/) {
        if ($2 == "open") writes++
        ph = writes == 1 ? "intent" : (writes == 2 ? "record" : "mark")
      } else if ($2 ~ /^unlink/ && $3 ~ /\/\.tarn-update-state\.json$/) {
        cleared = 1
        ph = "clear"
      } else if (cleared) {
        ph = "cleanup"
      } else {
        ph = writes <= 1 ? "install" : (writes == 2 ? "applied" : "restore")
      }
      target = short($3)
      if ($4 == "->") target = target "->" short($5)
      print $1, $2, ph, target
    }' "$1"
}

ROW_FMT='%4s %-9s %-8s %-62s %-6s %-18s %s\n'
row() {
  local line
  # shellcheck disable=SC2059
  printf -v line "$ROW_FMT" "$@"
  printf '%s' "$line"
  printf '%s' "$line" >>"$REPORT"
}

# One look at $W/k/app per stage of a kill point (thousands of them): look takes the tree
# once, and the look_* helpers answer from it without further processes.
declare -A EXPECTED_TEXT=()
look() {
  local line
  LOOK="" LOOK_VIEW="" LOOK_RECORD="" LOOK_RECORD_OK=1
  while IFS= read -r line; do
    case $line in
      "record-status: "*) [ "${line#record-status: }" = 0 ] || LOOK_RECORD_OK=0 ;;
      "record: "*) LOOK_RECORD+=${LOOK_RECORD:+$'\n'}${line#record: } ;;
      *)
        LOOK+=${LOOK:+$'\n'}$line
        [[ "$line" =~ ^\./\.tarn-(backup-|update-state|trust|quarantine|launcher\.lock\ ) ||
          "$line" == *"/.tarn-new-"* ]] || LOOK_VIEW+=${LOOK_VIEW:+$'\n'}$line
        ;;
    esac
  done < <("$STATE_TOOL" look "$W/k/app")
}
# look_is FILE: the app files are exactly those FILE lists.
look_is() {
  [ -n "${EXPECTED_TEXT[$1]+set}" ] || EXPECTED_TEXT[$1]=$(<"$1")
  [ "$LOOK_VIEW" = "${EXPECTED_TEXT[$1]}" ]
}
# look_class NEW: old, new (as the file NEW lists it) or mixed.
look_class() {
  if look_is "$EXP_OLD"; then echo old; elif look_is "$1"; then echo new; else echo mixed; fi
}
# look_strays: temporary files of interrupted writes (staging files, record writes).
look_strays() {
  local line n=0
  while IFS= read -r line; do
    [[ "$line" == *"/.tarn-new-"* || "$line" == "./.tarn-update-state-"*".tmp "* ||
      "$line" == "./.tarn-quarantine-"*".tmp "* ]] && n=$((n + 1))
  done <<<"$LOOK"
  echo "$n"
}
look_staging() { [[ "$LOOK" == *"/.tarn-new-"* ]]; }
# look_leftovers: a record or a backup directory (even an empty one) in the install directory.
look_leftovers() {
  [ -e "$W/k/app/.tarn-update-state.json" ] || compgen -G "$W/k/app/.tarn-backup-*" >/dev/null
}

# after_kill: the tree and the record right after a kill, as "old|new|mixed" and a note;
# sets KILL_OK=0 when a record names a backup that is gone or stands over a mixed tree.
KILL_OK=1
after_kill() {
  local want_record_tree=$1 state tree s
  look
  tree=$(look_class "$2")
  if [ "$LOOK_RECORD_OK" -eq 1 ]; then state=$LOOK_RECORD; else state="BROKEN"; KILL_OK=0; fi
  [[ "$state" != pending* ]] || [ "$want_record_tree" = any ] || [ "$tree" = "$want_record_tree" ] || KILL_OK=0
  s=$(look_strays)
  [ "$s" -eq 0 ] || state="$state +$s tmp"
  AFTER_TREE=$tree
  [[ ! "$state" =~ ^pending\ ([0-9]+)(.*)$ ]] || state="record(${BASH_REMATCH[1]})${BASH_REMATCH[2]}"
  [[ ! "$state" =~ ^intent\ ([0-9]+)(.*)$ ]] || state="intent(${BASH_REMATCH[1]})${BASH_REMATCH[2]}"
  AFTER_STATE=${state/ (rollback started)/ started}
}

# age_fallback: this suite's fallback backups in the temporary directory ten minutes old
# (the one planted at the start as another install's is left as it is).
age_fallback() {
  local f old=()
  for f in "$W/tmp/tarn-backup"/.tarn-backup-??????????*; do [ ! -e "$f" ] || old+=("$f"); done
  [ "${#old[@]}" -eq 0 ] || touch -h -d "@$((EPOCHSECONDS - 600))" "${old[@]}"
}

# down_start NAME [DENY] -- ARGS...: a start on $W/k/app with the update server down (nothing
# listens at DOWN_URL): the recovery alone, then the launch attempt, which ends fetching
# latest.json (status 1). The pauses between its three attempts are skipped: they wait for a
# server that is not coming.
down_start() {
  local name=$1 deny=${2:-}
  shift 2
  [ "${1:-}" != "--" ] || shift
  shim_env "$W/k/app" 0 "" "$deny"
  URL=$DOWN_URL launch "$name" "$W/k/app" "${SHIM_ENV[@]}" KILLSHIM_NO_SLEEP=1 -- "$@"
}

# judge_down NAME: after a start with the server down, the app files must be exactly one
# release, with no staging file left and no record naming a backup that is gone. Sets
# DOWN_TREE (old, new, new+rec, ...) and adds to NOTES / KILL_OK.
judge_down() {
  look
  DOWN_TREE=$(look_class "$DOWN_NEW")
  if [ "$LOOK_RECORD_OK" -eq 1 ]; then
    [[ "$LOOK_RECORD" != pending* ]] || DOWN_TREE="$DOWN_TREE+rec"
  else
    KILL_OK=0
    NOTES+=" down: a record names what is gone;"
  fi
  [ "$RC" -eq 1 ] && contains "$W/runs/$1.txt" "[FATAL] launcher: fetch latest.json: " ||
    { KILL_OK=0; NOTES+=" down: status $RC;"; }
  [[ "$DOWN_TREE" == old || "$DOWN_TREE" == new || "$DOWN_TREE" == new+rec ]] ||
    { KILL_OK=0; NOTES+=" down: not exactly one release;"; }
  if look_staging; then
    KILL_OK=0
    NOTES+=" down: staging files left;"
  fi
}

# judge_up WANT NEW: after a start with the server up, exactly WANT (old, or new as the file
# NEW lists it): the app files, no record, no backup, no temporary file. Adds to NOTES / KILL_OK.
judge_up() {
  local s expected=$EXP_OLD
  [ "$1" = old ] || expected=$2
  look
  UP_TREE=$(look_class "$2")
  s=$(look_strays)
  [ "$s" -eq 0 ] || UP_TREE="$UP_TREE +$s tmp"
  [ "$RC" -eq 0 ] || { KILL_OK=0; NOTES+=" up: status $RC;"; }
  if ! look_is "$expected" || look_leftovers || [ "$s" -ne 0 ]; then
    KILL_OK=0
    NOTES+=" up: not exactly $1 ($(ls -A "$W/k/app" | tr '\n' ' '));"
  fi
}

# tally ARRAY KEY: one more KEY in the associative array ARRAY; summary ARRAY: "3 old, 2 new".
tally() {
  local -n t=$1
  t[$2]=$((${t[$2]:-0} + 1))
}
summary() {
  local -n t=$1
  local k out=""
  while IFS= read -r k; do
    [ -z "$k" ] || out+="${t[$k]} $k, "
  done < <(printf '%s\n' "${!t[@]}" | sort)
  printf '%s' "${out%, }"
}

# km_install [fallback]: an update from 1.0.0 to 2.0.0 killed at each file operation. Then,
# at once (the backups made to look stale, so the sweep must tell the one a record needs from
# orphans), a start with the server down, and a minute later one with the server up.
km_install() {
  local mode=${1:-} deny="" tag="km-install"
  if [ "$mode" = fallback ]; then
    deny="$W/k/app/.tarn-backup-"
    tag="km-fallback"
    say "== kill matrix: update 1.0.0 -> 2.0.0 with the backup in the temp fallback (install dir refuses it)"
  else
    say "== kill matrix: update 1.0.0 -> 2.0.0, killed at every file operation"
  fi
  local trace="$W/traces/$tag.txt" started=$SECONDS
  baseline_outside
  fresh_app v1
  shim_env "$W/k/app" 0 "$trace" "$deny"
  launch "$tag-0" "$W/k/app" "${SHIM_ENV[@]}" -- -check-only
  if [ "$RC" -ne 0 ] || ! exactly "$W/k/app" "$EXP_NEW"; then
    bad "$tag: the run without a kill ends exactly as 2.0.0"
    explain "$W/k/app" "$EXP_NEW"
    return
  fi
  if [ "$mode" = fallback ]; then
    check "$tag: the backup went to the temp fallback" contains "$W/runs/$tag-0.txt" \
      "install dir is read-only, using temp backup dir: $W/tmp/tarn-backup/.tarn-backup-"
  fi
  label_ops "$trace" 0 >"$W/traces/$tag-ops.txt"
  local total window=0 window_mixed=0 intents=0 failed=0 n op ph target
  total=$(wc -l <"$W/traces/$tag-ops.txt")
  local -A killed=() down=() up=()
  DOWN_NEW=$EXP_NEW
  say "  $total file operations; per kill point: the tree and record right after the kill, after"
  say "  a start at once with the server down, and after a start a minute later with it up;"
  say "  old=1.0.0 new=2.0.0; record(N): a record of N backed-up entries, all still there;"
  say "  intent(N): the write-ahead record of an install cut short (N planned backups, each in"
  say "  the backup or still in its place), rolled back by the next start before anything else"
  row N op phase target killed "server down" "server up"
  while read -r n op ph target; do
    KILL_OK=1
    NOTES=""
    fresh_app v1
    shim_env "$W/k/app" "$n" "" "$deny"
    launch "$tag-$n" "$W/k/app" "${SHIM_ENV[@]}" -- -check-only
    [ "$RC" -eq 137 ] || { KILL_OK=0; NOTES+=" not killed (status $RC);"; }
    after_kill any "$EXP_NEW"
    [ "$KILL_OK" -eq 1 ] || NOTES+=" record check failed;"
    local kill_tree=$AFTER_TREE kill_state=$AFTER_STATE
    if [[ "$kill_state" == none* && ("$ph" == install || "$ph" == intent) ]]; then
      window=$((window + 1))
      [ "$kill_tree" != mixed ] || window_mixed=$((window_mixed + 1))
    fi
    [[ "$kill_state" != intent* ]] || intents=$((intents + 1))

    age_backups "$W/k/app"
    [ "$mode" != fallback ] || age_fallback
    down_start "$tag-$n-down" "$deny" -- -check-only
    judge_down "$tag-$n-down"

    age_all "$W/k/app" 60
    [ "$mode" != fallback ] || age_fallback
    shim_env "$W/k/app" 0 "" "$deny"
    launch "$tag-$n-up" "$W/k/app" "${SHIM_ENV[@]}" -- -check-only
    judge_up new "$EXP_NEW"
    outside_same "$mode" || { KILL_OK=0; NOTES+=" OUTSIDE CHANGED;"; }

    tally killed "$kill_tree"
    tally down "$DOWN_TREE"
    tally up "$UP_TREE"
    row "$n" "$op" "$ph" "$target" "$kill_tree" "$kill_state/$DOWN_TREE" "$UP_TREE$NOTES"
    if [ "$KILL_OK" -ne 1 ]; then
      failed=$((failed + 1))
      cp -a "$W/k/app" "$W/t/$tag-$n-failed"
    fi
  done <"$W/traces/$tag-ops.txt"
  say "  right after the kill: $(summary killed)"
  say "  no record at the kill (before the write-ahead record is in place): $window of $total kill points,"
  say "  $window_mixed of them with a mixed tree; the write-ahead record at the kill: $intents kill points"
  say "  after a start at once with the server down: $(summary down)"
  say "  after a start a minute later with the server up: $(summary up)"
  if [ "$mode" = fallback ]; then
    local left
    left=$(find "$W/tmp/tarn-backup" -mindepth 1 -maxdepth 1 -name '.tarn-backup-??????????*' | wc -l)
    check "$tag: the orphaned backups in the temp fallback were swept by the later starts ($left left)" \
      [ "$left" -eq 0 ]
  fi
  say "  $((3 * total + 1)) launcher runs in $((SECONDS - started)) s"
  check "$tag: every kill point is exactly one release after the start with the server down and exactly 2.0.0 after the one with it up, nothing outside changed, no needed backup lost ($failed failed)" \
    [ "$failed" -eq 0 ]
}

# km_rollback crash|startup: a rollback killed at each of its file operations.
#   crash:   1.0.0 -> 2.0.0 whose app crashes in the window; the monitor's rollback is killed.
#   startup: 2.0.0 installed by a launcher killed before confirming; the next start's
#            rollback (record a minute old) is killed.
# Then a start at once with the server down, and a start a minute later with it up: the
# crashing release is installed and rolled back again (1.0.0); the unconfirmed one is
# installed again and confirmed (2.0.0).
km_rollback() {
  local kind=$1
  local tag="km-$kind" tpl start_args up_args writes exp_new want
  local trace="$W/traces/$tag.txt" started=$SECONDS
  if [ "$kind" = crash ]; then
    say "== kill matrix: crash rollback in the monitor window, killed at every file operation"
    tpl=v1
    start_args=(-channel crash -exe build/shell/app)
    up_args=("${start_args[@]}")
    exp_new=$EXP_CRASH
    want=old
    writes=0
  else
    say "== kill matrix: start-up rollback of an unconfirmed update, killed at every file operation"
    # The unconfirmed update: killed right as the confirmation begins.
    local clear_at
    clear_at=$(awk '$3 == "clear" { print $1; exit }' "$W/traces/km-install-ops.txt")
    fresh_app v1
    shim_env "$W/k/app" "$clear_at" ""
    launch "$tag-make" "$W/k/app" "${SHIM_ENV[@]}" -- -check-only
    if [ "$RC" -ne 137 ] || [ "$(classify "$W/k/app" "$EXP_OLD" "$EXP_NEW")" != new ] ||
      [[ "$(record "$W/k/app")" != pending* ]]; then
      bad "$tag: an unconfirmed 2.0.0 (killed at operation $clear_at) to start from"
      return
    fi
    "$STATE_TOOL" age "$W/k/app" 60
    rm -rf "$W/tpl/pending"
    cp -a "$W/k/app" "$W/tpl/pending"
    tpl=pending
    start_args=(-dry-run)
    up_args=(-check-only)
    exp_new=$EXP_NEW
    want=new
    writes=2
  fi
  baseline_outside
  fresh_app "$tpl"
  shim_env "$W/k/app" 0 "$trace"
  launch "$tag-0" "$W/k/app" "${SHIM_ENV[@]}" -- "${start_args[@]}"
  if [ "$RC" -ne 0 ] || ! exactly "$W/k/app" "$EXP_OLD"; then
    bad "$tag: the rollback without a kill ends exactly as 1.0.0"
    explain "$W/k/app" "$EXP_OLD"
    return
  fi
  label_ops "$trace" "$writes" |
    awk '$3 != "install" && $3 != "intent" && $3 != "record" && $3 != "applied"' \
    >"$W/traces/$tag-ops.txt"
  local total failed=0 n op ph target
  total=$(wc -l <"$W/traces/$tag-ops.txt")
  local -A killed=() down=() up=()
  DOWN_NEW=$exp_new
  say "  $total file operations in the rollback; per kill point: the tree and record right after"
  say "  the kill, after a start at once with the server down, and after a start a minute later"
  say "  with it up (wanted: $want)"
  row N op phase target killed "server down" "server up"
  while read -r n op ph target; do
    KILL_OK=1
    NOTES=""
    fresh_app "$tpl"
    shim_env "$W/k/app" "$n" ""
    launch "$tag-$n" "$W/k/app" "${SHIM_ENV[@]}" -- "${start_args[@]}"
    [ "$RC" -eq 137 ] || { KILL_OK=0; NOTES+=" not killed (status $RC);"; }
    after_kill any "$exp_new"
    [ "$KILL_OK" -eq 1 ] || NOTES+=" record check failed;"
    local kill_tree=$AFTER_TREE kill_state=$AFTER_STATE
    # Without a record left, the tree must already be the old release.
    if [ ! -e "$W/k/app/.tarn-update-state.json" ] && [ "$kill_tree" != old ]; then
      KILL_OK=0
      NOTES+=" no record over a $kill_tree tree;"
    fi

    age_backups "$W/k/app"
    down_start "$tag-$n-down" "" -- "${up_args[@]}"
    judge_down "$tag-$n-down"
    # A rollback that had begun must be finished by then.
    if [[ "$kill_state" == *started* && "$DOWN_TREE" != old ]]; then
      KILL_OK=0
      NOTES+=" down: a started rollback not finished;"
    fi

    age_all "$W/k/app" 60
    launch "$tag-$n-up" "$W/k/app" -- "${up_args[@]}"
    judge_up "$want" "$exp_new"
    outside_same || { KILL_OK=0; NOTES+=" OUTSIDE CHANGED;"; }

    tally killed "$kill_tree"
    tally down "$DOWN_TREE"
    tally up "$UP_TREE"
    row "$n" "$op" "$ph" "$target" "$kill_tree" "$kill_state/$DOWN_TREE" "$UP_TREE$NOTES"
    if [ "$KILL_OK" -ne 1 ]; then
      failed=$((failed + 1))
      cp -a "$W/k/app" "$W/t/$tag-$n-failed"
    fi
  done <"$W/traces/$tag-ops.txt"
  say "  right after the kill: $(summary killed)"
  say "  after a start at once with the server down: $(summary down)"
  say "  after a start a minute later with the server up: $(summary up)"
  say "  $((3 * total + 1)) launcher runs in $((SECONDS - started)) s"
  check "$tag: every kill point is exactly one release after the start with the server down and exactly $([ "$want" = old ] && echo 1.0.0 || echo 2.0.0) after the one with it up, nothing outside changed, no needed backup lost ($failed failed)" \
    [ "$failed" -eq 0 ]
}

if selected km-install || selected km-startup; then km_install; fi
if selected km-fallback; then km_install fallback; fi
if selected km-crash; then km_rollback crash; fi
if selected km-startup; then km_rollback startup; fi

# ======================================================================================
if selected hostile; then
  say "== hostile update records (a minute old): nothing outside changes, the install stays"
  baseline_outside
  A="$W/k/app"
  hostile_case() {
    local name=$1 json=$2
    fresh_app v1
    printf '%s\n' "$json" >"$A/.tarn-update-state.json"
    "$STATE_TOOL" age "$A" 60
    launch "hostile-$name" "$A" -- -dry-run
    check "hostile record ($name): refused" contains "$A/launcher.log" "rollback check: rollback failed: rollback incomplete: "
    check "hostile record ($name): nothing outside changed, the install as it was" hostile_intact
  }
  hostile_intact() { outside_same && same_as "$A" "$EXP_OLD"; }
  hostile_case root-backup "{\"backup_dir\": \"/\", \"file_map\": {\"etc\": \"$A/build/shell/lib/core.so\"}, \"applied_at\": \"\"}"
  hostile_case parent-backup "{\"backup_dir\": \"..\", \"file_map\": {\"app-outside\": \"$A/tools/readme.txt\"}, \"applied_at\": \"\"}"
  hostile_case outside-backup "{\"backup_dir\": \"$W/k/app-outside\", \"file_map\": {\"sentinel.txt\": \"$A/tools/readme.txt\"}, \"applied_at\": \"\"}"
  ln -s "$W/k/app-outside" "$W/tpl/v1/.tarn-backup-7"
  hostile_case linked-backup "{\"backup_dir\": \".tarn-backup-7\", \"file_map\": {\"sentinel.txt\": \"$A/tools/readme.txt\"}, \"applied_at\": \"\"}"
  rm "$W/tpl/v1/.tarn-backup-7"
  mkdir -p "$W/tpl/v1/.tarn-backup-8" && echo "evil" >"$W/tpl/v1/.tarn-backup-8/0.bak"
  hostile_case entries-outside "{\"backup_dir\": \".tarn-backup-8\", \"file_map\": {\"0.bak\": \"$W/k/app-outside/sentinel.txt\"}, \"created_files\": [\"$A/../app-outside/sentinel.txt\", \"$A/build/shell/cache/data.bin\"], \"applied_at\": \"\"}"
  rm -rf "$W/tpl/v1/.tarn-backup-8"
fi

# ======================================================================================
# Two launchers at once on one install directory (the app started twice): the second
# waits for the first and then does what a run alone would do after it.

# two_launchers TAG CHANNEL EXPECTED: two launchers started together with -exe, twice over.
two_launchers() {
  local tag=$1 channel=$2 expected=$3 round k D waited rcs
  for round in 1 2; do
    D="$W/t/$tag-$round"
    cp -a "$W/tpl/v1" "$D"
    local pids=()
    for k in a b; do
      env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$URL" -install "$D" \
        -channel "$channel" -exe build/shell/app >"$W/runs/$tag-$round-$k.txt" 2>&1 </dev/null &
      pids+=($!)
    done
    rcs=""
    for k in "${pids[@]}"; do
      wait "$k"
      rcs+="$? "
    done
    waited=$(grep -l "another launcher is running in this install dir, waiting for it to finish (at most 10m0s)" \
      "$W/runs/$tag-$round-a.txt" "$W/runs/$tag-$round-b.txt" | wc -l)
    check "$tag, round $round: both exit 0 ($rcs), one of them waited for the other ($waited)" \
      [ "$rcs" = "0 0 " -a "$waited" -eq 1 ]
    check "$tag, round $round: exactly as one run alone leaves it, no record, no backup" \
      exactly "$D" "$expected"
    exactly "$D" "$expected" || explain "$D" "$expected"
    check "$tag, round $round: no record names a backup that is gone" eval 'record "$D" >/dev/null'
  done
}

two_at_once() {
  say "== two launchers started together on one install directory"
  cp -a "$W/trees/v2" "$W/trees/v2slow"
  printf '#!/bin/sh\nsleep 1\necho "app 2.0.0"\n' >"$W/trees/v2slow/build/shell/app"
  cp -a "$W/trees/v2" "$W/trees/v2slowcrash"
  printf '#!/bin/sh\nsleep 1\necho "app 2.0.0 cannot start" >&2\nexit 1\n' \
    >"$W/trees/v2slowcrash/build/shell/app"
  publish v2slow rel -version 2.0.0 -channel two-ok >/dev/null
  publish v2slowcrash rel -version 2.0.0 -channel two-crash >/dev/null
  # The app runs a second: the first launcher still holds the lock when the second starts.
  # Healthy: the first installs 2.0.0 and confirms it, the second finds nothing to do.
  expected_new v2slow >"$W/tpl/expected-two-ok.txt"
  two_launchers two-healthy two-ok "$W/tpl/expected-two-ok.txt"
  # Crashing: each in turn installs 2.0.0, sees it crash and rolls it back.
  two_launchers two-crash two-crash "$EXP_OLD"

  say "== a launcher killed while it holds the lock: the waiting one goes on at once"
  local D="$W/t/two-killed" a b i
  cp -a "$W/tpl/v1" "$D"
  env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$URL" -install "$D" \
    -channel sleepy -exe build/shell/app >"$W/runs/two-killed-a.txt" 2>&1 </dev/null &
  a=$!
  PIDS_TO_KILL+=("$a")
  for i in $(seq 200); do
    grep -q "entering monitor window" "$W/runs/two-killed-a.txt" && break
    sleep 0.05
  done
  local app
  app=$(app_pid "$D/launcher.log")
  [ -z "$app" ] || PIDS_TO_KILL+=("$app")
  env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$URL" -install "$D" \
    -channel sleepy -dry-run >"$W/runs/two-killed-b.txt" 2>&1 </dev/null &
  b=$!
  PIDS_TO_KILL+=("$b")
  for i in $(seq 200); do
    grep -q "waiting for it to finish" "$W/runs/two-killed-b.txt" && break
    sleep 0.05
  done
  check "killed holder: the second launcher waits while the first watches its app" \
    bash -c "grep -q 'waiting for it to finish' '$W/runs/two-killed-b.txt' && kill -0 $b"
  local t0 rc
  t0=$(date +%s%N)
  kill -9 "$a"
  wait "$a" 2>/dev/null
  wait "$b"
  rc=$?
  check "killed holder: the second goes on at once and ends normally ($(( ($(date +%s%N) - t0) / 1000000 )) ms, status $rc)" \
    [ "$rc" -eq 0 -a "$(( ($(date +%s%N) - t0) / 1000000000 ))" -lt 10 ]
  check "killed holder: the update and the record the first left are intact" eval 'record "$D" >/dev/null'
  [ -z "$app" ] || kill -9 "$app" 2>/dev/null
}

if selected two; then two_at_once; fi

# ======================================================================================
if selected server-gone; then
  say "== the server goes away in the middle of a download"
  publish v1 rel-big -version 1.0.0 >/dev/null
  publish big rel-big -version 2.0.0 >/dev/null
  start_server rel-big "$W/srv-big" SERVE_RELEASE_LIMIT_RATE=192k
  BIG_URL=$SERVER_URL BIG_CA=$CA_FILE
  D="$W/t/gone"
  cp -a "$W/tpl/v1" "$D"
  snap_full() { find "$1" ! -name launcher.log -printf '%p %y %m %s %T@ %l\n' | sort; tree_lines "$1"; }
  : >"$D/launcher.log"
  before=$(snap_full "$D")
  env SSL_CERT_FILE="$BIG_CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$BIG_URL" -install "$D" \
    -check-only -progress-file "$W/t/gone-progress.json" >"$W/runs/gone.txt" 2>&1 </dev/null &
  gone_pid=$!
  PIDS_TO_KILL+=("$gone_pid")
  for _ in $(seq 100); do
    grep -q '正在下载更新' "$W/t/gone-progress.json" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  check "server gone: the download was still running when nginx was stopped" kill -0 "$gone_pid"
  nginx_pid=$(cat "$W/srv-big/nginx.pid")
  kill -TERM "$nginx_pid"
  for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$gone_pid"
  gone_rc=$?
  check "server gone: the launcher fails (status 1)" [ "$gone_rc" -eq 1 ]
  check "server gone: it says the download failed" contains "$W/runs/gone.txt" "[FATAL] launcher: apply: download"
  check "server gone: progress file says error" contains "$W/t/gone-progress.json" '"status":"error"'
  check "server gone: the install directory is exactly as it was (entries, times, contents)" \
    [ "$before" = "$(snap_full "$D")" ]
  start_server rel-big "$W/srv-big"
  URL=$SERVER_URL CA=$CA_FILE
  launch gone-again "$D" -- -check-only
  check "server back: the next run installs 2.0.0" exactly "$D" <({ tree_lines "$W/trees/big"; echo "$USER_KEPT"; } | sort)
  "$SERVE" stop "$W/srv-big"
  URL=$MAIN_URL CA=$MAIN_CA
fi

# ======================================================================================
# Signed releases. A key made by minisign; a second, password-protected key made by
# `minisign -G` (password "tarn-e2e") for the rotation, kept here because making one takes
# scrypt a gigabyte and several seconds.
ROTATED_PUB='RWTQEBg7tzyt0jniLU7LsJt9uTknFDyJbXDMHgWyO+w7Z68BsXnAF3ME'
ROTATED_ID=D2AD3CB73B1810D0
ROTATED_KEY='untrusted comment: e2e test key, password tarn-e2e
RWRTY0IyerfDBzMAFrXuasiN4fhO7Hbd+JLTl7EuAa+2WLOiTrQAAAACAAAAAAAAAEAAAAAArQ6fwEagAanHTTvsv+rk5kngQA87zg3vEcGpKqtrgKIEZXbh/o6M0qFK5zwCHf0p95ENAqQ5aACCqKbTBeWPb8F6w8GFWf9lQHzohNmWJXFNZLontXNpsENPw827mDZjdVEZ5ZB9aOE='

# minisign_ok SERIAL [PUBFILE]: minisign itself verifies the served latest.json, and its
# trusted comment names SERIAL.
minisign_ok() {
  local comment
  comment=$(minisign -Vm "$W/rel-signed/latest.json" -p "${2:-$W/keys/release.pub}" -Q 2>&1) &&
    [[ "$comment" == *"serial:$1"$'\t'"expires:"* ]]
}
# index_gets: how many times nginx served /latest.json so far.
index_gets() { grep -c 'GET /latest.json HTTP' "$W/srv-signed/access.log" || true; }

signed_group() {
  say "== signed releases"
  command -v minisign >/dev/null || die "minisign is not installed (scripts/deps.sh installs it)"
  local K="$W/keys" R="$W/rel-signed" D="$W/t/signed" id gets
  mkdir -p "$K" "$W/replay"
  minisign -G -W -p "$K/release.pub" -s "$K/release.key" >"$W/runs/minisign-G.txt" 2>&1 ||
    die "minisign -G failed: $(cat "$W/runs/minisign-G.txt")"
  id=$(sed -n 's/^untrusted comment: minisign public key //p' "$K/release.pub")
  # minisign's comment drops the id's leading zeros; the launcher prints all sixteen digits.
  while [ "${#id}" -lt 16 ]; do id="0$id"; done

  publish v1 rel-signed -version 1.0.0 -sign-key "$K/release.key" >/dev/null
  check "signed: minisign -V accepts the first publication's index, serial 1" minisign_ok 1
  cp "$R/latest.json" "$R/latest.json.minisig" "$W/replay/"
  start_server rel-signed "$W/srv-signed"
  URL=$SERVER_URL CA=$CA_FILE
  mkdir -p "$D"
  launch signed-install "$D" -- -check-only -trusted-keys "$K/release.pub"
  check "signed: fresh install of 1.0.0 with the key trusted: exactly 1.0.0" \
    exactly "$D" <(tree_lines "$W/trees/v1")
  check "signed: the launcher says which key signed and the serial" contains "$W/runs/signed-install.txt" \
    "latest.json: signature verified (key id $id, serial 1, expires "
  check "signed: no warning about unchecked signatures" \
    bash -c "! grep -q 'release signatures are not checked' '$W/runs/signed-install.txt'"

  publish v2 rel-signed -version 2.0.0 -sign-key "$K/release.key" -expires 2d >/dev/null
  check "signed: minisign -V accepts the second publication's index, serial 2" minisign_ok 2
  launch signed-update "$D" TARN_TRUSTED_KEYS_FILE="$K/release.pub" -- -check-only
  check "signed: update to 2.0.0 (key from TARN_TRUSTED_KEYS_FILE): exactly 2.0.0" \
    exactly "$D" <(tree_lines "$W/trees/v2")
  check "signed: the install directory keeps serial 2" \
    grep -qzE '"stable": \{\s*"serial": 2\s*\}' "$D/.tarn-trust.json"

  # An attacker serving the older, validly signed index.
  mkdir -p "$W/current"
  cp "$R/latest.json" "$R/latest.json.minisig" "$W/current/"
  cp "$W/replay/latest.json" "$W/replay/latest.json.minisig" "$R/"
  launch signed-replay "$D" -- -check-only -trusted-keys "$K/release.pub" \
    -progress-file "$W/t/signed-progress.json"
  check "signed: a replayed older index is refused (status 1)" [ "$RC" -eq 1 ]
  check "signed: ... saying so" contains "$W/runs/signed-replay.txt" \
    "[FATAL] launcher: verify latest.json: serial 1 lower than 2"
  check "signed: ... in the progress file" contains "$W/t/signed-progress.json" \
    '"error":"版本信息校验失败: serial 1 lower than 2"'
  check "signed: ... and the install is still exactly 2.0.0" exactly "$D" <(tree_lines "$W/trees/v2")
  cp "$W/current/latest.json" "$W/current/latest.json.minisig" "$R/"

  # A scheduled re-signing: serial and expiry rise, nothing is published.
  "$PUBLISH" -resign -out "$R" -sign-key "$K/release.key" -expires 1h >"$W/runs/resign.txt" 2>&1
  check "signed: -resign signs again with serial 3" contains "$W/runs/resign.txt" \
    "latest.json signed: serial 3, expires "
  check "signed: minisign -V accepts the re-signed index, serial 3" minisign_ok 3
  check "signed: re-signing changed only serial and expiry" \
    bash -c "diff <(grep -vE '\"(serial|expires)\"' '$W/current/latest.json') <(grep -vE '\"(serial|expires)\"' '$R/latest.json')"
  launch signed-resigned "$D" -- -check-only -trusted-keys "$K/release.pub"
  check "signed: the re-signed index is accepted, nothing to do" \
    contains "$W/runs/signed-resigned.txt" "update: 0 file(s) to download, 0 to delete"
  check "signed: the install directory keeps serial 3" \
    grep -qzE '"stable": \{\s*"serial": 3\s*\}' "$D/.tarn-trust.json"

  # One byte of the index changed on the server.
  cp "$R/latest.json" "$W/current/latest.json"
  sed -i 's/"version": "2.0.0"/"version": "2.0.1"/' "$R/latest.json"
  gets=$(index_gets)
  launch signed-changed "$D" -- -check-only -trusted-keys "$K/release.pub"
  check "signed: a changed byte is refused (status 1)" [ "$RC" -eq 1 ]
  check "signed: ... as a bad signature, after fetching both again" bash -c \
    "grep -q 'fetching both again' '$W/runs/signed-changed.txt' &&
     grep -q '\[FATAL\] launcher: verify latest.json: bad signature$' '$W/runs/signed-changed.txt'"
  check "signed: ... latest.json was fetched twice" [ "$(($(index_gets) - gets))" -eq 2 ]
  check "signed: ... and the install is still exactly 2.0.0" exactly "$D" <(tree_lines "$W/trees/v2")
  cp "$W/current/latest.json" "$R/latest.json"

  # Key rotation: a password-protected new key signs; launchers trusting both keys follow,
  # a launcher trusting only the old key refuses.
  printf '%s\n' "$ROTATED_KEY" >"$K/rotated.key"
  printf 'untrusted comment: minisign public key %s\n%s\n' "$ROTATED_ID" "$ROTATED_PUB" >"$K/rotated.pub"
  cat "$K/release.pub" "$K/rotated.pub" >"$K/both.pub"
  TARN_SIGN_PASSWORD=tarn-e2e "$PUBLISH" -resign -out "$R" -sign-key "$K/rotated.key" \
    >"$W/runs/resign-rotated.txt" 2>&1
  check "signed: an encrypted minisign key signs with TARN_SIGN_PASSWORD, serial 4" \
    contains "$W/runs/resign-rotated.txt" "latest.json signed: serial 4, expires "
  check "signed: minisign -V accepts it with the new public key" minisign_ok 4 "$K/rotated.pub"
  launch signed-rotated "$D" -- -check-only -trusted-keys "$K/both.pub"
  check "signed: a launcher trusting both keys accepts the new key's index" \
    contains "$W/runs/signed-rotated.txt" "latest.json: signature verified (key id $ROTATED_ID, serial 4,"
  launch signed-old-key "$D" -- -check-only -trusted-keys "$K/release.pub"
  check "signed: a launcher trusting only the old key refuses it, naming the key id" \
    contains "$W/runs/signed-old-key.txt" "[FATAL] launcher: verify latest.json: unknown key id $ROTATED_ID"

  "$SERVE" stop "$W/srv-signed"
  URL=$MAIN_URL CA=$MAIN_CA
}
if selected signed; then signed_group; fi

# Quarantine: its own release directory and server, so that the access log shows what
# each run fetched.

# q_kill_in_window NAME DIR: a launcher run on DIR (channel "strikes", whose app keeps
# running) killed with SIGKILL once it watches the app in the start-up window; the app too.
q_kill_in_window() {
  local name=$1 dir=$2 pid app
  env SSL_CERT_FILE="$CA" TMPDIR="$W/tmp" "$LAUNCHER" -server "$URL" -install "$dir" \
    -channel strikes -exe build/shell/app -log "$W/runs/$name.log" >"$W/runs/$name.txt" 2>&1 </dev/null &
  pid=$!
  PIDS_TO_KILL+=("$pid")
  for _ in $(seq 300); do
    grep -q "entering monitor window" "$W/runs/$name.log" 2>/dev/null && break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  app=$(app_pid "$W/runs/$name.log")
  [ -z "$app" ] || kill -9 "$app" 2>/dev/null
  grep -q "entering monitor window" "$W/runs/$name.log"
}

# blob_gets_since N: the blob requests of the quarantine server after its first N log lines.
blob_gets_since() { tail -n +"$(($1 + 1))" "$W/srv-q/access.log" | grep -c 'GET /blobs/' || true; }

quarantine_group() {
  say "== quarantine: a release whose app crashed at start is not installed again"
  make_tree q-v3 3.0.0 0
  echo "console.log(3)" >"$W/trees/q-v3/frontend/dist/app.js"
  publish v1 rel-q -version 1.0.0 >/dev/null
  publish v1 rel-q -version 1.0.0 -channel strikes >/dev/null
  start_server rel-q "$W/srv-q"
  URL=$SERVER_URL CA=$CA_FILE
  local D="$W/t/quarantine" m sha lines
  launch q-install "$D" -- -check-only
  check "quarantine: 1.0.0 installed" exactly "$D" <(tree_lines "$W/trees/v1")
  m=$(publish v2crash rel-q -version 2.0.0)
  sha=$(sha256sum "$W/rel-q$m" | cut -d' ' -f1)
  launch q-crash "$D" -- -exe build/shell/app
  check "quarantine: 2.0.0's app crashed in the window, quarantined, rolled back to exactly 1.0.0" \
    bash -c "grep -qF 'quarantine: release 2.0.0 (manifest $sha) is not installed again: app crashed during startup monitor: exit status 1' '$W/runs/q-crash.txt' &&
      grep -qF '\"quarantined\": true' '$D/.tarn-quarantine.json'"
  exactly "$D" <(tree_lines "$W/trees/v1") || bad "quarantine: not exactly 1.0.0 after the crash"

  lines=$(wc -l <"$W/srv-q/access.log")
  launch q-skip "$D" -- -exe build/shell/app -progress-file "$W/t/q-progress.json"
  check "quarantine: the next start ends 0 and logs the skip" \
    bash -c "[ $RC -eq 0 ] && grep -qF 'update: skipping release 2.0.0 (manifest $sha): rolled back on this machine at ' '$W/runs/q-skip.txt'"
  check "quarantine: no request for 2.0.0's blobs ($(blob_gets_since "$lines") blob requests)" \
    [ "$(blob_gets_since "$lines")" -eq 0 ]
  check "quarantine: 1.0.0's app started and awaited" \
    bash -c "grep -q '^app 1.0.0\$' '$W/runs/q-skip.txt' && grep -qF 'no update applied, waiting for app to exit normally' '$W/runs/q-skip.txt'"
  check "quarantine: still exactly 1.0.0" exactly "$D" <(tree_lines "$W/trees/v1")
  check "quarantine: progress file complete, phase says the update was skipped" \
    bash -c "grep -qF '\"status\":\"complete\"' '$W/t/q-progress.json' && grep -qF '已跳过更新' '$W/t/q-progress.json'"
  launch q-dry "$D" -- -dry-run
  check "quarantine: a dry run reports the skip" contains "$W/runs/q-dry.txt" "[dry-run] update skipped: release 2.0.0 (manifest $sha)"
  launch q-retry-dry "$D" TARN_RETRY_UPDATE=1 -- -dry-run
  check "quarantine: TARN_RETRY_UPDATE=1 brings the plan back" contains "$W/runs/q-retry-dry.txt" "[dry-run] 4 file(s) would be downloaded"
  check "quarantine: still no request for 2.0.0's blobs" [ "$(blob_gets_since "$lines")" -eq 0 ]

  publish q-v3 rel-q -version 3.0.0 >/dev/null
  launch q-v3 "$D" -- -exe build/shell/app
  check "quarantine: 3.0.0, another manifest, installed and confirmed" \
    bash -c "grep -qF 'app exited cleanly during monitor window' '$W/runs/q-v3.txt'"
  check "quarantine: exactly 3.0.0" exactly "$D" <(tree_lines "$W/trees/q-v3")

  say "== quarantine: two start-up rollbacks of the same release (the launcher killed in its window)"
  local D2="$W/t/strikes"
  launch q-s-install "$D2" -- -channel strikes -check-only
  m=$(publish v2sleep rel-q -version 2.0.0 -channel strikes)
  sha=$(sha256sum "$W/rel-q$m" | cut -d' ' -f1)
  check "strikes: first kill in 2.0.0's window" q_kill_in_window q-s-kill1 "$D2"
  # Different ages, so that the two updates' records never carry the same time.
  "$STATE_TOOL" age "$D2" 120 >/dev/null
  check "strikes: second start: rolled back, one strike, 2.0.0 installed again and killed in its window" \
    q_kill_in_window q-s-kill2 "$D2"
  check "strikes: the first start-up rollback did not quarantine 2.0.0" \
    bash -c "grep -qF 'quarantine: strike 1 of 2 for release 2.0.0 (manifest $sha)' '$W/runs/q-s-kill2.log' &&
      grep -qF 'update: applied' '$W/runs/q-s-kill2.log'"
  "$STATE_TOOL" age "$D2" 60 >/dev/null
  launch q-s-third "$D2" -- -channel strikes -exe build/shell/app
  check "strikes: the second start-up rollback quarantines 2.0.0 and the run skips it" \
    bash -c "[ $RC -eq 0 ] && grep -qF 'quarantine: release 2.0.0 (manifest $sha) is not installed again' '$W/runs/q-s-third.txt' &&
      grep -qF 'update: skipping release 2.0.0' '$W/runs/q-s-third.txt' && grep -q '^app 1.0.0\$' '$W/runs/q-s-third.txt'"
  check "strikes: exactly 1.0.0, no record, no backup" exactly "$D2" <(tree_lines "$W/trees/v1")
  launch q-s-retry "$D2" -- -channel strikes -retry-update -check-only
  check "strikes: -retry-update installs 2.0.0 again, its confirmation clears the quarantine" \
    bash -c "[ $RC -eq 0 ] && [ ! -e '$D2/.tarn-quarantine.json' ]"
  check "strikes: exactly 2.0.0 after the retry" exactly "$D2" <(tree_lines "$W/trees/v2sleep")

  "$SERVE" stop "$W/srv-q"
  URL=$MAIN_URL CA=$MAIN_CA
}

if selected quarantine; then quarantine_group; fi

# Staged rollout: 20 installs of 1.0.0; 2.0.0 staged for 50% of them; promoted; then the
# whole fleet pointed back to 1.0.0. Each install's bucket is worked out here from its id
# and the rollout's salt, independently of the launcher. Every change of the index is signed
# and the launchers trust the key, so the pointing back to the older release is taken as
# the newer index it is (a higher serial), not refused as a replay.

ROLLOUT_N=20

# rollout_runs TAG: one -check-only run in each install, all at once as a fleet starts,
# output in runs/TAG-N.txt.
rollout_runs() {
  local i pids=()
  for i in $(seq -w 1 "$ROLLOUT_N"); do
    launch "$1-$i" "$W/t/ro/$i" -- -check-only -trusted-keys "$W/ro-keys/release.pub" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

# rollout_bucket DIR SALT: the install's bucket for a rollout with that salt.
rollout_bucket() {
  local h
  h=$(printf '%s:%s' "$2" "$(<"$1/.tarn-install-id")" | sha256sum | cut -c1-8)
  echo $((16#$h % 100))
}

# rollout_release DIR: v1 or v2 when the install holds exactly that release and nothing of
# the launcher's but its lasting files (no record, backup or temporary file), else "other".
# (One snapshot per install: the checks of 20 installs stay quick on a loaded machine.)
rollout_release() {
  local lines view
  lines=$(tree_lines "$1")
  if compgen -G "$1/.tarn-backup-*" >/dev/null || [[ $lines == *"/.tarn-new-"* ]] ||
    [[ $lines == *"/.tarn-update-state"* ]] || grep -qE '^\./\.tarn-[^/ ]*\.tmp ' <<<"$lines"; then
    echo other
    return
  fi
  # What is left of the launcher's own at the top is its lasting files (id, serials, lock...).
  view=$(grep -v '^\./\.tarn-' <<<"$lines")
  if [ "$view" = "$RO_V1" ]; then
    echo v1
  elif [ "$view" = "$RO_V2" ]; then
    echo v2
  else
    echo other
  fi
}

# rollout_all_are TAG RELEASE: every install ran without a fatal error and holds exactly
# RELEASE.
rollout_all_are() {
  local i
  for i in $(seq -w 1 "$ROLLOUT_N"); do
    grep -q '^\[FATAL\]' "$W/runs/$1-$i.txt" && return 1
    [ "$(rollout_release "$W/t/ro/$i")" = "$2" ] || return 1
  done
  return 0
}

# rollout_passed_over DIR LINES URL: the server's log after its first LINES lines has no
# request for URL, and the install holds exactly 1.0.0.
rollout_passed_over() {
  ! tail -n +$(($2 + 1)) "$W/srv-rollout/access.log" | grep -qF "GET $3 " &&
    [ "$(rollout_release "$1")" = v1 ]
}

rollout_template_ok() {
  [ ! -e "$W/t/ro-tpl/.tarn-install-id" ] && [ "$(rollout_release "$W/t/ro-tpl")" = v1 ]
}

rollout_group() {
  say "== staged rollout: $ROLLOUT_N installs, 2.0.0 to 50%, promoted, then pointed back to 1.0.0"
  local rel="$W/rel-rollout" i d b salt below=0 above=0 wrong=0 logged=0 leaked=0 sha_v1
  local url_v1 url_v2 key="$W/ro-keys/release.key"
  command -v minisign >/dev/null || die "minisign is not installed (scripts/deps.sh installs it)"
  mkdir -p "$W/ro-keys"
  minisign -G -W -p "$W/ro-keys/release.pub" -s "$key" >"$W/runs/ro-minisign-G.txt" 2>&1 ||
    die "minisign -G failed: $(cat "$W/runs/ro-minisign-G.txt")"
  RO_V1=$(tree_lines "$W/trees/v1")
  RO_V2=$(tree_lines "$W/trees/v2")
  url_v1=$(publish v1 rel-rollout -version 1.0.0 -sign-key "$key")
  sha_v1=$(basename "$url_v1" .json)
  start_server rel-rollout "$W/srv-rollout"
  URL=$SERVER_URL CA=$CA_FILE
  launch rollout-tpl "$W/t/ro-tpl" -- -check-only -trusted-keys "$W/ro-keys/release.pub"
  check "rollout: the template install holds exactly 1.0.0 and no install id (no rollout yet)" \
    rollout_template_ok
  rm -f "$W/t/ro-tpl/launcher.log" "$W/t/ro-tpl/.tarn-trust.json"
  mkdir -p "$W/t/ro"
  for i in $(seq -w 1 "$ROLLOUT_N"); do cp -a "$W/t/ro-tpl" "$W/t/ro/$i"; done

  url_v2=$(publish v2 rel-rollout -version 2.0.0 -rollout 50 -sign-key "$key")
  check "rollout: latest.json still names 1.0.0 as the release" \
    grep -q "\"manifest_url\": \"$url_v1\"" "$rel/latest.json"
  salt=$(sed -n 's/^ *"salt": "\([0-9a-f]*\)".*/\1/p' "$rel/latest.json")
  rollout_runs ro50
  for i in $(seq -w 1 "$ROLLOUT_N"); do
    d="$W/t/ro/$i"
    b=$(rollout_bucket "$d" "$salt")
    if [ "$b" -lt 50 ]; then
      below=$((below + 1))
      [ "$(rollout_release "$d")" = v2 ] || wrong=$((wrong + 1))
      contains "$W/runs/ro50-$i.txt" "install bucket $b: taking the rollout manifest" && logged=$((logged + 1))
      contains "$W/runs/ro50-$i.txt" "manifest URL: $url_v2" || wrong=$((wrong + 1))
    else
      above=$((above + 1))
      [ "$(rollout_release "$d")" = v1 ] || wrong=$((wrong + 1))
      contains "$W/runs/ro50-$i.txt" "install bucket $b: taking the normal manifest" && logged=$((logged + 1))
    fi
    cat "$d/.tarn-install-id" >>"$W/t/ro-ids.txt"
    echo >>"$W/t/ro-ids.txt"
  done
  leaked=$(grep -cFf "$W/t/ro-ids.txt" "$W/srv-rollout/access.log")
  say "  buckets below 50: $below installs, the others: $above"
  check "rollout at 50%: the $below installs whose bucket is below 50 hold exactly 2.0.0, the other $above exactly 1.0.0 ($wrong wrong)" \
    [ "$wrong" -eq 0 -a "$((below + above))" -eq "$ROLLOUT_N" ]
  check "rollout at 50%: some installs took it and some did not" [ "$below" -gt 0 -a "$above" -gt 0 ]
  check "rollout at 50%: each log names the bucket and the manifest taken ($logged of $ROLLOUT_N)" \
    [ "$logged" -eq "$ROLLOUT_N" ]
  check "rollout: no install id ever reached the server ($leaked did)" [ "$leaked" -eq 0 ]

  "$PUBLISH" -out "$rel" -promote -sign-key "$key" >>"$W/runs/publish.txt" 2>&1 ||
    die "tarn-publish -promote"
  check "promote: latest.json names 2.0.0 and no rollout" \
    bash -c "grep -q '\"manifest_url\": \"$url_v2\"' '$rel/latest.json' && ! grep -q '\"rollout\"' '$rel/latest.json'"
  rollout_runs promoted
  check "promote: all $ROLLOUT_N installs hold exactly 2.0.0" rollout_all_are promoted v2

  "$PUBLISH" -out "$rel" -point-to "$sha_v1" -sign-key "$key" >>"$W/runs/publish.txt" 2>&1 ||
    die "tarn-publish -point-to"
  check "point-to: minisign accepts the index, signed with serial 4" \
    bash -c "minisign -Vm '$rel/latest.json' -p '$W/ro-keys/release.pub' -Q | grep -q 'serial:4'"
  rollout_runs pointed
  check "point-to 1.0.0: all $ROLLOUT_N installs hold exactly 1.0.0 again" rollout_all_are pointed v1
  check "point-to 1.0.0: every launcher accepted the index with serial 4" \
    [ "$(grep -l 'signature verified (key id [0-9A-F]*, serial 4,' "$W"/runs/pointed-*.txt | wc -l)" -eq "$ROLLOUT_N" ]

  # A rollout whose app crashes, to every install of channel qa (whose normal release is
  # stable's 1.0.0): once rolled back, the install takes the normal release instead, without
  # asking for the rollout's manifest.
  local q="$W/t/ro-q" url_crash sha_crash lines
  cp -a "$W/t/ro-tpl" "$q"
  url_crash=$(publish v2crash rel-rollout -version 2.0.0 -channel qa -rollout 100 -sign-key "$key")
  sha_crash=$(basename "$url_crash" .json)
  launch ro-q-crash "$q" -- -channel qa -exe build/shell/app -trusted-keys "$W/ro-keys/release.pub"
  check "rollout quarantine: the rollout's app crashed, was rolled back and quarantined" \
    bash -c "grep -qF 'taking the rollout manifest' '$W/runs/ro-q-crash.txt' &&
      grep -qF 'quarantine: release 2.0.0 (manifest $sha_crash) is not installed again' '$W/runs/ro-q-crash.txt'"
  lines=$(wc -l <"$W/srv-rollout/access.log")
  launch ro-q-again "$q" -- -channel qa -check-only -trusted-keys "$W/ro-keys/release.pub"
  check "rollout quarantine: the next run passes the rollout over for the normal release" \
    bash -c "grep -qF 'manifest $sha_crash was rolled back on this machine at ' '$W/runs/ro-q-again.txt' &&
      grep -qF 'manifest URL: $url_v1' '$W/runs/ro-q-again.txt'"
  check "rollout quarantine: ... without requesting the rollout's manifest, and holds exactly 1.0.0" \
    rollout_passed_over "$q" "$lines" "$url_crash"
  "$SERVE" stop "$W/srv-rollout"
  URL=$MAIN_URL CA=$MAIN_CA
}

if selected rollout; then rollout_group; fi

# ======================================================================================
if [ -n "$RUNNING_PID" ]; then
  say "== an app still running after the real 15 s window"
  wait "$RUNNING_PID"
  running_rc=$?
  elapsed_ms=$((($(date +%s%N) - RUNNING_START) / 1000000))
  D="$W/t/running"
  pid=$(app_pid "$D/launcher.log")
  [ -z "$pid" ] || PIDS_TO_KILL+=("$pid")
  check "still running: the launcher exits 0" [ "$running_rc" -eq 0 ]
  check "still running: confirmed after the window" contains "$D/launcher.log" \
    "app running healthy for 15s — update confirmed"
  # The log's times have whole seconds.
  log_time() { date -d "$(grep -m1 -F "$1" "$D/launcher.log" | cut -c1-19)" +%s 2>/dev/null || echo 0; }
  window_s=$(($(log_time "app running healthy for") - $(log_time "[DEBUG] launched app:")))
  check "still running: the window lasted 15 s (${window_s} s by the log, ${elapsed_ms} ms in all)" \
    [ "$window_s" -ge 14 -a "$window_s" -le 17 -a "$elapsed_ms" -ge 15000 ]
  check "still running: the app is left running" kill -0 "${pid:-0}"
  check "still running: exactly 2.0.0, no record, no backup" exactly "$D" <(expected_new v2sleep)
  [ -z "$pid" ] || kill "$pid" 2>/dev/null
fi

say ""
say "== $CHECKS checks, $FAILS failed (report: $REPORT)"
[ "$FAILS" -eq 0 ]
