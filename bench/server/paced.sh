#!/usr/bin/env bash
# Paced load of zuvichat-server beside nginx, in one run: bench_paced_clients plays chat
# clients with the client's exact bytes and rhythm (per request connect, 200 ms, send, 200 ms,
# read to the server's close, close; a retrieve every 4 s and an online check every 7 s per
# client, a send now and then) against nginx serving a static file (the anchor) and against
# the chat server, at several client counts, each without and with idle and dripping sockets
# held open. Prints one table and writes it into docs/performance.md between the paced-load
# markers (ZUVICHAT_PACED_TAG names another pair, to keep the figures of another server).
#
# Usage: bench/server/paced.sh [BUILD_DIR]   (default build/; needs nginx and sqlite3)
# Environment: ZUVICHAT_PACED_CLIENTS (default "2000 7000 20000"), ZUVICHAT_PACED_SECONDS
# (default 20) per point, ZUVICHAT_PACED_USERS (default 2000) accounts the clients play,
# ZUVICHAT_PACED_IDLE (2000) and ZUVICHAT_PACED_DRIP (500) held sockets,
# ZUVICHAT_PACED_WARM_UP (32) warm-up retrieves at once,
# ZUVICHAT_PACED_SOURCES (default 32) loopback source addresses, ZUVICHAT_PACED_SERVER
# (default BUILD_DIR/bin/zuvichat-server) the server program,
# ZUVICHAT_PACED_NAME its name in the table, ZUVICHAT_PACED_TAG (default paced-load) the
# markers, ZUVICHAT_PACED_DOC=0 to leave docs/performance.md alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=${ZUVICHAT_PACED_SERVER:-$build/bin/zuvichat-server}
generator=$build/bin/bench_paced_clients
client_counts=${ZUVICHAT_PACED_CLIENTS:-2000 7000 20000}
seconds=${ZUVICHAT_PACED_SECONDS:-20}
users=${ZUVICHAT_PACED_USERS:-2000}
idle=${ZUVICHAT_PACED_IDLE:-2000}
drip=${ZUVICHAT_PACED_DRIP:-500}
server_name=${ZUVICHAT_PACED_NAME:-zuvichat-server}
tag=${ZUVICHAT_PACED_TAG:-paced-load}
doc=$root/docs/performance.md
password=paced-pw
# Clients from several loopback addresses: as many times the ephemeral port range towards
# each server port, and fewer connections per address than a per-address limit allows.
source_count=${ZUVICHAT_PACED_SOURCES:-32}
sources=$(seq -s, -f '127.0.0.%g' 1 "$source_count")

for tool in nginx sqlite3 awk curl python3; do
  command -v "$tool" >/dev/null || { echo "paced.sh needs $tool (apt-get install nginx-light sqlite3 curl)"; exit 1; }
done
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }
[[ -x $generator ]] || { echo "no $generator: build first (scripts/build)"; exit 1; }

# Every connection is a descriptor on both sides, and the held sockets stay open.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# The accounts lu0 .. lu(users-1), as bench_paced_clients names them. add-user makes the
# first (one Argon2id hash); the others get a copy of its hash, since they share the password:
# 20,000 separate hashes would take minutes. All are registered, as running clients are.
db=$work/paced.db
printf '%s\n' "$password" | "$server_bin" add-user --db "$db" lu0 1000000 1000000000 >/dev/null
copy_sqlite_users "$db" "$users"

server_port=$(free_port)
"$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$server_port" 2>/dev/null &
server_pid=$!

# nginx answers the client's POST with a static file of the retrieve reply's body: its static
# module refuses POST to a file that exists (405), and the error page is the file, sent with 200.
mkdir -p "$work/www/chat" "$work/nginx-temp"
chmod -R 755 "$work/www"
printf '[[http_status=NO]]' >"$work/www/static.txt"
cp "$work/www/static.txt" "$work/www/chat/chatserv.php"
chmod 644 "$work/www/static.txt" "$work/www/chat/chatserv.php"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx-temp;
  proxy_temp_path $work/nginx-temp;
  fastcgi_temp_path $work/nginx-temp;
  uwsgi_temp_path $work/nginx-temp;
  scgi_temp_path $work/nginx-temp;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $work/www;
    location = /chat/chatserv.php { error_page 405 =200 /static.txt; }
  }
}
CONF
nginx -c "$work/nginx.conf" &
nginx_pid=$!

for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done
sleep 0.5
check=$(curl -s --http1.0 --data-binary 'a=retrievingchattext' "http://127.0.0.1:$nginx_port/chat/chatserv.php" || true)
[[ $check == "[[http_status=NO]]" ]] || { echo "nginx does not answer the client's POST: $check"; exit 1; }
nginx_pids=$(echo "$nginx_pid" $(pgrep -P "$nginx_pid") | tr ' ' ',')

# point NAME PORT PIDS CLIENTS IDLE DRIP [OPTIONS...]: one run; its RESULT line into $work/result.
point() {
  local name=$1 port=$2 pids=$3 clients=$4 held_idle=$5 held_drip=$6
  shift 6
  local out=$work/point-$RANDOM$RANDOM.txt
  "$generator" --host "127.0.0.1:$port" --clients "$clients" --users "$users" --password "$password" \
    --seconds "$seconds" --idle "$held_idle" --drip "$held_drip" --source "$sources" --pid "$pids" \
    --warm-up-parallel "${ZUVICHAT_PACED_WARM_UP:-32}" --label "$name" "$@" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  sed 's/^/  /' "$out" >&2
  grep '^RESULT ' "$out" >"$work/result"
  sleep 2  # the server settles: closed sockets gone, threads back
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

table=$work/table.md
{
  echo "| server | clients | idle + dripping (open at the end, reopened) | expected req/s | achieved req/s | delay p50 / p99 / max (ms) | connect p99 / max (ms) | errors | RSS at most (MB) | threads at most |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|"
} >"$table"
row() {
  local r=$1
  local kinds held delay connect
  kinds=$(field "$r" error_kinds)
  [[ $kinds == none ]] && kinds=0 || kinds=$(field "$r" errors)" (${kinds//,/, })"
  held="$(field "$r" idle) + $(field "$r" drip)"
  [[ $held == "0 + 0" ]] || held="$held ($(field "$r" held_open), $(field "$r" held_reopened))"
  # No request answered: no delay to show.
  delay="$(field "$r" p50_ms) / $(field "$r" p99_ms) / $(field "$r" max_ms)"
  connect="$(field "$r" connect_p99_ms) / $(field "$r" connect_max_ms)"
  if [[ $(field "$r" ok) == 0 ]]; then delay="-"; connect="-"; fi
  echo "| $(field "$r" label) | $(field "$r" clients) | $held | $(field "$r" expected_rps) |" \
    "$(field "$r" achieved_rps) | $delay | $connect | $kinds | $(field "$r" rss_mb) | $(field "$r" threads) |" >>"$table"
}

for clients in $client_counts; do
  echo "== $clients clients" >&2
  point nginx "$nginx_port" "$nginx_pids" "$clients" 0 0 --no-warm-up && row "$(cat "$work/result")"
  point "$server_name" "$server_port" "$server_pid" "$clients" 0 0 && row "$(cat "$work/result")"
  point nginx "$nginx_port" "$nginx_pids" "$clients" "$idle" "$drip" --no-warm-up && row "$(cat "$work/result")"
  point "$server_name" "$server_port" "$server_pid" "$clients" "$idle" "$drip" && row "$(cat "$work/result")"
done

machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
command_text="bench/server/paced.sh"
[[ -n ${ZUVICHAT_PACED_SERVER:-} ]] && command_text="ZUVICHAT_PACED_SERVER=$server_bin ZUVICHAT_PACED_NAME=$server_name ZUVICHAT_PACED_TAG=$tag $command_text"
{
  echo "<!-- $tag:begin -->"
  echo "Measured $(date -u +%Y-%m-%d) on $machine (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end), with"
  echo "\`$command_text\`: $seconds s per point, $users accounts, clients from the $source_count source addresses 127.0.0.1 to 127.0.0.$source_count;"
  echo "held sockets that the server closed are reopened a second later."
  echo
  cat "$table"
  echo "<!-- $tag:end -->"
} >"$work/block.md"

[[ ${ZUVICHAT_PACED_DOC:-1} != 0 ]] && write_doc_block "$doc" "$tag" "$work/block.md"
cat "$work/block.md"
