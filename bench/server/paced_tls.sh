#!/usr/bin/env bash
# Paced clients in TLS against one server held to cores of its own, beside the same clients in
# plain HTTP against the same server: the paced generator (the client's bytes and rhythm) with
# --tls, which resumes each server's newest session as the client does, with --tls-full (a full
# handshake every time), and plain. Reports what each run achieved, the server's CPU per answered
# request (its CPU ticks over the run, warm-up excluded, divided by the requests answered) and its
# RSS at most and 30 s after the last run. Writes the table into docs/performance.md between the
# paced-tls markers (unless ZUVICHAT_PACED_TLS_NO_DOC is set) and prints it.
#
# Usage: bench/server/paced_tls.sh [BUILD_DIR]   (default build/; needs sqlite3, openssl, taskset)
# Environment: ZUVICHAT_PACED_TLS_CLIENTS (default 10000), ZUVICHAT_PACED_TLS_USERS (2000),
# ZUVICHAT_PACED_TLS_SECONDS (20), ZUVICHAT_PACED_TLS_CORES (6: the server's cores, FIRST .. FIRST+N-1;
# the generator gets the ones above), ZUVICHAT_PACED_TLS_FIRST_CORE (0; more keeps the lowest cores
# for other work on a shared machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
generator=$build/bin/bench_paced_clients
clients=${ZUVICHAT_PACED_TLS_CLIENTS:-10000}
users=${ZUVICHAT_PACED_TLS_USERS:-2000}
seconds=${ZUVICHAT_PACED_TLS_SECONDS:-20}
server_cores=${ZUVICHAT_PACED_TLS_CORES:-6}
first_core=${ZUVICHAT_PACED_TLS_FIRST_CORE:-0}
doc=$root/docs/performance.md
password=paced-pw
sources=$(seq -s, -f '127.0.0.%g' 1 32)

for tool in sqlite3 openssl taskset; do
  command -v "$tool" >/dev/null || { echo "paced_tls.sh needs $tool"; exit 1; }
done
[[ -x $server_bin && -x $generator ]] || { echo "build first (scripts/build)"; exit 1; }
cores=$(nproc)
(( first_core + server_cores + 2 <= cores )) || { echo "$cores cores are too few for $server_cores server cores from $first_core and 2 more"; exit 1; }
ulimit -n "$(ulimit -Hn)"
# The generator's event loops, one per core it has: its own TLS handshakes must not be what waits.
gen_threads=$((cores - first_core - server_cores))
gen_cores=$((first_core + server_cores))-$((cores - 1))

bench_work_folder

loopback_certificate "$work"
db=$work/paced.db
printf '%s\n' "$password" | "$server_bin" add-user --db "$db" lu0 1000000 1000000000 >/dev/null
copy_sqlite_users "$db" "$users"
tls_port=$(free_port)
plain_port=$(free_port)
taskset -c "$first_core-$((first_core + server_cores - 1))" "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$tls_port" \
  --listen-plain "127.0.0.1:$plain_port" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --max-connections-per-address 100000 2>/dev/null &
server_pids=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null && break
  sleep 0.1
done
pid=${server_pids[0]}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
rss_before=$(rss_kb)

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
rows=""
# run NAME PORT GENERATOR_OPTIONS...: one paced run; the CPU is read around the measured window
# (a short unmeasured run with the generator's warm-up comes first: every user verified).
run() {
  local name=$1 port=$2
  shift 2
  local out=$work/run-$RANDOM.txt
  taskset -c "$gen_cores" "$generator" --host "127.0.0.1:$port" --clients "$users" \
    --users "$users" --password "$password" --seconds 1 --send-one-in 0 --warm-up-parallel 64 \
    --threads "$gen_threads" --source "$sources" "$@" >/dev/null 2>&1 || true
  local before after
  before=$(ticks_of "$pid")
  taskset -c "$gen_cores" "$generator" --host "127.0.0.1:$port" --clients "$clients" \
    --users "$users" --password "$password" --seconds "$seconds" --no-warm-up --threads "$gen_threads" --source "$sources" --pid "$pid" \
    --label "$name" "$@" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  after=$(ticks_of "$pid")
  local r
  r=$(grep '^RESULT ' "$out")
  local handshakes
  handshakes=$(sed -n 's/^TLS handshakes: \([0-9]*\) full, \([0-9]*\) resumed/\1 full, \2 resumed/p' "$out")
  rows+="| $name | $(field "$r" expected_rps) | $(field "$r" achieved_rps) | $(field "$r" errors) |"
  rows+=" $(field "$r" p50_ms) / $(field "$r" p99_ms) / $(field "$r" max_ms) | ${handshakes:--} |"
  rows+=" $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$(field "$r" ok)" \
    'BEGIN {printf "%.3f", (n > 0 ? t * 1000 / hz / n : 0)}') | $(field "$r" rss_mb) |"$'\n'
  sleep 2
}

run "plain HTTP" "$plain_port"
run "TLS, resuming (as the client does)" "$tls_port" --tls
run "TLS, a full handshake each" "$tls_port" --tls-full
sleep 30
rss_after=$(rss_kb)
stop_servers

block=$work/block.md
{
  echo "<!-- paced-tls:begin -->"
  echo "Measured by \`bench/server/paced_tls.sh\` on $(date -u +%Y-%m-%d): one server held to $server_cores of the"
  echo "machine's $cores cores (cores $first_core-$((first_core + server_cores - 1)), shared with other work), the generator on the others, $clients paced clients"
  echo "playing $users users for $seconds s each run, the server's TLS address and its plain one in turn:"
  echo
  echo "| run | expected req/s | achieved req/s | errors | delay p50 / p99 / max (ms) | handshakes | server CPU per request (ms) | server RSS at most (MB) |"
  echo "|---|---:|---:|---:|---:|---|---:|---:|"
  printf '%s' "$rows"
  echo
  echo "Server RSS before the first run $((rss_before / 1024)) MB, 30 s after the last $((rss_after / 1024)) MB."
  echo "<!-- paced-tls:end -->"
} >"$block"
cat "$block"
[[ -n ${ZUVICHAT_PACED_TLS_NO_DOC:-} ]] || write_doc_block "$doc" paced-tls "$block" "## Paced clients in TLS"
