#!/usr/bin/env bash
# scripts/demo-layout: for screens from a laptop's to a 4K one, two windows of the same size
# side by side, frames included inside the screen and apart from each other, scaled alike and
# no more than needed; refusals for a screen too small and for sizes that are not WxH.
#   demo_layout_test.sh PATH_OF_demo-layout
set -uo pipefail
layout=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The room the script keeps for a window manager's frame around each window's inside.
FRAME_SIDE=4 FRAME_TOP=36

# check SCREEN WINDOW: the layout of WINDOW-sized windows on SCREEN keeps every promise.
check() {
  local screen=$1 window=$2 out
  if ! out=$("$layout" "$screen" "$window" 2>&1); then fail "$screen $window: refused: $out"; return; fi
  local sw=${screen%x*} sh=${screen#*x} ww=${window%x*} wh=${window#*x}
  read -r _ scale < <(grep '^scale ' <<<"$out")
  read -r _ ax ay aw ah < <(grep '^alice ' <<<"$out")
  read -r _ bx by bw bh < <(grep '^bob ' <<<"$out")
  [[ -n ${scale:-} && -n ${ah:-} && -n ${bh:-} ]] || { fail "$screen: output is not scale, alice, bob: $out"; return; }
  [[ $aw -eq $bw && $ah -eq $bh ]] || fail "$screen: the two windows differ in size"
  # The size is the natural size times the scale, rounded up.
  awk -v s="$scale" -v ww="$ww" -v wh="$wh" -v w="$aw" -v h="$ah" \
    'BEGIN { exit !(s > 0 && s <= 1 && w >= ww * s && w < ww * s + 1 && h >= wh * s && h < wh * s + 1) }' \
    || fail "$screen: $aw x $ah is not $window scaled by $scale"
  # Frames included: inside the screen, and alice's entirely left of bob's.
  for r in "$ax $ay $aw $ah" "$bx $by $bw $bh"; do
    read -r x y w h <<<"$r"
    ((x - FRAME_SIDE >= 0 && y - FRAME_TOP >= 0 && x + w + FRAME_SIDE <= sw && y + h + FRAME_SIDE <= sh)) \
      || fail "$screen: the window at $x,$y ${w}x$h (with its frame) leaves the screen"
  done
  ((ax + aw + FRAME_SIDE <= bx - FRAME_SIDE)) || fail "$screen: the windows overlap ($ax+$aw against $bx)"
  # No smaller than needed: a scaled pair fills most of the width or of the height.
  if awk -v s="$scale" 'BEGIN { exit !(s < 1) }'; then
    local used_w=$((bx + bw + FRAME_SIDE - (ax - FRAME_SIDE))) used_h=$((ah + FRAME_TOP + FRAME_SIDE))
    ((used_w * 10 >= sw * 9 || used_h * 10 >= sh * 8)) || fail "$screen: scaled to $scale where more would fit"
  fi
}

for screen in 1600x900 1920x1080 1366x768 1280x1024 1280x720 1024x768 2560x1440 3840x2160 3440x1440 1080x1920 2000x300; do
  check "$screen" 996x469
done
check 1600x900 640x400
check 800x600 380x250

# Known answers: the screen of the demo's picture, and a screen where both fit unscaled.
# expect WANT ARGS...: demo-layout ARGS prints exactly WANT.
expect() {
  local want=$1 got
  shift
  got=$("$layout" "$@" 2>&1) || true
  [[ $got == "$want" ]] || fail "demo-layout $*: got [$got], want [$want]"
}
expect $'scale 0.77\nalice 21 301 767 362\nbob 812 301 767 362' 1600x900
expect $'scale 1.00\nalice 912 877 996 469\nbob 1932 877 996 469' 3840x2160

# Refusals: exit status 2 and a message, nothing on standard output.
for args in "640x480" "300x200 996x469" "1600" "1600x0" "0x900" "1600x900 996" "abcxdef" "1600x900 996x469 extra" ""; do
  out=$("$layout" $args 2>/dev/null); status=$?
  err=$("$layout" $args 2>&1 >/dev/null)
  [[ $status -eq 2 && -z $out && -n $err ]] || fail "demo-layout $args: status $status, output [$out], message [$err]"
done

[[ $failures -eq 0 ]] && echo "demo layout: all cases hold"
exit $((failures > 0))
