#!/usr/bin/env bash
# Builds the release configuration and runs the daemon in the foreground on a Unix socket, with a token file
# it creates on first use. Arguments are passed on to the daemon (a later option wins over the default).
# Environment: SERVICE_DAEMON_TOKEN_FILE uses that token file instead of generating one; BUILD_ROOT puts the
# build folder elsewhere than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}"
build=$(realpath -m "${BUILD_ROOT:-build}/release")
mkdir -p "$build"
build_log=$build/build.log
if ! { cmake --preset release -B "$build" && cmake --build "$build" -j 2 --target service-daemon service-daemon-ctl fakecore; } \
  >"$build_log" 2>&1; then
  tail -n 60 "$build_log"
  echo "build failed (full output in $build_log)" >&2
  exit 1
fi

state=${XDG_RUNTIME_DIR:-/tmp/service-daemon-$(id -u)}
(umask 077 && mkdir -p "$state")
socket=$state/service-daemon.sock
token=${SERVICE_DAEMON_TOKEN_FILE:-$state/token}
if [[ -z ${SERVICE_DAEMON_TOKEN_FILE:-} && ! -s $token ]]; then
  (umask 077 && head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n' >"$token")
  chmod 0600 "$token"
fi
core=$(command -v sing-box || true)
[[ -n $core ]] || core=$build/bin/fakecore

cat <<INFO
service-daemon $("$build/bin/service-daemon" --version)
  socket      $socket
  token file  $token
  core        $core
Stop it with Ctrl-C.
INFO
exec "$build/bin/service-daemon" --listen "unix:$socket" --token-file "$token" --singbox "$core" "$@"
