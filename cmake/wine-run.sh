#!/usr/bin/env bash
# Runs a Windows program under wine, for the tests and their discovery:
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#   wine-run.sh PREFIX --stop      stops the wineserver that runs with PREFIX
# A WINEPREFIX set by the caller wins over PREFIX; its wineserver is then the caller's to
# start and stop. Otherwise the first run creates PREFIX, and a lingering wineserver keeps
# later runs to milliseconds.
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

if [ "${1-}" = --stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1'
fi
# Stays up two minutes after its last program ends; does nothing when one already runs.
# It must not hold the caller's output open, or ctest would wait for it to end.
if $owned; then wineserver -p120 </dev/null >/dev/null 2>&1 || true; fi
exec wine "$@"
