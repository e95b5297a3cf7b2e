#!/usr/bin/env bash
# Runs a Windows program under wine in a prefix of its own, for tests and test discovery:
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#   wine-run.sh PREFIX --stop      stops the wineserver of that prefix
# The first run creates the prefix; a lingering wineserver keeps later runs to milliseconds.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
# Wine takes the character set of file names and arguments from the locale.
export LC_ALL=C.UTF-8
# Neither .NET nor a web browser engine is needed, so no installer is offered for them.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${1-}" = --stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1'
fi
# Stays up two minutes after its last program ends; does nothing when already running.
wineserver -p120 2>/dev/null || true
exec wine "$@"
