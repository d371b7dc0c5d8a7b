#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, in a Wine prefix of its own (created on first
# use) so that runs do not depend on the user's ~/.wine. Wine's own chatter is silenced.
#   scripts/wine-run.sh PROGRAM [ARGS...] | scripts/wine-run.sh --stop
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# --stop: ends the prefix's Wine server and its services (they would linger a while).
if [ "${1:-}" = --stop ]; then
  server="$(command -v wineserver || true)"
  [ -n "$server" ] || server=/usr/lib/wine/wineserver64
  [ ! -d "$WINEPREFIX" ] || "$server" -k 2>/dev/null || true
  exit 0
fi
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/.tarn-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.tarn-ready"
fi
exec "$wine" "$@"
