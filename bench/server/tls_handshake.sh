#!/usr/bin/env bash
# The server's CPU per poll in plain HTTP, in TLS with a full handshake each time, and in TLS
# resuming the session: the client's own transport (bench_tls_polls, 4 threads, one connection
# per poll) against one server answering its TLS and its plain address, the server's CPU ticks
# read from /proc before and after each run. ApacheBench makes the plain polls and a second set of
# full handshakes with the system's own OpenSSL settings (its groups as this machine sets them).
# Writes the table into docs/performance.md between the tls-handshake markers (unless
# ZUVICHAT_TLS_NO_DOC is set) and prints it.
#
# Usage: bench/server/tls_handshake.sh [BUILD_DIR]   (default build/; needs apache2-utils, openssl)
# Environment: ZUVICHAT_TLS_SERVER (another build's zuvichat-server to measure), ZUVICHAT_TLS_POLLS
# (default 2000 per run), ZUVICHAT_TLS_LABEL (a name for the rows).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=${ZUVICHAT_TLS_SERVER:-$build/bin/zuvichat-server}
polls_bin=$build/bin/bench_tls_polls
polls=${ZUVICHAT_TLS_POLLS:-2000}
label=${ZUVICHAT_TLS_LABEL:-$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo this build)}
doc=$root/docs/performance.md
threads=4

for tool in ab openssl awk; do
  command -v "$tool" >/dev/null || { echo "tls_handshake.sh needs $tool (apt-get install apache2-utils openssl)"; exit 1; }
done
[[ -x $server_bin && -x $polls_bin ]] || { echo "no $server_bin or $polls_bin: build first (scripts/build)"; exit 1; }

bench_work_folder

loopback_certificate "$work"
pin=$(openssl x509 -in "$work/server.pem" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | tr A-F a-f)
db=$work/tls.db
printf 'reader-pw\n' | "$server_bin" add-user --db "$db" reader 1001 1 >/dev/null
printf 'partner-pw\n' | "$server_bin" add-user --db "$db" partner 1003 1 >/dev/null
tls_port=$(free_port)
plain_port=$(free_port)
"$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$tls_port" --listen-plain "127.0.0.1:$plain_port" \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" 2>/dev/null &
server_pids=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null && break
  sleep 0.1
done
body='a=retrievingchattext&regdata=name%3Dreader%2Cpw%3Dreader-pw%2Cacct%3D1001%2Cchatwith%3Dpartner'
printf '%s' "$body" >"$work/body"
# The password is checked once; later polls hit the verified cache.
ab -q -n 1 -p "$work/body" -T application/x-www-form-urlencoded "http://127.0.0.1:$plain_port/chat/chatserv.php" >/dev/null

# measure NAME COMMAND...: runs the command, prints a row with the server's CPU per poll.
rows=""
measure() {
  local name=$1
  shift
  local before after out
  out=$work/run-$RANDOM.txt
  before=$(ticks_of "${server_pids[0]}")
  "$@" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  after=$(ticks_of "${server_pids[0]}")
  local hz handshakes
  hz=$(getconf CLK_TCK)
  handshakes=$(sed -n 's/.* full \([0-9]*\) resumed \([0-9]*\) .*/\1 full, \2 resumed/p' "$out")
  [[ -n $handshakes ]] || handshakes=$(awk '/^Failed requests:/ {print "failed " $3}' "$out")
  rows+="| $label | $name | $polls | $handshakes | $(awk -v t=$((after - before)) -v hz="$hz" -v n="$polls" \
    'BEGIN {printf "%.3f", t * 1000 / hz / n}') |"$'\n'
}

per_thread=$((polls / threads))
measure "plain HTTP (ab -c $threads)" ab -q -n "$polls" -c "$threads" -p "$work/body" \
  -T application/x-www-form-urlencoded "http://127.0.0.1:$plain_port/chat/chatserv.php"
measure "TLS, full handshakes (ab -c $threads, the system's OpenSSL settings)" ab -q -n "$polls" -c "$threads" \
  -p "$work/body" -T application/x-www-form-urlencoded "https://127.0.0.1:$tls_port/chat/chatserv.php"
measure "TLS, full handshakes (the client's transport, sessions forgotten)" "$polls_bin" --port "$tls_port" \
  --pin "$pin" --body "$body" --polls "$per_thread" --threads "$threads" --full
measure "TLS, resumed (the client's transport)" "$polls_bin" --port "$tls_port" --pin "$pin" --body "$body" \
  --polls "$per_thread" --threads "$threads"
stop_servers

block=$work/block.md
{
  echo "<!-- tls-handshake:begin -->"
  echo "Measured by \`bench/server/tls_handshake.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores shared with other"
  echo "work, $threads polls under way at once, one connection per poll:"
  echo
  echo "| server | polls | count | handshakes | server CPU per poll (ms) |"
  echo "|---|---|---:|---|---:|"
  printf '%s' "$rows"
  echo "<!-- tls-handshake:end -->"
} >"$block"
cat "$block"
[[ -n ${ZUVICHAT_TLS_NO_DOC:-} ]] || write_doc_block "$doc" tls-handshake "$block" "## TLS handshakes"
