#!/usr/bin/env bash
# Installs what the build, the tests, the demo and the Windows cross build need on Debian 12
# (idempotent), then cross-builds the libraries Debian has no MinGW-w64 build of
# (scripts/mingw-deps.sh, once per checkout) unless --no-mingw-libs is given.
set -euo pipefail
mingw_libs=1
[ "${1:-}" != --no-mingw-libs ] || mingw_libs=0
pkgs=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev libzstd-dev zlib1g-dev
      nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
      openssl curl zstd nginx-light ca-certificates minisign
      g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 googletest
      dpkg-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$mingw_libs" = 1 ]; then
  "$(dirname "$0")/mingw-deps.sh"
fi
