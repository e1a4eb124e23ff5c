#!/usr/bin/env bash
# Load measurement of zuvichat-server with ApacheBench (HTTP/1.0, one request per connection,
# as the ZuviChat client sends): the authenticated "retrievingchattext" (a poll that finds no
# message, the request clients send most) and "sendingchattext" (queued, one credit taken,
# durable before the reply), beside nginx serving a static file as large as the retrieve
# reply's body, at concurrency 1, 16, 64 and 256. Several ab processes run in parallel so that
# the load generator is not the limit. Writes the table into docs/performance.md between the
# server-load markers and prints it.
#
# Usage: bench/server/load.sh [BUILD_DIR]   (default build/; needs apache2-utils and nginx)
# Environment: ZUVICHAT_LOAD_SECONDS (default 5) per run, ZUVICHAT_LOAD_PROCS (default 8)
# ab processes at most, ZUVICHAT_LOAD_REPEAT (default 2) runs of each kept best (a shared
# machine's other work only ever slows a run down), ZUVICHAT_LOAD_THREADS (default: the
# server's own default) for --threads, ZUVICHAT_LOAD_SERVER_OPTIONS more options of `serve`
# (ab connects from 127.0.0.1 alone, so at concurrency 256 the server's limit of connections
# from one address must be raised: "--max-connections-per-address 100000").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
seconds=${ZUVICHAT_LOAD_SECONDS:-5}
max_procs=${ZUVICHAT_LOAD_PROCS:-8}
repeat=${ZUVICHAT_LOAD_REPEAT:-2}
doc=$root/docs/performance.md

for tool in ab nginx awk; do
  command -v "$tool" >/dev/null || { echo "load.sh needs $tool (apt-get install apache2-utils nginx-light)"; exit 1; }
done
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }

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


# The chat server with a reader, a sender with credits enough, and their partner.
db=$work/load.db
printf 'reader-pw\n' | "$server_bin" add-user --db "$db" reader 1001 1 >/dev/null
printf 'sender-pw\n' | "$server_bin" add-user --db "$db" sender 1002 1000000000000 >/dev/null
printf 'partner-pw\n' | "$server_bin" add-user --db "$db" partner 1003 1 >/dev/null
server_port=$(free_port)
threads_opt=()
[[ -n ${ZUVICHAT_LOAD_THREADS:-} ]] && threads_opt=(--threads "$ZUVICHAT_LOAD_THREADS")
read -r -a extra_opts <<<"${ZUVICHAT_LOAD_SERVER_OPTIONS:-}"
threads_opt+=("${extra_opts[@]}")
"$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$server_port" "${threads_opt[@]}" 2>/dev/null &
server_pid=$!

# The request bodies exactly as the client writes them (a 2-block envelope for the message).
printf 'a=retrievingchattext&regdata=name%%3Dreader%%2Cpw%%3Dreader-pw%%2Cacct%%3D1001%%2Cchatwith%%3Dpartner' \
  >"$work/retrieve.body"
message=$(head -c 290 /dev/zero | tr '\0' 'a')
message="6a67${message}"
printf 'a=sendingchattext&regdata=name%%3Dsender%%2Cpw%%3Dsender-pw%%2Cacct%%3D1002%%2Cchatwith%%3Dpartner&chatmsg=%s' \
  "$message" >"$work/send.body"

# nginx with a static file of the retrieve reply's body size.
mkdir -p "$work/www" "$work/nginx-temp"
chmod 755 "$work/www"
printf '[[http_status=NO]]' >"$work/www/static.txt"
chmod 644 "$work/www/static.txt"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-temp;
  proxy_temp_path $work/nginx-temp;
  fastcgi_temp_path $work/nginx-temp;
  uwsgi_temp_path $work/nginx-temp;
  scgi_temp_path $work/nginx-temp;
  server {
    listen 127.0.0.1:$nginx_port backlog=1024;
    root $work/www;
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
# One request of each user first: the Argon2id check happens once, later ones hit the cache.
ab -q -n 1 -p "$work/retrieve.body" -T application/x-www-form-urlencoded \
  "http://127.0.0.1:$server_port/chat/chatserv.php" >/dev/null
ab -q -n 1 -p "$work/send.body" -T application/x-www-form-urlencoded \
  "http://127.0.0.1:$server_port/chat/chatserv.php" >/dev/null
check=$(curl -s --http1.0 --data-binary "@$work/retrieve.body" "http://127.0.0.1:$server_port/chat/chatserv.php" 2>/dev/null || true)
[[ -z $check || $check == "[[http_status=NO]]" ]] || { echo "unexpected retrieve reply: $check"; exit 1; }

# run_load NAME CONCURRENCY URL [BODY]: prints "requests_per_second p99_ms failed".
run_load() {
  local name=$1 conc=$2 url=$3 body=${4:-}
  local procs=$(( conc < max_procs ? conc : max_procs ))
  local per=$(( conc / procs ))
  local out=$work/run-$name-$conc-$RANDOM$RANDOM
  mkdir -p "$out"
  local start end
  local pids=()
  start=$(date +%s.%N)
  for p in $(seq "$procs"); do
    if [[ -n $body ]]; then
      ab -q -r -t "$seconds" -n 50000000 -c "$per" -g "$out/$p.tsv" -p "$body" \
        -T application/x-www-form-urlencoded "$url" >"$out/$p.txt" 2>&1 &
    else
      ab -q -r -t "$seconds" -n 50000000 -c "$per" -g "$out/$p.tsv" "$url" >"$out/$p.txt" 2>&1 &
    fi
    pids+=($!)
  done
  wait "${pids[@]}" || true
  end=$(date +%s.%N)
  local complete failed
  complete=$(awk '/^Complete requests:/ {s += $3} END {print s + 0}' "$out"/*.txt)
  # A send's reply ends in the message's id, whose length grows, and ab counts a reply of
  # another length than the first as failed: only connect, receive and exception failures and
  # replies other than 2xx count here.
  failed=$(awk '/\(Connect: / {gsub(/[(),]/, ""); s += $2 + $4 + $8} /^Non-2xx responses:/ {s += $3}
                END {print s + 0}' "$out"/*.txt)
  # ttime (5th column) of every request of every process: the exact p99 of the whole run.
  local p99
  p99=$(cat "$out"/*.tsv | awk -F'\t' 'NR > 1 && $5 ~ /^[0-9]+$/ {print $5}' | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) {print "-"} else {i = int(NR * 0.99); if (i < NR * 0.99) i++; print v[i]}}')
  awk -v c="$complete" -v s="$start" -v e="$end" -v p="$p99" -v f="$failed" \
    'BEGIN {printf "%.0f %s %d\n", c / (e - s), p, f}'
}

# best_of NAME CONCURRENCY URL [BODY]: the run_load with the most requests per second of $repeat.
best_of() {
  local best="" line
  for _ in $(seq "$repeat"); do
    line=$(run_load "$@")
    if [[ -z $best ]] || (( ${line%% *} > ${best%% *} )); then best=$line; fi
  done
  echo "$best"
}

table=$work/table.md
{
  echo "| concurrency | retrieve (req/s) | retrieve p99 (ms) | send (req/s) | send p99 (ms) | nginx static (req/s) | nginx p99 (ms) | retrieve / nginx |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$table"
chat_url="http://127.0.0.1:$server_port/chat/chatserv.php"
static_url="http://127.0.0.1:$nginx_port/static.txt"
for conc in 1 16 64 256; do
  read -r r_rps r_p99 r_fail < <(best_of retrieve "$conc" "$chat_url" "$work/retrieve.body")
  read -r s_rps s_p99 s_fail < <(best_of send "$conc" "$chat_url" "$work/send.body")
  read -r n_rps n_p99 n_fail < <(best_of nginx "$conc" "$static_url")
  ratio=$(awk -v a="$r_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  echo "| $conc | $r_rps | $r_p99 | $s_rps | $s_p99 | $n_rps | $n_p99 | $ratio |" >>"$table"
  if (( r_fail + s_fail + n_fail > 0 )); then
    echo "concurrency $conc: failed requests retrieve=$r_fail send=$s_fail nginx=$n_fail" >&2
  fi
done
# Every send above was acknowledged "Sent": count what the partner has waiting.
sent_ok=$(awk '/^Complete requests:/ {s += $3} END {print s + 0}' "$work"/run-send-*/*.txt)
queued=$(sqlite3 "$db" "SELECT count(*) FROM messages WHERE recipient = 'partner'" 2>/dev/null || echo "?")

machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
{
  echo "<!-- server-load:begin -->"
  echo "Measured $(date -u +%Y-%m-%d) on $machine, with \`${ZUVICHAT_LOAD_SERVER_OPTIONS:+ZUVICHAT_LOAD_SERVER_OPTIONS=\"$ZUVICHAT_LOAD_SERVER_OPTIONS\" }bench/server/load.sh\` (ab runs of ${seconds} s each, the best" \
    "of $repeat, up to $max_procs ab processes in parallel; p99 over every request of the run). Sends acknowledged" \
    "(counted by ab) in these runs: $sent_ok; messages found queued for the partner afterwards: $queued" \
    "(ab does not count the requests still under way when its time ends, so the second number may be larger," \
    "never smaller)."
  echo
  cat "$table"
  echo "<!-- server-load:end -->"
} >"$work/block.md"

write_doc_block "$doc" server-load "$work/block.md" "## Chat server"
cat "$work/block.md"
