#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, end-to-end), on
# Linux and for the Windows build (cross-built with MinGW-w64, its tests run under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j2
ctest --preset windows-cross
ctest --preset dev
