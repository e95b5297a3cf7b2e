#!/usr/bin/env bash
# Runs a Windows program under wine, for the tests and their discovery:
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#   wine-run.sh PREFIX --stop      stops the wineserver that runs with PREFIX
# A WINEPREFIX set by the caller wins over PREFIX; its wineserver and its session (see
# start_session) are then the caller's to start and stop. Otherwise the first run creates
# PREFIX, and a lingering wineserver keeps later runs to milliseconds.
set -euo pipefail
prefix=$1
shift
if [ -n "${WINEPREFIX-}" ]; then
  [ "${1-}" = --stop ] && exit 0
  owned=false
else
  export WINEPREFIX=$prefix
  owned=true
fi
export WINEDEBUG=-all
# Wine takes the character set of file names and arguments from the locale.
export LC_ALL=C.UTF-8
# Neither .NET nor a web browser engine is needed, so no installer is offered for them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit loader, named by its own path: where dpkg also knows armhf (the ARM builds),
# installing wine brings in wine32:armhf as well, which the wine command prefers and which
# cannot run a Windows program here.
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
export WINELOADER=$loader
# Touched by every run while the wineserver it started lingers.
session=$WINEPREFIX.session

if [ "${1-}" = --stop ]; then
  rm -f "$session"
  wineserver -k 2>/dev/null || true
  exit 0
fi

# Without a caller's WINEPREFIX: a wineserver that stays up two minutes after its last
# program ends, and wine's own services started by wineboot (which creates PREFIX the first
# time). Those services inherit the descriptors of whatever starts them and live as long as
# the wineserver; started here, they hold none of the caller's, so that a reader of the
# program's output sees its end when the program ends.
start_session() {
  wineserver -p120
  # A mark younger than the wineserver's lingering means the session still runs.
  [ -n "$(find "$session" -newermt '-60 seconds' 2>/dev/null)" ] || "$WINELOADER" wineboot
  touch "$session"
}
if $owned; then
  export -f start_session
  export session
  mkdir -p "$WINEPREFIX"
  # The lock is not handed on: the wineserver it starts would hold it for its whole life.
  flock --close "$WINEPREFIX.lock" bash -c start_session </dev/null >/dev/null 2>&1
fi
exec "$loader" "$@"
