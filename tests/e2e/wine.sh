#!/usr/bin/env bash
# End-to-end runs of the Windows launcher under Wine against nginx over HTTPS on 127.0.0.1
# (scripts/serve_release.sh with its throwaway CA), with releases (zstd blobs) published by the
# Windows tarn-publish, so that WinHTTP's TLS path and the certificate checks run:
# - an update with the CA given through SSL_CERT_FILE;
# - the CA not trusted: not in the system's store, or another CA in SSL_CERT_FILE: refused
#   with an error that says why;
# - an http:// reference in the index refused under strict HTTPS without a request, and an
#   http:// server base turned into https;
# - the server addressed by its IP address, which the certificate names in an IP SAN: Wine's
#   crypt32 matches DNS names only and refuses it (Windows accepts it); the check says which
#   of the two happened.
#
#   tests/e2e/wine.sh --launcher EXE --publish EXE --work DIR
#
# One line per check; exit status 0 when every check passed. The servers it starts are stopped
# on every way out.
set -uo pipefail
umask 022

usage() {
  sed -n '/^#   tests/p' "$0" | sed 's/^# //' >&2
  exit 2
}
LAUNCHER="" PUBLISH="" WORK=""
while [ $# -gt 0 ]; do
  case $1 in
    --launcher) LAUNCHER=${2:-} ;;
    --publish) PUBLISH=${2:-} ;;
    --work) WORK=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done
for v in LAUNCHER PUBLISH WORK; do [ -n "${!v}" ] || usage; done

REPO=$(cd "$(dirname "$0")/../.." && pwd -P)
SERVE="$REPO/scripts/serve_release.sh"
WINE_RUN="$REPO/scripts/wine-run.sh"
unset TARN_UPDATE_SERVER TARN_CHANNEL TARN_LAUNCHER_LOG TARN_PROGRESS_FILE TARN_NO_HTTPS \
  SSL_CERT_FILE

FAILS=0
CHECKS=0
SERVERS=()
mkdir -p "$WORK"
W=$(cd "$WORK" && pwd -P)
cleanup() {
  local dir
  for dir in "${SERVERS[@]}"; do "$SERVE" stop "$dir" >/dev/null 2>&1; done
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM
for dir in "$W"/srv*; do [ -d "$dir" ] && "$SERVE" stop "$dir" >/dev/null 2>&1; done
find "$W" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
mkdir -p "$W/runs"

ok() {
  CHECKS=$((CHECKS + 1))
  printf '  ok    %s\n' "$*"
}
bad() {
  CHECKS=$((CHECKS + 1))
  FAILS=$((FAILS + 1))
  printf '  FAIL  %s\n' "$*"
}
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
die() {
  bad "$*"
  exit 1
}
contains() { grep -qF -- "$2" "$1"; }
# win PATH: the path as Windows programs under Wine see it (drive Z: is the root).
win() { printf 'Z:%s' "${1//\//\\}"; }

RC=0
# launch NAME DIR [ENV=VALUE...] -- ARGS...: one launcher run (-check-only) on DIR; its output
# goes to runs/NAME.txt and its exit status to RC.
launch() {
  local name=$1 dir=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  mkdir -p "$dir"
  env "${envs[@]}" timeout 300 "$WINE_RUN" "$LAUNCHER" -install "$(win "$dir")" -check-only "$@" \
    >"$W/runs/$name.txt" 2>&1 </dev/null
  RC=$?
}
# The fatal line of a run: what the user reads.
fatal() { grep -m1 -F '[FATAL] launcher: ' "$W/runs/$1.txt"; }
# same_tree DIR: DIR holds exactly the published tree (and the launcher's log and lock file).
same_tree() { diff -r -x launcher.log -x .tarn-launcher.lock "$W/tree" "$1" >/dev/null; }
untouched() { [ -z "$(find "$1" -mindepth 1 ! -name launcher.log ! -name .tarn-launcher.lock)" ]; }

start_server() {
  local release=$1 dir=$2
  SERVERS+=("$dir")
  "$SERVE" start "$release" "$dir" >"$W/runs/serve-$(basename "$dir").txt" 2>&1 ||
    die "nginx did not start: $(cat "$W/runs/serve-$(basename "$dir").txt")"
  # shellcheck disable=SC1090,SC1091
  source "$dir/server.env"
}

echo "== setup: a release published by the Windows tarn-publish, served by nginx over HTTPS"
command -v nginx >/dev/null || die "nginx is not installed (scripts/deps.sh installs it)"
mkdir -p "$W/tree/build/shell/lib" "$W/tree/tools"
printf 'app 1.0.0\n' >"$W/tree/build/shell/app.txt"
head -c 200000 /dev/urandom >"$W/tree/build/shell/lib/core.dll"
for i in $(seq 1 2000); do echo "line $i of the settings"; done >"$W/tree/tools/settings.txt"
"$WINE_RUN" "$PUBLISH" -tree "$(win "$W/tree")" -out "$(win "$W/rel")" -version 1.0.0 \
  >"$W/runs/publish.txt" 2>&1 || die "publishing (see $W/runs/publish.txt)"
ls "$W"/rel/blobs/*.zst >/dev/null 2>&1 || die "the release has no zstd blobs"
start_server "$W/rel" "$W/srv"
IP_URL=$SERVER_URL
PORT=${SERVER_URL##*:}
CA=$(win "$CA_FILE")
HOST_URL="https://localhost:$PORT"
echo "  release server $HOST_URL (also $IP_URL)"

echo "== an update over HTTPS, the CA given through SSL_CERT_FILE"
D="$W/t/trusted"
launch trusted "$D" SSL_CERT_FILE="$CA" -- -server "$HOST_URL"
check "trusted CA: exit 0" [ "$RC" -eq 0 ]
check "trusted CA: 3 files downloaded (zstd) and installed" \
  contains "$W/runs/trusted.txt" "update: 3 file(s) to download, 0 to delete, 0 unchanged"
check "trusted CA: the install directory holds exactly the release" same_tree "$D"

echo "== the CA not trusted"
D="$W/t/system-store"
launch system-store "$D" -- -server "$HOST_URL"
check "CA not in the system's store: exit 1" [ "$RC" -eq 1 ]
# Windows reports "A security error occurred (certificate signed by unknown authority)": the
# certificate problem comes with a WinHTTP notification. Wine's WinHTTP sends none and turns
# every failed certificate check into ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157).
check "CA not in the system's store: refused, as WinHTTP reports it under Wine" \
  contains "$W/runs/system-store.txt" \
  "fetch latest.json: after 3 retries: Get \"$HOST_URL/latest.json\": An error occurred in the secure channel support"
check "CA not in the system's store: nothing installed" untouched "$D"

mkdir -p "$W/other-ca"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Another throwaway CA" -keyout "$W/other-ca/ca.key" -out "$W/other-ca/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
D="$W/t/other-ca"
launch other-ca "$D" SSL_CERT_FILE="$(win "$W/other-ca/ca.pem")" -- -server "$HOST_URL"
check "another CA in SSL_CERT_FILE: exit 1" [ "$RC" -eq 1 ]
check "another CA in SSL_CERT_FILE: refused, naming the problem" \
  contains "$W/runs/other-ca.txt" \
  "fetch latest.json: after 3 retries: Get \"$HOST_URL/latest.json\": tls: failed to verify certificate: certificate signed by unknown authority"
check "another CA in SSL_CERT_FILE: nothing installed" untouched "$D"

echo "== plain HTTP under strict HTTPS"
mkdir -p "$W/rel-http"
cp -a "$W/rel/." "$W/rel-http/"
start_server "$W/rel-http" "$W/srv-http"
sed -i "s|\"/manifests/|\"http://localhost:$PORT/manifests/|g" "$W/rel-http/latest.json"
requests_before=$(grep -c 'GET /manifests/' "$W/srv/access.log")
D="$W/t/http-manifest"
launch http-manifest "$D" SSL_CERT_FILE="$(win "$CA_FILE")" -- \
  -server "https://localhost:${SERVER_URL##*:}"
check "http:// manifest reference: exit 1" [ "$RC" -eq 1 ]
check "http:// manifest reference: refused" contains "$W/runs/http-manifest.txt" \
  "fetch manifest: after 3 retries: refusing insecure update URL http://localhost:$PORT/manifests/"
check "http:// manifest reference: never requested" \
  [ "$(grep -c 'GET /manifests/' "$W/srv/access.log")" -eq "$requests_before" ]
check "http:// manifest reference: nothing installed" untouched "$D"
D="$W/t/http-base"
launch http-base "$D" SSL_CERT_FILE="$CA" -- -server "http://localhost:$PORT"
check "http:// server base: turned into https, update installed" same_tree "$D"

echo "== the server by its IP address (the certificate's IP SAN)"
D="$W/t/ip"
launch ip "$D" SSL_CERT_FILE="$CA" -- -server "$IP_URL"
if [ "$RC" -eq 0 ] && same_tree "$D"; then
  ok "https://127.0.0.1: the IP SAN is accepted (this Wine matches IP addresses)"
elif [ "$RC" -eq 1 ] && contains "$W/runs/ip.txt" \
  "tls: failed to verify certificate: certificate is not valid for 127.0.0.1" && untouched "$D"; then
  ok "https://127.0.0.1: refused by Wine: its crypt32 matches a server name against DNS SANs" \
    "only, never IP SANs (Windows accepts it); the tests use https://localhost"
else
  bad "https://127.0.0.1: neither accepted nor refused for the IP SAN: $(fatal ip)"
fi

echo
if [ "$FAILS" -eq 0 ]; then
  echo "wine e2e: all $CHECKS checks passed"
else
  echo "wine e2e: $FAILS of $CHECKS checks FAILED (runs in $W/runs)"
fi
[ "$FAILS" -eq 0 ]
