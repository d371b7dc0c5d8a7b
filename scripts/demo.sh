#!/usr/bin/env bash
# The launcher's whole job on loopback: publish a small sample app, signed with a throwaway
# minisign key, serve the release over HTTPS with nginx and a throwaway CA, install it, refuse
# an index changed on the server, update it, roll back an update whose app crashes at start,
# and skip that release at the next start. Everything it makes stays under ./demo-out/;
# nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/demo-out"

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() { printf '\ndemo failed: %s\n' "$*" >&2; exit 1; }

say "Installing what is missing and building tarn-launcher and tarn-publish (a few minutes the first time)"
scripts/deps.sh --no-mingw-libs
mkdir -p "$out"
cmake --preset dev >"$out/build.log" 2>&1 || { cat "$out/build.log"; die "cmake configure"; }
cmake --build --preset dev --target tarn-launcher tarn-publish -j "$(nproc)" \
  >>"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; die "build (see $out/build.log)"; }
launcher="$root/build/dev/tarn-launcher"
publisher="$root/build/dev/tarn-publish"
note "built $launcher"
note "built $publisher"

# A fresh start every time; keep the build log.
find "$out" -mindepth 1 -maxdepth 1 ! -name build.log -exec rm -rf {} +
release="$out/release"
install="$out/install"
progress="$out/progress.json"
log="$install/launcher.log"
keys="$out/keys"
mkdir -p "$out/trees" "$out/runs" "$keys"

server_dir="$out/server"
trap 'scripts/serve_release.sh stop "$server_dir"' EXIT

# ---- the sample app ----

# make_tree VERSION EXIT_CODE: the app's build tree, laid out like its install directory.
make_tree() {
  local version=$1 code=$2 t="$out/trees/v$1"
  mkdir -p "$t/build/shell/lib" "$t/frontend/dist" "$t/tools" "$t/components/attachments/demo-pack"
  cat >"$t/build/shell/app" <<EOF
#!/bin/sh
# The sample app: says which version runs, then ends with status $code.
echo "[app] demo app $version started from \$(pwd)"
if [ $code -ne 0 ]; then echo "[app] demo app $version: cannot load lib/core.so, giving up" >&2; fi
exit $code
EOF
  chmod 755 "$t/build/shell/app"
  echo "core library $version" >"$t/build/shell/lib/core.so"
  echo '{"theme": "dark"}' >"$t/build/shell/settings.json"
  echo "<html><body>Demo app $version</body></html>" >"$t/frontend/dist/index.html"
  printf 'import sys\nprint("demo pack", sys.version)\n' >"$t/components/attachments/demo-pack/layer.py"
  echo "$t"
}

v1=$(make_tree 1.0.0 0)
echo "Tools for the demo app." >"$v1/tools/readme.txt"
printf '#!/bin/sh\necho convert\n' >"$v1/tools/convert.sh" && chmod 755 "$v1/tools/convert.sh"

v2=$(make_tree 2.0.0 0)
printf '#!/bin/sh\necho convert v2\n' >"$v2/tools/convert.sh" && chmod 755 "$v2/tools/convert.sh"
echo "console.log('new in 2.0.0')" >"$v2/frontend/dist/app.js"
# tools/readme.txt is gone in 2.0.0

v3=$(make_tree 3.0.0 1)
cp -p "$v2/tools/convert.sh" "$v3/tools/convert.sh"
echo "console.log('3.0.0')" >"$v3/frontend/dist/app.js"
echo "new in 3.0.0" >"$v3/tools/notes.txt"

cat >"$out/trees/components.json" <<'EOF'
{
  "attachment.demo-pack": {"kind": "python-layer", "version": "1.0", "display_name": "Demo Pack"},
  "shell": {"display_name": "Demo App"}
}
EOF

# ---- helpers ----

publish() {
  local version=$1
  "$publisher" -tree "$out/trees/v$version" -out "$release" -version "$version" \
    -components "$out/trees/components.json" -sign-key "$keys/release.key" \
    >"$out/runs/publish-$version.txt" 2>&1 ||
    { cat "$out/runs/publish-$version.txt"; die "publishing $version"; }
  sed 's/^/   /' "$out/runs/publish-$version.txt"
}

# progress_field KEY: the top-level member KEY of the progress file (the first one in it).
progress_field() {
  grep -o "\"$1\": *[^,}]*" "$progress" 2>/dev/null | head -1 | sed -E 's/^[^:]*: *"?//; s/"$//' || true
}

# run_launcher NAME [OPTIONS...]: one launcher run, trusting the release key; prints the lines
# that tell the story. A run that the story expects to fail is named "refused-...".
run_launcher() {
  local name=$1 status=0
  local story='^(latest\.json: (version|signature)|latest\.json does not|update: |app |rollback|quarantine: |\[FATAL\]|warning: |\[app\])'
  shift
  [ "${1:-}" != -dry-run ] || story='^(latest\.json: version|\[FATAL\]|warning: |\[dry-run\]|  [+-] )'
  SSL_CERT_FILE="$CA_FILE" "$launcher" -server "$SERVER_URL" -install "$install" \
    -trusted-keys "$keys/release.pub" -progress-file "$progress" "$@" \
    >"$out/runs/$name.txt" 2>&1 || status=$?
  sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##' "$out/runs/$name.txt" | grep -E "$story" |
    sed 's/^/   /' | uniq || true
  note "launcher exit status $status; progress file: $(progress_field status)," \
    "$(progress_field completed_files)/$(progress_field total_files) files"
  if [[ "$name" == refused-* ]]; then
    [ "$status" -eq 1 ] || die "the launcher should have refused (see $out/runs/$name.txt)"
    note "progress file error: $(progress_field error)"
  else
    [ "$status" -eq 0 ] || die "the launcher failed (see $out/runs/$name.txt and $log)"
  fi
}

# matches VERSION: the install directory holds exactly that version's files.
matches() {
  local t="$out/trees/v$1" dir
  for dir in build/shell frontend/dist tools components/attachments/demo-pack; do
    diff -r -x '.*' -x launcher.log "$t/$dir" "$install/$dir" >/dev/null 2>&1 || return 1
  done
  [ ! -e "$install/.tarn-update-state.json" ]
}

expect_install() {
  if matches "$1"; then
    note "install dir now holds exactly version $1; $2"
  else
    { diff -r -x '.*' "$out/trees/v$1" "$install" 2>&1 || true; } | head -20 | sed 's/^/   /'
    die "the install dir does not hold version $1"
  fi
}

# ---- the story ----

say "Making a throwaway signing key pair with minisign (no password: minisign -G -W)"
minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >"$out/runs/minisign-G.txt" 2>&1 ||
  { cat "$out/runs/minisign-G.txt"; die "minisign -G"; }
note "public key $keys/release.pub (given to the launcher with -trusted-keys)"
note "secret key $keys/release.key (given to tarn-publish with -sign-key)"

say "Publishing 1.0.0 into $release, signed"
publish 1.0.0
note "minisign itself checks the signed index: $(minisign -Vm "$release/latest.json" \
  -p "$keys/release.pub" | head -1)"

say "Serving the release directory with nginx over HTTPS"
server_env=$(scripts/serve_release.sh start "$release" "$server_dir") || die "nginx did not start"
eval "$server_env"
note "base URL $SERVER_URL, throwaway CA $CA_FILE (given to the launcher as SSL_CERT_FILE)"

mkdir -p "$install"
say "First run: fresh install of 1.0.0 into $install, then start the app"
run_launcher 1-install -exe build/shell/app
expect_install 1.0.0 "the app ended cleanly inside the 15 s window, so the update is confirmed"

say "Publishing 2.0.0: app and core library changed, frontend/dist/app.js added, tools/readme.txt removed"
publish 2.0.0

say "What would change (dry run)"
run_launcher 2-dry-run -dry-run

say "Someone without the key changes one byte of latest.json on the server"
cp "$release/latest.json" "$out/latest.json.good"
sed -i 's/"version": "2.0.0"/"version": "2.0.1"/' "$release/latest.json"
run_launcher refused-changed-index -exe build/shell/app
expect_install 1.0.0 "the launcher refused the index before using it; nothing was touched"
cp "$out/latest.json.good" "$release/latest.json"
note "latest.json restored as published"

say "Second run: update to 2.0.0, then start the app"
run_launcher 2-update -exe build/shell/app
expect_install 2.0.0 "replaced files went to a backup, which the confirmation removed"

say "Publishing 3.0.0, whose app crashes at start"
publish 3.0.0

say "Third run: update to 3.0.0; the app crashes inside the 15 s window"
run_launcher 3-crash -exe build/shell/app
expect_install 2.0.0 "the crash rolled the update back to 2.0.0"
note "the restored app says: $(cd "$install" && build/shell/app 2>&1 | head -1)"
note "3.0.0's manifest is now in $install/.tarn-quarantine.json"

say "Fourth run: latest.json still names 3.0.0, which this machine rolled back"
blobs_before=$(grep -c 'GET /blobs/' "$server_dir/access.log" || true)
run_launcher 4-skip -exe build/shell/app
expect_install 2.0.0 "3.0.0 was skipped and 2.0.0's app started as before"
note "blobs downloaded by this run: $(($(grep -c 'GET /blobs/' "$server_dir/access.log" || true) - blobs_before));" \
  "progress phase: $(progress_field phase)"
note "(a fixed release, even 3.0.0 again with a new build, is installed as usual;"
note " -retry-update or TARN_RETRY_UPDATE=1 tries 3.0.0 itself once more)"

say "Stopping nginx"
scripts/serve_release.sh stop "$server_dir"
trap - EXIT
note "nothing is left running"

say "Where to look"
note "launcher log:     $log"
note "progress file:    $progress"
note "install dir:      $install"
note "release dir:      $release (latest.json, latest.json.minisig, manifests/, blobs/)"
note "signing keys:     $keys (throwaway, made for this demo)"
note "each run's output: $out/runs/"
