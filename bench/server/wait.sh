#!/usr/bin/env bash
# Waiting clients: bench_wait_clients holds one waiting retrieve per client on the chat server
# and sends to them at a steady rate, on one server on SQLite and on two servers sharing one
# PostgreSQL (waits held on one, sends through the other, woken by LISTEN/NOTIFY). Prints one
# table (the wake delay from send acknowledged to reply read, p50/p99/max; errors; sends not
# delivered; the waiting server's RSS and threads with every wait held) and writes it into
# docs/performance.md between the wait-load markers.
#
# Usage: bench/server/wait.sh [BUILD_DIR]   (default build/; needs sqlite3 and postgresql)
# Environment: ZUVICHAT_WAIT_CLIENTS (default 15000), ZUVICHAT_WAIT_SECONDS (20) of sends,
# ZUVICHAT_WAIT_RATE (200) sends a second, ZUVICHAT_WAIT_USERS (2000) accounts,
# ZUVICHAT_WAIT_DOC=0 to leave docs/performance.md alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
generator=$build/bin/bench_wait_clients
clients=${ZUVICHAT_WAIT_CLIENTS:-15000}
seconds=${ZUVICHAT_WAIT_SECONDS:-20}
rate=${ZUVICHAT_WAIT_RATE:-200}
users=${ZUVICHAT_WAIT_USERS:-2000}
password=paced-pw
doc=$root/docs/performance.md
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -x $server_bin && -x $generator ]] || { echo "build first (scripts/build)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
server_pids=()
cleanup() {
  stop_servers
  stop_bench_postgres
  rm -rf "$work"
}
trap cleanup EXIT

make_users() {
  local db=$1
  printf '%s\n' "$password" | "$server_bin" add-user --db "$db" lu0 1000000 1000000000 >/dev/null
  if [[ $db == postgresql:* ]]; then
    psql -d "$2" -c "INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at)
      SELECT 'lu' || i, (1000000 + i)::text, (SELECT pw_hash FROM accounts WHERE name = 'lu0'), 1000000000, true,
             extract(epoch FROM now())::bigint FROM generate_series(1, $users - 1) i; ANALYZE;"
  else
    copy_sqlite_users "$db" "$users"
  fi
}

# serve DB: one server on a fresh port; sets port and appends its pid to server_pids.
serve() {
  port=$(free_port)
  "$server_bin" serve "${serve_user[@]}" --db "$1" --listen "127.0.0.1:$port" --verified-cache none 2>/dev/null &
  server_pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  echo "the server did not start"; exit 1
}

# run NAME WAIT_PORT SEND_PORT WAIT_PID: one measurement; a row of the table into $work/rows.
run() {
  local name=$1 wait_port=$2 send_port=$3 pid=$4
  "$generator" --wait-port "$wait_port" --send-port "$send_port" --clients "$clients" --users "$users" \
    --seconds "$seconds" --rate "$rate" --password "$password" >"$work/out" 2>"$work/err" &
  local gen=$!
  # Every wait held and the sends under way: the server's size then (the generator says when).
  for _ in $(seq 600); do grep -q "sending" "$work/err" 2>/dev/null && break; sleep 0.5; done
  sleep $(( seconds / 2 ))
  local rss threads
  rss=$(awk '/VmRSS/ {printf "%.0f MiB", $2 / 1024}' "/proc/$pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
  wait "$gen"
  cat "$work/out"
  awk -v name="$name" -v rss="$rss" -v threads="$threads" '{
    for (i = 1; i < NF; i++) f[$i] = $(i + 1)
    printf "| %s | %s | %s | %s | %s ms | %s ms | %s ms | %s | %s | %s | %s |\n", name, f["clients"], f["held"],
      f["sends"], f["p50"], f["p99"], f["max"], f["errors"] + f["connect-failures"], f["not-delivered"], rss, threads
  }' "$work/out" >>"$work/rows"
}

: >"$work/rows"
mkdir -p "$work/sqlite"
make_users "$work/sqlite/chat.db"
serve "$work/sqlite/chat.db"
run "1 server, SQLite" "$port" "$port" "${server_pids[0]}"
stop_servers

if [[ -n $pg_bin && -x $pg_bin/initdb ]]; then
  start_bench_postgres "$work" "$pg_bin"
  psql -d postgres -c "CREATE DATABASE waits"
  db="postgresql:///waits?host=$work&user=postgres"
  "$server_bin" migrate --db "$db" >/dev/null
  make_users "$db" waits
  serve "$db"
  port_a=$port
  serve "$db"
  port_b=$port
  run "2 servers, one PostgreSQL (wait on B, send through A)" "$port_b" "$port_a" "${server_pids[1]}"
  stop_servers
fi

command_text="bench/server/wait.sh"
[[ $clients != 15000 || $seconds != 20 || $rate != 200 ]] &&
  command_text="ZUVICHAT_WAIT_CLIENTS=$clients ZUVICHAT_WAIT_SECONDS=$seconds ZUVICHAT_WAIT_RATE=$rate $command_text"
machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
{
  echo "<!-- wait-load:begin -->"
  echo "\`$command_text\` ($(date -u +%F), $machine): $clients clients from 32 loopback addresses, each"
  echo "holding a wait of 25 s for its own pair of the $users accounts and asking again when answered;"
  echo "sends at $rate a second for $seconds s to clients whose wait is held, each account's password"
  echo "checked once on each server first. The delay runs from the send's reply read to the waiting"
  echo "client's reply read (0 when the wake's reply came first: the wait is woken as the send"
  echo "commits); RSS and threads are the waiting server's with every wait held. Beside the paced"
  echo "poll above: there each client costs a request every 4 s; here a held wait costs a socket and"
  echo "a registry entry, and a request only when something comes or after 25 s."
  echo
  echo "| set-up | clients | waits open at the end | sends | wake p50 | wake p99 | wake max | errors | not delivered | RSS | threads |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  cat "$work/rows"
  echo "<!-- wait-load:end -->"
} >"$work/block"
cat "$work/block"
[[ ${ZUVICHAT_WAIT_DOC:-1} == 0 ]] || write_doc_block "$doc" wait-load "$work/block" "## Waiting clients"
