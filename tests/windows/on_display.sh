#!/usr/bin/env bash
# Runs a command (a Windows test program under wine) on an Xvfb display of its own, alone on the
# prefix's wine server (ctest RUN_SERIAL): the server's one desktop is made on the display of
# the first program that needs one, so the console tests' server must be gone first, and this
# one is ended afterwards. Gives the command's status.
# Usage: on_display.sh COMMAND...
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver --wait >/dev/null 2>&1 || true  # gone before the next test starts wine
  rm -rf "$work"
}
trap cleanup EXIT
timeout 60 wineserver --wait >/dev/null 2>&1 || true
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for ((i = 0; i < 200; i++)); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
"$@"
