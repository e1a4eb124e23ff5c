#!/usr/bin/env bash
# Attacks against one Release server on loopback, with the server's own memory from /proc and
# real polls (an account's retrieve, from 127.0.0.1) timed meanwhile. The attackers come from
# 127.0.0.2 and up, under the limit of connections per address. Phases, in this order:
#   lengths   Content-Length from 2^33 to 2^64-1 (and past 64 bits) with a body byte in the
#             first segment, plain and TLS: statuses and VmPeak
#   holders   3,000 clients send all but one byte of a whole body and stop,
#   unread    then 1,200 clients of an account ask for a 990,000-byte program file and never
#             read; RSS while held, and 30 s after they went
#   halfopen  5,000 TLS connections that send nothing: RSS before and after
#   full      22,000 idle and dripping connections from 110 addresses
# Usage: bench/server/attacks.sh [BUILD_DIR] [PHASE...]   (every phase when none is named)
# ALLOCATOR=jemalloc or mimalloc runs the server on that allocator (Debian's, preloaded) instead
# of glibc's; ALLOCATOR=glibc-mmap on glibc's with every block of 128 KiB or more mapped apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [[ $# -gt 0 && -d $1 ]]; then build=$1; shift; fi
phases=${*:-lengths holders unread halfopen full}
source "$root/bench/server/bench_lib.sh"
server_bin=$build/bin/zuvichat-server
work=$(mktemp -d)
server=""
trap '[[ -n $server ]] && kill $server 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"

# The server's certificate (a throwaway self-signed one) and its accounts and program file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 600 "$work/key.pem"
db=$work/chat.db
printf 'poller-pw\n' | "$server_bin" add-user --db "$db" poller 1001 1 >/dev/null
printf 'fetcher-pw\n' | "$server_bin" add-user --db "$db" fetcher 1002 1 >/dev/null
"$server_bin" keygen "$work/pub" "$work/sec" >/dev/null
head -c 990000 /dev/urandom >"$work/ZuviChat.000018.exe"
"$server_bin" publish --db "$db" "$work/ZuviChat.000018.exe" --key "$work/sec" >/dev/null

allocator=${ALLOCATOR:-glibc}
run_env=()
case $allocator in
  glibc) ;;
  glibc-mmap) run_env=(MALLOC_MMAP_THRESHOLD_=131072) ;;
  jemalloc) run_env=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2) ;;
  mimalloc) run_env=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2) ;;
  *) echo "ALLOCATOR is glibc, glibc-mmap, jemalloc or mimalloc" >&2; exit 2 ;;
esac
port=$(free_port)
plain=$(free_port)
env "${run_env[@]}" "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$port" --listen-plain "127.0.0.1:$plain" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --verified-cache none 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$plain),0.2)" 2>/dev/null && break
  sleep 0.1
done
echo "server: $(nproc) cores, default memory budget, allocator $allocator"
python3 "$root/bench/server/attacks.py" "$plain" "$port" "$server" $phases
echo "refusals in the log: $(grep -c ' busy-memory ' "$work/server.log" || true) busy-memory," \
  "$(grep -c ' cut-slowest ' "$work/server.log" || true) cut-slowest," \
  "$(grep -c ' cut-when-full ' "$work/server.log" || true) cut-when-full," \
  "$(grep -c ' body-too-large ' "$work/server.log" || true) body-too-large"
