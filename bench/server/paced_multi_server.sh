#!/usr/bin/env bash
# Paced clients (bench_paced_clients: the client's exact bytes and rhythm) against one chat
# server on SQLite, one on PostgreSQL and two on one PostgreSQL, in one run, at several client
# counts. With two servers each user keeps to one of them (user i to server i mod 2), so the
# two users of every pair are on different servers and every message crosses from one to the
# other through the database. For every point: requests/s achieved against expected, the
# server-caused delay, the errors, and what names the ceiling: the CPU the servers, PostgreSQL
# and the rest of the machine used (in cores) and what was left idle, PostgreSQL's WAL syncs,
# and the flushes and busy time of the disk under both databases. PostgreSQL runs durable
# (fsync and synchronous_commit on) on the same disk as the SQLite file.
#
# One machine stands in for several: each chat server is held to cores of its own (2 by default,
# as a small machine of its own), PostgreSQL to 4 others, and the generator to the rest, with
# taskset (every thread, and the processes PostgreSQL starts later inherit it). So a server or
# the database runs out of its cores where it would run out of its machine, and what a second
# server adds shows. The servers are held only after their warm-up, so that the one Argon2id
# check per user may use every core. Writes the table into docs/performance.md between the
# markers (paced-multi-server, or ZUVICHAT_PMS_TAG) and prints it.
#
# Usage: bench/server/paced_multi_server.sh [BUILD_DIR]   (default build/; needs Debian's
# postgresql and sqlite3; run as root it runs PostgreSQL as the postgres user)
# Environment: ZUVICHAT_PMS_CLIENTS (default "2000 7000 20000 40000"), ZUVICHAT_PMS_SECONDS
# (default 20) per point, ZUVICHAT_PMS_USERS (default 2000) accounts the clients play,
# ZUVICHAT_PMS_SOURCES (default 64) loopback source addresses, ZUVICHAT_PMS_THREADS (default 6)
# event loops of the generator, ZUVICHAT_PMS_SERVER_CORES (default 2) cores per server and
# ZUVICHAT_PMS_PG_CORES (default 4) for PostgreSQL (ZUVICHAT_PMS_SERVER_CORES=0: nothing held,
# everything shares the machine), ZUVICHAT_PMS_TAG (default paced-multi-server) the markers,
# ZUVICHAT_PMS_DOC=0 to leave docs/performance.md alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
generator=$build/bin/bench_paced_clients
client_counts=${ZUVICHAT_PMS_CLIENTS:-2000 7000 20000 40000}
seconds=${ZUVICHAT_PMS_SECONDS:-20}
users=${ZUVICHAT_PMS_USERS:-2000}
source_count=${ZUVICHAT_PMS_SOURCES:-64}
gen_threads=${ZUVICHAT_PMS_THREADS:-6}
server_cores=${ZUVICHAT_PMS_SERVER_CORES:-2}
pg_cores=${ZUVICHAT_PMS_PG_CORES:-4}
tag=${ZUVICHAT_PMS_TAG:-paced-multi-server}
doc=$root/docs/performance.md
password=paced-pw
sources=$(seq -s, -f '127.0.0.%g' 1 "$source_count")
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

for tool in sqlite3 awk python3; do
  command -v "$tool" >/dev/null || { echo "paced_multi_server.sh needs $tool (apt-get install sqlite3)"; exit 1; }
done
[[ -n $pg_bin && -x $pg_bin/initdb ]] || { echo "paced_multi_server.sh needs postgresql (apt-get install postgresql)"; exit 1; }
[[ -x $server_bin && -x $generator ]] || { echo "no $server_bin or $generator: build first (scripts/build)"; exit 1; }
(( seconds >= 8 )) || { echo "ZUVICHAT_PMS_SECONDS must be 8 or more (the CPU is measured inside the window)"; exit 1; }

# The cores: server i gets [i * server_cores, (i + 1) * server_cores), PostgreSQL the next
# pg_cores, the generator the rest.
cores=$(nproc)
server_cpus=("" "")
pg_cpus=""
gen_cpus=""
if (( server_cores > 0 )); then
  command -v taskset >/dev/null || { echo "paced_multi_server.sh needs taskset (util-linux)"; exit 1; }
  (( 2 * server_cores + pg_cores + 2 <= cores )) ||
    { echo "$cores cores are too few for 2 x $server_cores server cores, $pg_cores for PostgreSQL and 2 for the generator"; exit 1; }
  server_cpus=("0-$(( server_cores - 1 ))" "$server_cores-$(( 2 * server_cores - 1 ))")
  pg_cpus="$(( 2 * server_cores ))-$(( 2 * server_cores + pg_cores - 1 ))"
  gen_cpus="$(( 2 * server_cores + pg_cores ))-$(( cores - 1 ))"
fi
# hold CPUS PID...: every thread of each process on CPUS (nothing when CPUS is empty).
hold() {
  local cpus=$1 pid
  shift
  [[ -z $cpus ]] && return 0
  for pid in "$@"; do taskset -a -cp "$cpus" "$pid" >/dev/null; done
}

# Every connection is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zuvichat-pms-XXXXXX)
chmod 755 "$work"
server_pids=()
cleanup() {
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  stop_bench_postgres
  rm -rf "$work"
}
trap cleanup EXIT

start_bench_postgres "$work" "$pg_bin"
pg_master=$(head -1 "$work/pg/postmaster.pid")
hold "$pg_cpus" "$pg_master" $(pgrep -P "$pg_master")

# The accounts lu0 .. lu(users-1), as bench_paced_clients names them, all registered. add-user
# makes the first (one Argon2id hash); the others get a copy of its hash, since they share the
# password. A fresh database for every set-up, so that none starts with another's queue.
make_users() {
  local db=$1
  printf '%s\n' "$password" | "$server_bin" add-user --db "$db" lu0 1000000 1000000000 >/dev/null
  if [[ $db == postgresql:* ]]; then
    psql -d "$2" -c "INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at)
      SELECT 'lu' || i, (1000000 + i)::text, (SELECT pw_hash FROM accounts WHERE name = 'lu0'), 1000000000, true,
             extract(epoch FROM now())::bigint FROM generate_series(1, $users - 1) i;
      UPDATE accounts SET registered = true; ANALYZE;"
  else
    copy_sqlite_users "$db" "$users"
  fi
}

# start_servers DB COUNT: serves DB on COUNT fresh ports ($hosts, $server_pids).
hosts=""
start_servers() {
  local db=$1 count=$2
  hosts=""
  server_pids=()
  local ports=()
  for _ in $(seq "$count"); do
    local port
    port=$(free_port)
    "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$port" --verified-cache none 2>/dev/null &
    server_pids+=($!)
    ports+=("$port")
    hosts+="${hosts:+,}127.0.0.1:$port"
  done
  for port in "${ports[@]}"; do
    port_answers "$port" || true
  done
}

# The whole machine: busy and idle ticks (all cores).
machine_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8, $5 + $6}' /proc/stat; }
# The disk under $work: flushes completed and milliseconds busy.
disk_dev=$(basename "$(findmnt -n -o SOURCE --target "$work" | sed 's/\[.*//')")
disk_stats() { awk -v d="$disk_dev" '$3 == d {print $19, $13}' /proc/diskstats; }
# CPUS (a list such as 0-3,6): busy and all ticks of those cores, by whatever ran on them.
cores_ticks() {
  [[ -z $1 ]] && { echo "0 0"; return; }
  awk -v list="$1" 'BEGIN {
      n = split(list, parts, ",");
      for (i = 1; i <= n; i++) {
        m = split(parts[i], r, "-"); lo = r[1]; hi = (m > 1 ? r[2] : r[1]);
        for (c = lo; c <= hi; c++) want["cpu" c] = 1 } }
    $1 in want {b += $2 + $3 + $4 + $7 + $8; t += $2 + $3 + $4 + $5 + $6 + $7 + $8}
    END {print b + 0, t + 0}' /proc/stat
}
wal_stats() { psql -d postgres -F' ' -c "SELECT wal_sync, wal_bytes FROM pg_stat_wal" 2>/dev/null || echo "0 0"; }

# sample USES_PG SERVER_CPUS: "server_ticks pg_ticks busy idle flushes disk_ms wal_syncs
# wal_bytes time servers_cores_busy servers_cores_all pg_cores_busy pg_cores_all".
sample() {
  local uses_pg=$1
  echo "$(ticks_of "${server_pids[@]}") $( ((uses_pg)) && ticks_of "$pg_master" || echo 0)" \
    "$(machine_ticks) $(disk_stats) $( ((uses_pg)) && wal_stats || echo "0 0") $(date +%s.%N)" \
    "$(cores_ticks "$2") $(cores_ticks "$( ((uses_pg)) && echo "$pg_cpus")")"
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
hz=$(getconf CLK_TCK)

table=$work/table.md
{
  echo "| database | servers | clients | expected req/s | achieved req/s | delay p50 / p99 / max (ms) | errors | answered per server | server CPU (cores) | PostgreSQL CPU (cores) | rest of the machine (cores) | idle (cores) | WAL syncs/s | WAL MB/s | disk flushes/s | disk busy | load (1 min) |"
  echo "|---|---:|---:|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$table"

# point NAME COUNT CLIENTS USES_PG: one paced run against $hosts; its row into the table. The
# CPU, WAL and disk figures are taken inside the window (from 2 s after its start to 2 s
# before its end), when the load is steady.
point() {
  local name=$1 count=$2 clients=$3 uses_pg=$4
  local held_cpus=${server_cpus[0]}
  (( count > 1 )) && [[ -n ${server_cpus[1]} ]] && held_cpus+=",${server_cpus[1]}"
  local out=$work/point-$RANDOM$RANDOM.txt
  local on_cores=()
  [[ -n $gen_cpus ]] && on_cores=(taskset -c "$gen_cpus")
  "${on_cores[@]}" "$generator" --host "$hosts" --clients "$clients" --users "$users" --password "$password" \
    --seconds "$seconds" --source "$sources" --threads "$gen_threads" --no-warm-up \
    --label "$name" >"$out" 2>&1 &
  local gen=$!
  sleep 2.5  # 0.5 s before the window opens, then 2 s into it
  local a b
  a=$(sample "$uses_pg" "$held_cpus")
  sleep $(( seconds - 4 ))
  b=$(sample "$uses_pg" "$held_cpus")
  wait "$gen" || { cat "$out" >&2; exit 1; }
  sed 's/^/  /' "$out" >&2
  local r kinds delay
  r=$(grep '^RESULT ' "$out")
  kinds=$(field "$r" error_kinds)
  [[ $kinds == none ]] && kinds=0 || kinds=$(field "$r" errors)" (${kinds//,/, })"
  delay="$(field "$r" p50_ms) / $(field "$r" p99_ms) / $(field "$r" max_ms)"
  [[ $(field "$r" ok) == 0 ]] && delay="-"
  local figures
  figures=$(awk -v a="$a" -v b="$b" -v hz="$hz" -v pg="$uses_pg" 'BEGIN {
      split(a, x, " "); split(b, y, " "); d = y[9] - x[9];
      sc = (y[1] - x[1]) / hz / d; pc = (y[2] - x[2]) / hz / d;
      busy = (y[3] - x[3]) / hz / d; idle = (y[4] - x[4]) / hz / d;
      rest = busy - sc - pc; if (rest < 0) rest = 0;
      held = y[11] - x[11] > 0 ? sprintf(" (its cores %.0f%% busy)", 100 * (y[10] - x[10]) / (y[11] - x[11])) : "";
      pheld = y[13] - x[13] > 0 ? sprintf(" (%.0f%%)", 100 * (y[12] - x[12]) / (y[13] - x[13])) : "";
      printf "%.1f%s | %s | %.1f | %.1f | %s | %s | %.0f | %.0f%%", sc, held, (pg ? sprintf("%.1f%s", pc, pheld) : "-"), rest, idle,
        (pg ? sprintf("%.0f", (y[7] - x[7]) / d) : "-"), (pg ? sprintf("%.1f", (y[8] - x[8]) / d / 1048576) : "-"),
        (y[5] - x[5]) / d, (y[6] - x[6]) / d / 10 }')
  echo "| $name | $count | $clients | $(field "$r" expected_rps) | $(field "$r" achieved_rps) | $delay | $kinds |" \
    "$(field "$r" ok_by_server | sed 's/,/ + /g') | $figures | $(cut -d' ' -f1 /proc/loadavg) |" >>"$table"
  sleep 2  # closed sockets gone, threads back
}

setups=("SQLite 1 $work/sqlite/chat.db -" "PostgreSQL 1 postgresql:///pms1?host=$work&user=postgres pms1"
        "PostgreSQL 2 postgresql:///pms2?host=$work&user=postgres pms2")
started_at=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for setup in "${setups[@]}"; do
  read -r name count db pg_name <<<"$setup"
  uses_pg=0
  [[ $pg_name != - ]] && { uses_pg=1; psql -d postgres -c "CREATE DATABASE $pg_name"; }
  make_users "$db" "$pg_name"
  start_servers "$db" "$count"
  # Every user's password checked once by its server (one Argon2id each), unmeasured.
  began=$(date +%s.%N)
  "$generator" --host "$hosts" --clients 0 --users "$users" --password "$password" --seconds 1 \
    --warm-up-parallel 64 --label warm-up >"$work/warm.txt" 2>&1 || { cat "$work/warm.txt" >&2; exit 1; }
  echo "== $name, $count server(s): warm-up of $users users in $(awk -v b="$began" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - b}') s" >&2
  for i in "${!server_pids[@]}"; do hold "${server_cpus[$i]}" "${server_pids[$i]}"; done
  for clients in $client_counts; do
    echo "== $name, $count server(s), $clients clients" >&2
    point "$name" "$count" "$clients" "$uses_pg"
  done
  stop_servers
done

command_text="bench/server/paced_multi_server.sh"
for v in $(compgen -v ZUVICHAT_PMS_ | sort -r); do command_text="$v=\"${!v}\" $command_text"; done
machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr), $("$pg_bin/postgres" --version)"
{
  echo "<!-- $tag:begin -->"
  echo "Measured $(date -u +%Y-%m-%d) on $machine, with \`$command_text\`"
  echo "($(( $(date +%s) - started_at )) s in all; load average $load_start at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end, on a machine shared with other work):"
  echo "$seconds s per point, $users accounts, clients from the $source_count source addresses 127.0.0.1 to 127.0.0.$source_count, the generator on $gen_threads event loops."
  if [[ -n $pg_cpus ]]; then
    echo "Cores held with taskset: the first server on $server_cores (${server_cpus[0]}), the second on $server_cores (${server_cpus[1]}),"
    echo "PostgreSQL on $pg_cores ($pg_cpus), the generator on the rest ($gen_cpus); other work on the machine was not held."
  else
    echo "Nothing held to cores: the servers, PostgreSQL, the generator and other work share all $cores."
  fi
  echo
  cat "$table"
  echo "<!-- $tag:end -->"
} >"$work/block.md"
[[ ${ZUVICHAT_PMS_DOC:-1} != 0 ]] && write_doc_block "$doc" "$tag" "$work/block.md" "### Paced clients"
cat "$work/block.md"
