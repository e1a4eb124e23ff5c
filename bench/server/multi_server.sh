#!/usr/bin/env bash
# Sends and retrieves through one chat server on SQLite, one on PostgreSQL and two on one
# PostgreSQL, in one run, with ApacheBench (HTTP/1.0, one request per connection, the client's
# exact bodies). Eight users send (each from an ab process of its own, so that no two servers
# charge the same account at once, as when every user keeps to one server) and eight others poll.
# With two servers the ab processes are split between them and the total concurrency stays the
# same. For every run: requests/s, p99, the CPU the servers and PostgreSQL used (in cores) and
# PostgreSQL's WAL syncs per second, which name the ceiling. PostgreSQL runs durable (fsync and
# synchronous_commit on) on the same disk as the SQLite file. Writes the table into
# docs/performance.md between the multi-server markers and prints it.
#
# Usage: bench/server/multi_server.sh [BUILD_DIR]   (default build/; needs apache2-utils and
# Debian's postgresql; run as root it runs PostgreSQL as the postgres user)
# Environment: ZUVICHAT_MS_SECONDS (default 5) per run, ZUVICHAT_MS_CONCURRENCY (default "64 256").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
seconds=${ZUVICHAT_MS_SECONDS:-5}
concurrencies=${ZUVICHAT_MS_CONCURRENCY:-64 256}
doc=$root/docs/performance.md
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

command -v ab >/dev/null || { echo "multi_server.sh needs ab (apt-get install apache2-utils)"; exit 1; }
[[ -n $pg_bin && -x $pg_bin/initdb ]] || { echo "multi_server.sh needs postgresql (apt-get install postgresql)"; exit 1; }
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }

work=$(mktemp -d /tmp/zuvichat-ms-XXXXXX)
server_pids=()
cleanup() {
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  stop_bench_postgres
  rm -rf "$work"
}
trap cleanup EXIT

start_bench_postgres "$work" "$pg_bin"
psql -d postgres -c "CREATE DATABASE bench" >/dev/null
pg_db="postgresql:///bench?host=$work&user=postgres"
pg_master=$(head -1 "$work/pg/postmaster.pid")

# The users: s1..s8 send to partner, r1..r8 poll partner.
sqlite_db=$work/sqlite/chat.db
for db in "$sqlite_db" "$pg_db"; do
  for i in $(seq 8); do
    printf 's%s-pw\n' "$i" | "$server_bin" add-user --db "$db" "s$i" "10$i" 1000000000000 >/dev/null
    printf 'r%s-pw\n' "$i" | "$server_bin" add-user --db "$db" "r$i" "20$i" 1 >/dev/null
  done
  printf 'partner-pw\n' | "$server_bin" add-user --db "$db" partner 3000 1 >/dev/null
done
message="6a67$(head -c 290 /dev/zero | tr '\0' 'a')"
for i in $(seq 8); do
  printf 'a=sendingchattext&regdata=name%%3Ds%s%%2Cpw%%3Ds%s-pw%%2Cacct%%3D10%s%%2Cchatwith%%3Dpartner&chatmsg=%s' \
    "$i" "$i" "$i" "$message" >"$work/send-$i.body"
  printf 'a=retrievingchattext&regdata=name%%3Dr%s%%2Cpw%%3Dr%s-pw%%2Cacct%%3D20%s%%2Cchatwith%%3Dpartner' \
    "$i" "$i" "$i" >"$work/retrieve-$i.body"
done

# start_servers DB COUNT: serves DB on COUNT fresh ports (in $ports), each user's password checked once.
ports=()
start_servers() {
  local db=$1 count=$2
  ports=()
  server_pids=()
  for n in $(seq "$count"); do
    local port
    port=$(free_port)
    "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$port" --verified-cache none \
      --max-connections-per-address 100000 2>/dev/null &
    server_pids+=($!)
    ports+=("$port")
  done
  for port in "${ports[@]}"; do
    port_answers "$port" || true
    for i in $(seq 8); do
      for kind in send retrieve; do
        ab -q -n 1 -p "$work/$kind-$i.body" -T application/x-www-form-urlencoded \
          "http://127.0.0.1:$port/chat/chatserv.php" >/dev/null 2>&1
      done
    done
  done
}

wal_syncs() { psql -d bench -c "SELECT wal_sync FROM pg_stat_wal" 2>/dev/null || echo 0; }

# run KIND CONCURRENCY USES_PG: 8 ab processes spread over $ports; prints
# "requests/s p99_ms failed server_cores pg_cores wal_syncs_per_s".
hz=$(getconf CLK_TCK)
run() {
  local kind=$1 conc=$2 uses_pg=$3
  local per=$(( conc / 8 )) out=$work/run-$RANDOM$RANDOM
  mkdir -p "$out"
  local s0 p0 w0 start end pids=()
  s0=$(ticks_of "${server_pids[@]}")
  p0=$( ((uses_pg)) && ticks_of "$pg_master" || echo 0)
  w0=$( ((uses_pg)) && wal_syncs || echo 0)
  start=$(date +%s.%N)
  for i in $(seq 8); do
    local port=${ports[$(( (i - 1) % ${#ports[@]} ))]}
    ab -q -r -t "$seconds" -n 50000000 -c "$per" -g "$out/$i.tsv" -p "$work/$kind-$i.body" \
      -T application/x-www-form-urlencoded "http://127.0.0.1:$port/chat/chatserv.php" >"$out/$i.txt" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  end=$(date +%s.%N)
  local s1 p1 w1
  s1=$(ticks_of "${server_pids[@]}")
  p1=$( ((uses_pg)) && ticks_of "$pg_master" || echo 0)
  # PostgreSQL hands its statistics on about once a second: wait for the last of the run's.
  ((uses_pg)) && sleep 1.2
  w1=$( ((uses_pg)) && wal_syncs || echo 0)
  local complete failed p99
  complete=$(awk '/^Complete requests:/ {s += $3} END {print s + 0}' "$out"/*.txt)
  # A send's reply ends in the message's id, whose length grows, and ab counts a reply of
  # another length than the first as failed: only connect, receive and exception failures and
  # replies other than 2xx count here.
  failed=$(awk '/\(Connect: / {gsub(/[(),]/, ""); s += $2 + $4 + $8} /^Non-2xx responses:/ {s += $3}
                END {print s + 0}' "$out"/*.txt)
  p99=$(cat "$out"/*.tsv | awk -F'\t' 'NR > 1 && $5 ~ /^[0-9]+$/ {print $5}' | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) {print "-"} else {i = int(NR * 0.99); if (i < NR * 0.99) i++; print v[i]}}')
  awk -v c="$complete" -v s="$start" -v e="$end" -v p="$p99" -v f="$failed" -v hz="$hz" \
    -v sc=$((s1 - s0)) -v pc=$((p1 - p0)) -v w=$((w1 - w0)) -v pg="$uses_pg" \
    'BEGIN {d = e - s; printf "%.0f %s %d %.1f %s %s\n", c / d, p, f, sc / hz / d,
            (pg ? sprintf("%.1f", pc / hz / d) : "-"), (pg ? sprintf("%.0f", w / d) : "-")}'
}

table=$work/table.md
{
  echo "| database | servers | concurrency | request | req/s | p99 (ms) | failed | server CPU (cores) | PostgreSQL CPU (cores) | WAL syncs/s |"
  echo "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|"
} >"$table"
for setup in "SQLite 1 $sqlite_db 0" "PostgreSQL 1 $pg_db 1" "PostgreSQL 2 $pg_db 1"; do
  read -r name count db uses_pg <<<"$setup"
  start_servers "$db" "$count"
  for conc in $concurrencies; do
    for kind in send retrieve; do
      read -r rps p99 failed scores pcores syncs < <(run "$kind" "$conc" "$uses_pg")
      echo "| $name | $count | $conc | $kind | $rps | $p99 | $failed | $scores | $pcores | $syncs |" >>"$table"
    done
  done
  stop_servers
done

machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr), $("$pg_bin/postgres" --version)"
load=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "<!-- multi-server:begin -->"
  echo "Measured $(date -u +%Y-%m-%d) on $machine (load average $load at the end, from other work), with" \
    "\`bench/server/multi_server.sh\` (ab runs of ${seconds} s, 8 ab processes, 8 senders and 8 pollers)."
  echo
  cat "$table"
  echo "<!-- multi-server:end -->"
} >"$work/block.md"
write_doc_block "$doc" multi-server "$work/block.md" "## Several servers on one PostgreSQL"
cat "$work/block.md"
