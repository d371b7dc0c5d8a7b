#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, end-to-end), on
# Linux and for the Windows build (cross-built with MinGW-w64, its tests run under Wine).
#
# The Linux tests (most of their time is the end-to-end suite, which mostly waits on its
# runs) go on in the background while the Windows build compiles; their output is shown
# when both are done. Exit status 0 only when both sides pass.
set -euo pipefail
cd "$(dirname "$0")/.."
# The MinGW-w64 libraries are cross-built below, while the Linux tests run.
scripts/deps.sh --no-mingw-libs
cmake --preset dev >/dev/null
cmake --build --preset dev

linux_log=build/dev/ctest-output.txt
ctest --preset dev >"$linux_log" 2>&1 &
linux_pid=$!
# Never leave the Linux tests (and the servers they start) running behind us.
trap 'kill "$linux_pid" 2>/dev/null || true' EXIT
echo "Linux tests running in the background (output: $linux_log)"

windows_status=0
{
  scripts/mingw-deps.sh &&
    cmake --preset windows-cross >/dev/null &&
    cmake --build --preset windows-cross -j2 &&
    ctest --preset windows-cross
} || windows_status=$?
scripts/wine-run.sh --stop

linux_status=0
wait "$linux_pid" || linux_status=$?
trap - EXIT
echo
echo "== Linux tests"
cat "$linux_log"
echo
[ "$windows_status" -eq 0 ] && echo "Windows build and tests: passed" ||
  echo "Windows build and tests: FAILED (status $windows_status)"
[ "$linux_status" -eq 0 ] && echo "Linux tests: passed" || echo "Linux tests: FAILED (status $linux_status)"
[ "$windows_status" -eq 0 ] && [ "$linux_status" -eq 0 ]
