#!/usr/bin/env bash
# The chat server in TLS beside itself in plain HTTP, in one run: ApacheBench sends the poll
# clients send most ("retrievingchattext" finding no message), one request per connection as
# the ZuviChat client does, to the TLS address and to the plain one of the same server
# (--listen-plain), at concurrency 1, 16 and 64. Each TLS request is a full handshake (ECDHE
# with a P-256 certificate), since ab does not resume sessions (the client does: see
# bench/server/tls_handshake.sh for what that saves). Writes the table
# into docs/performance.md between the tls-load markers and prints it.
#
# Usage: bench/server/tls_load.sh [BUILD_DIR]   (default build/; needs apache2-utils, openssl)
# Environment: ZUVICHAT_LOAD_SECONDS (default 5) per run, ZUVICHAT_LOAD_PROCS (default 8) ab
# processes at most.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=$build/bin/zuvichat-server
seconds=${ZUVICHAT_LOAD_SECONDS:-5}
max_procs=${ZUVICHAT_LOAD_PROCS:-8}
doc=$root/docs/performance.md

for tool in ab openssl awk; do
  command -v "$tool" >/dev/null || { echo "tls_load.sh needs $tool (apt-get install apache2-utils openssl)"; exit 1; }
done
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# A throwaway pair: ab does not verify the certificate, the handshake is what is measured.
loopback_certificate "$work"

db=$work/load.db
printf 'reader-pw\n' | "$server_bin" add-user --db "$db" reader 1001 1 >/dev/null
printf 'partner-pw\n' | "$server_bin" add-user --db "$db" partner 1003 1 >/dev/null
tls_port=$(free_port)
plain_port=$(free_port)
"$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$tls_port" --listen-plain "127.0.0.1:$plain_port" \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$plain_port") 2>/dev/null && break
  sleep 0.1
done
printf 'a=retrievingchattext&regdata=name%%3Dreader%%2Cpw%%3Dreader-pw%%2Cacct%%3D1001%%2Cchatwith%%3Dpartner' \
  >"$work/retrieve.body"
plain_url="http://127.0.0.1:$plain_port/chat/chatserv.php"
tls_url="https://127.0.0.1:$tls_port/chat/chatserv.php"
# The password is checked once; later polls hit the verified cache.
ab -q -n 1 -p "$work/retrieve.body" -T application/x-www-form-urlencoded "$plain_url" >/dev/null

# run_load CONCURRENCY URL: prints "requests_per_second mean_ms p99_ms failed".
run_load() {
  local conc=$1 url=$2
  local procs=$(( conc < max_procs ? conc : max_procs ))
  local per=$(( conc / procs ))
  local out=$work/run-$conc-$RANDOM$RANDOM
  mkdir -p "$out"
  local pids=() start end
  start=$(date +%s.%N)
  for p in $(seq "$procs"); do
    ab -q -r -t "$seconds" -n 50000000 -c "$per" -g "$out/$p.tsv" -p "$work/retrieve.body" \
      -T application/x-www-form-urlencoded "$url" >"$out/$p.txt" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  end=$(date +%s.%N)
  local complete failed
  complete=$(awk '/^Complete requests:/ {s += $3} END {print s + 0}' "$out"/*.txt)
  failed=$(awk '/^Failed requests:/ {s += $3} END {print s + 0}' "$out"/*.txt)
  cat "$out"/*.tsv | awk -F'\t' 'NR > 1 && $5 ~ /^[0-9]+$/ {print $5}' | sort -n >"$out/all"
  awk -v c="$complete" -v s="$start" -v e="$end" -v f="$failed" '
    {v[NR] = $1; sum += $1}
    END {i = int(NR * 0.99); if (i < NR * 0.99) i++; printf "%.0f %.1f %s %d\n", c / (e - s), sum / NR, v[i], f}' "$out/all"
}

table="| concurrency | plain HTTP req/s | mean ms | p99 ms | TLS req/s | mean ms | p99 ms | failed |
|---:|---:|---:|---:|---:|---:|---:|---:|"
for conc in 1 16 64; do
  read -r prps pmean pp99 pfail < <(run_load "$conc" "$plain_url")
  read -r trps tmean tp99 tfail < <(run_load "$conc" "$tls_url")
  table+=$'\n'"| $conc | $prps | $pmean | $pp99 | $trps | $tmean | $tp99 | $((pfail + tfail)) |"
done
cores=$(nproc)
text="Measured by \`bench/server/tls_load.sh\` on $(date -u +%Y-%m-%d), $cores cores shared with other work,
${seconds} s per run, one request per connection, the same server answering both:

$table"
echo "$text"
if grep -q '<!-- tls-load:begin -->' "$doc"; then
  awk -v text="$text" '
    /<!-- tls-load:begin -->/ {print; print text; skip = 1; next}
    /<!-- tls-load:end -->/ {skip = 0}
    !skip {print}' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
fi
