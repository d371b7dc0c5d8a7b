#!/usr/bin/env bash
# Cross-builds the libraries Debian ships no MinGW-w64 build of (zstd, libsodium) as static
# libraries for x86_64-w64-mingw32, from Debian's own source packages, into
# build/mingw-deps/prefix, where cmake/mingw-w64-x86_64.cmake finds them. Only the libraries
# are built (no programs, no tests). Built once per checkout: a later run finds the prefix
# complete and does nothing. scripts/deps.sh installs the tools it needs and runs it.
#
# The sources come through apt with a deb-src list of our own (the same Debian archive the
# system installs from), so the system's apt configuration is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the prefix holds; a change here rebuilds it.
recipe="zstd+libsodium static, recipe 2"
root="$PWD/build/mingw-deps"
prefix="$root/prefix"
stamp="$prefix/.tarn-built"
[ "$(cat "$stamp" 2>/dev/null)" = "$recipe" ] && exit 0

triple=x86_64-w64-mingw32
jobs="${TARN_DEPS_JOBS:-2}"
started=$SECONDS
echo "mingw-deps: cross-building zstd and libsodium for $triple into $prefix"
rm -rf "$prefix" "$root/src" "$root/zstd-build" "$root/sodium-build"
mkdir -p "$root/src" "$prefix"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# ---- sources ----
# deb-src entries for every Debian repository the system takes packages from.
sources="$root/deb-src.list"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[ -f "$keyring" ] && signed="[signed-by=$keyring] "
debian_repos() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' | sort -u
}
repos=$(debian_repos)
if [ -z "$repos" ]; then
  # No index fetched yet (a fresh system): the origin of each repository is not known.
  "${sudo_cmd[@]}" apt-get update -qq
  repos=$(debian_repos)
fi
[ -n "$repos" ] || { echo "mingw-deps: no Debian repository in the apt sources" >&2; exit 1; }
while read -r uri suite component; do
  echo "deb-src $signed$uri $suite $component"
done <<<"$repos" >"$sources"
apt_opts=(-o "Dir::Etc::SourceList=$sources" -o Dir::Etc::SourceParts=-
  -o APT::Get::List-Cleanup=0)
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq

# fetch_source PACKAGE: unpacks Debian's source package into $root/src/PACKAGE: the version
# apt prefers, else the one of each suite in turn (a mirror may lack a security update's
# source files, or serve a version that is in two suites from one of them only).
fetch_source() {
  local pkg=$1 want dir
  for want in "$pkg" $(cut -d' ' -f2 <<<"$repos" | sed "s|^|$pkg/|"); do
    rm -rf "$root/dl" && mkdir -p "$root/dl"
    if (cd "$root/dl" && apt-get "${apt_opts[@]}" source -qq "$want" >"$root/dl/apt.log" 2>&1); then
      dir=$(find "$root/dl" -mindepth 1 -maxdepth 1 -type d | head -1)
      mv "$dir" "$root/src/$pkg"
      (cd "$root/dl" && ls ./*.dsc) | sed "s|^./|mingw-deps: source |"
      (cd "$root/dl" && ls ./*.dsc) | sed 's|^./||' >>"$root/versions.txt"
      return 0
    fi
    echo "mingw-deps: $want: not to be had from this mirror, trying the next suite" >&2
  done
  echo "mingw-deps: no source of $pkg could be fetched:" >&2
  cat "$root/dl/apt.log" >&2
  return 1
}
: >"$root/versions.txt"
fetch_source libzstd
fetch_source libsodium
rm -rf "$root/dl"

# ---- zstd: its CMake build, which also installs a CMake package (zstd::libzstd_static) ----
# -O2 as Debian builds it. Decoding of the pre-1.0 (legacy) frame formats is left out:
# nothing writes them any more.
cmake -S "$root/src/libzstd/build/cmake" -B "$root/zstd-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_LEGACY_SUPPORT=OFF \
  >"$root/zstd-configure.log" 2>&1 || {
  cat "$root/zstd-configure.log" >&2
  exit 1
}
cmake --build "$root/zstd-build" -j "$jobs" >"$root/zstd-build.log" 2>&1 || {
  tail -50 "$root/zstd-build.log" >&2
  exit 1
}
cmake --install "$root/zstd-build" >/dev/null

# ---- libsodium: built by cmake/libsodium (its own build is autotools: minutes of configure
# and libtool on two cores, for the same sources) ----
cmake -S cmake/libsodium -B "$root/sodium-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DSODIUM_SOURCE_DIR="$root/src/libsodium" \
  >"$root/sodium-configure.log" 2>&1 || {
  cat "$root/sodium-configure.log" >&2
  exit 1
}
cmake --build "$root/sodium-build" -j "$jobs" >"$root/sodium-build.log" 2>&1 || {
  tail -50 "$root/sodium-build.log" >&2
  exit 1
}
cmake --install "$root/sodium-build" >/dev/null

echo "$recipe" >"$stamp"
echo "mingw-deps: done in $((SECONDS - started)) s"
