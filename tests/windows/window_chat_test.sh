#!/usr/bin/env bash
# zuvichat.exe under wine on Xvfb against the Linux programs on 127.0.0.1:
# - its window opens with its caption, and its first exchange (the server list) is byte for byte
#   the Linux client's: the request, the whole reply and the body it kept, and the list it wrote;
# - it chats with the Linux client (the end-to-end client's chat-alice role, its real Qt window
#   driven by Qt Test) through the Linux server: bob's side is the Windows window, driven through
#   its controls by dialog_driver.exe; alice checks every line, mark and balance on her side, and
#   both programs end by "Quit ZuviChat" with 1;
# - a screenshot of the Windows window in the middle of the chat goes to SHOTS when given.
# Usage: window_chat_test.sh LINUX_BIN_FOLDER WINDOWS_BIN_FOLDER [SHOTS]
set -euo pipefail
linux=$1
windows=$2
shots=${3:-}
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
pids=()
# The wine server of the prefix holds one desktop, made on the display of the first program
# that needed one: this test runs alone (ctest RUN_SERIAL), after the prefix's server of the
# console tests has gone, and ends its own server when done.
wine_server_gone() { timeout 60 wineserver --wait >/dev/null 2>&1 || true; }
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver --wait >/dev/null 2>&1 || true  # gone before the next test starts wine
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log "$work"/sync/*.log; do [[ -f $log ]] && { echo "--- $log"; tail -n 20 "$log"; }; done
  exit 1
}
# Waits until the command holds, at most $1 seconds (in tenths).
within() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  "$@"
}
cd "$work"
mkdir -p server sync alice bob linux-first windows-first
wine_server_gone

# A display of our own.
exec 3>display
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >xvfb.log 2>&1 &
pids+=($!)
exec 3>&-
within 20 test -s display || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 display)

# The Linux server with both accounts.
alice_pw="Alice's pw & more"
bob_pw="b0b-Pa55"
printf '%s\n' "$alice_pw" | "$linux/zuvichat-server" add-user --db server/server.db alice 1001 100 >>server.log 2>&1
printf '%s\n' "$bob_pw" | "$linux/zuvichat-server" add-user --db server/server.db bob 1002 50 >>server.log 2>&1
# Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
as_root=()
[[ $(id -u) == 0 ]] && as_root=(--user root)
"$linux/zuvichat-server" serve --db server/server.db --listen 127.0.0.1:0 "${as_root[@]}" 2>server.log &
pids+=($!)
within 20 grep -q 'serving on 127.0.0.1:' server.log || fail "the server did not start"
port=$(grep -o 'serving on 127.0.0.1:[0-9]*' server.log | head -n 1 | cut -d: -f2)
export ZUVICHAT_SERVER_HOST=127.0.0.1:$port

# 1. The first exchange, by each client in a fresh folder.
first=(g_http_total_post_str_tsk01.txt g_http_recv_msg_tsk01_head_body.htm g_http_recv_msg_tsk01_body.htm g_chat_serv_list.txt)
(cd linux-first && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/sync" exec "$linux/zuvichat") >linux-first.log 2>&1 &
linux_first=$!
pids+=($linux_first)
(cd windows-first && exec wine "$windows/zuvichat.exe") >windows-first.log 2>&1 &
windows_first=$!
pids+=($windows_first)
for side in linux-first windows-first; do
  within 60 test -s "$side/settings/g_chat_serv_list.txt" || fail "$side fetched no server list"
done
# The copies are written one after the other: each is awaited until both sides have the same
# bytes, and the last look must find them so.
for file in "${first[@]}"; do
  within 20 cmp -s linux-first/settings/"$file" windows-first/settings/"$file" || true
  cmp linux-first/settings/"$file" windows-first/settings/"$file" || fail "$file differs between the clients"
done
within 20 xdotool search --name '^ZuviChat$' >/dev/null || fail "no window titled ZuviChat"
kill "$linux_first" "$windows_first" 2>/dev/null || true
wait "$linux_first" "$windows_first" 2>/dev/null || true
within 20 bash -c '! xdotool search --name "^ZuviChat" >/dev/null' || fail "the first window did not close"

# 2. The chat: alice on Linux, bob on Windows.
printf '%s' "$alice_pw" >sync/alice.pw
rounds=3
(cd alice && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/sync" exec "$linux/e2e_client" chat-alice --sync "$work/sync" \
  --rounds $rounds) >alice.log 2>&1 &
alice=$!
pids+=($alice)
(cd bob && exec wine "$windows/zuvichat.exe") >bob.log 2>&1 &
bob=$!
pids+=($bob)
wine "$windows/dialog_driver.exe" chat-bob "$work/sync" $rounds >driver.log 2>&1 &
driver=$!
pids+=($driver)
shot_taken=0
for ((i = 0; i < 1800 && shot_taken == 0; i++)); do
  if [[ -f sync/windows-shot.ready ]]; then
    if [[ -n $shots ]]; then
      id=$(xdotool search --name '^ZuviChat' | head -n 1)
      mkdir -p "$shots"
      import -window "$id" "$shots/zuvichat-windows.png" || true
    fi
    touch sync/windows-shot.taken
    shot_taken=1
  fi
  kill -0 "$alice" 2>/dev/null || break
  sleep 0.1
done
set +e
wait "$alice"
alice_status=$?
set -e
[[ $alice_status == 1 ]] || fail "alice's Linux client ended with $alice_status, not 1 after Quit"
touch sync/bob.quit
set +e
wait "$driver"
driver_status=$?
wait "$bob"
bob_status=$?
set -e
[[ $driver_status == 0 ]] || fail "bob's side failed (driver status $driver_status)"
[[ $bob_status == 1 ]] || fail "zuvichat.exe ended with $bob_status, not 1 after Quit"
key=$(cat sync/shared.key)
[[ $(cat bob/keys/a.txt) == "alice,$key;"$'\r' ]] || fail "bob's address book file: $(cat -A bob/keys/a.txt)"
echo "window and chat across: the first exchange is the Linux client's byte for byte, and $rounds rounds crossed"
