#!/usr/bin/env bash
# The Windows build checked here: cross-builds the launcher and its tests with MinGW-w64 and
# runs the tests (unit, integration and end-to-end runs of tarn-launcher.exe) under Wine.
# scripts/test.sh runs the same as part of the whole suite; this runs the Windows side alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j2
status=0
ctest --preset windows-cross || status=$?
scripts/wine-run.sh --stop
exit "$status"
