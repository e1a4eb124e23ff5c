#!/usr/bin/env bash
# Online guessing against one server, in two runs of a fresh server each:
#   1. 200 loopback addresses guess the password of one account (lu0) as fast as the server
#      answers, for 60 s, while its owner, logged in before, polls every second from an address
#      of its own: the Argon2id checks the guesses got (the server's stop line, less the owner's
#      one) and the owner's poll times.
#   2. 300 threads on 200 addresses send first logins of random names for 30 s, while real users
#      (lu1, lu2, ..., none logged in before) each make a first login, one every 2 s: how long
#      those took.
# Writes the table into docs/performance.md between the guessing markers (unless
# ZUVICHAT_GUESSING_NO_DOC is set) and prints it.
#
# Usage: bench/server/guessing.sh [BUILD_DIR]   (default build/; needs sqlite3, python3)
# Environment: ZUVICHAT_GUESSING_SERVER (another build's zuvichat-server), ZUVICHAT_GUESSING_LABEL,
# ZUVICHAT_GUESSING_SECONDS (default 60 for the first run; the second takes half).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=${ZUVICHAT_GUESSING_SERVER:-$build/bin/zuvichat-server}
label=${ZUVICHAT_GUESSING_LABEL:-$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo this build)}
seconds=${ZUVICHAT_GUESSING_SECONDS:-60}
doc=$root/docs/performance.md

for tool in sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "guessing.sh needs $tool"; exit 1; }
done
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_work_folder

db=$work/guess.db
printf 'paced-pw\n' | "$server_bin" add-user --db "$db" lu0 1000000 1000 >/dev/null
copy_sqlite_users "$db" 200
cp "$db" "$work/fresh.db"
port=$(free_port)

serve() {
  cp "$work/fresh.db" "$db"
  rm -f "$db-wal" "$db-shm" "$db-verified"
  "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$port" --verified-cache none 2>"$work/serve.log" &
  server_pids=($!)
  port_answers "$port" && return 0
  echo "the server did not start"; cat "$work/serve.log"; exit 1
}

# stop_and_count: stops the server (in this shell, which waits for it) and sets checks to the
# password hash checks its stop line counted.
stop_and_count() {
  stop_servers
  checks=$(sed -n 's/.*stopped (\([0-9]*\) password hash checks).*/\1/p' "$work/serve.log")
  [[ -n $checks ]] || { echo "no stop line from the server"; cat "$work/serve.log"; exit 1; }
}

cat >"$work/load.py" <<'PY'
# The two floods: "guess SECONDS" or "names SECONDS"; prints one line of figures.
import random, socket, sys, threading, time

PORT = int(sys.argv[1])
MODE = sys.argv[2]
SECONDS = float(sys.argv[3])

def ask(body, source):
    s = socket.socket()
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    req = ("POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/x-www-form-"
           "urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (PORT, len(body), body)).encode()
    s.sendall(req)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    at = reply.find(b"[[http_status=")
    return reply[at + 14:reply.find(b"]]", at)].decode() if at >= 0 else reply[:12].decode(errors="replace")

def regdata(name, pw, acct):
    return "a=retrievingchattext&regdata=name%%3D%s%%2Cpw%%3D%s%%2Cacct%%3D%s%%2Cchatwith%%3Dlu1" % (name, pw, acct)

stop = time.monotonic() + SECONDS
counts = {}
lock = threading.Lock()

def flood(index, make_body):
    source = "127.0.%d.%d" % (10 + index // 200, 1 + index % 200)
    n = 0
    while time.monotonic() < stop:
        try:
            status = ask(make_body(n), source)
        except OSError:
            status = "error"
        n += 1
        with lock:
            counts[status.split(" ")[-1]] = counts.get(status.split(" ")[-1], 0) + 1

if MODE == "guess":
    ask(regdata("lu0", "paced-pw", "1000000"), "127.0.3.1")  # the owner, verified once
    threads = [threading.Thread(target=flood, args=(i, lambda n, i=i: regdata("lu0", "guess%d-%d" % (i, n), "1000000")))
               for i in range(200)]
    for t in threads:
        t.start()
    times = []
    while time.monotonic() < stop:
        began = time.monotonic()
        status = ask(regdata("lu0", "paced-pw", "1000000"), "127.0.3.1")
        times.append((time.monotonic() - began, status))
        time.sleep(max(0, 1 - (time.monotonic() - began)))
    for t in threads:
        t.join()
    ok = sum(1 for _, s in times if s in ("NO", "YES"))
    print("owner_polls=%d owner_answered=%d owner_max_ms=%.0f replies=%s" %
          (len(times), ok, 1000 * max(t for t, _ in times), ",".join("%s:%d" % kv for kv in sorted(counts.items()))))
else:
    threads = [threading.Thread(target=flood, args=(i % 200, lambda n: regdata("r%08x" % random.getrandbits(32), "x", "1")))
               for i in range(300)]
    for t in threads:
        t.start()
    times = []
    user = 1
    time.sleep(2)  # the flood under way, and the address throttles engaged
    while time.monotonic() < stop - 2:
        began = time.monotonic()
        status = ask(regdata("lu%d" % user, "paced-pw", str(1000000 + user)), "127.0.4.%d" % user)
        times.append((time.monotonic() - began, status))
        user += 1
        time.sleep(max(0, 2 - (time.monotonic() - began)))
    for t in threads:
        t.join()
    ok = sum(1 for _, s in times if s in ("NO", "YES"))
    print("first_logins=%d answered=%d max_ms=%.0f replies=%s" %
          (len(times), ok, 1000 * max(t for t, _ in times), ",".join("%s:%d" % kv for kv in sorted(counts.items()))))
PY

serve
guess=$(python3 "$work/load.py" "$port" guess "$seconds")
stop_and_count
guess_checks=$((checks - 1))
serve
names=$(python3 "$work/load.py" "$port" names "$((seconds / 2))")
stop_and_count
names_checks=$checks

field() { sed -n "s/.*$2=\([^ ]*\).*/\1/p" <<<"$1"; }
block=$work/block.md
{
  echo "<!-- guessing:begin -->"
  echo "Measured by \`bench/server/guessing.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores shared with other work:"
  echo
  echo "| server | flood | Argon2id checks | real requests answered | slowest real request | the flood's replies |"
  echo "|---|---|---:|---:|---:|---|"
  echo "| $label | 200 addresses guessing one account's password for $seconds s; its owner polling every second |" \
    "$guess_checks (of the guesses) | $(field "$guess" owner_answered) of $(field "$guess" owner_polls) |" \
    "$(field "$guess" owner_max_ms) ms | $(field "$guess" replies | sed 's/,/, /g') |"
  echo "| $label | 300 threads on 200 addresses logging in random names for $((seconds / 2)) s; a real first login every 2 s |" \
    "$names_checks | $(field "$names" answered) of $(field "$names" first_logins) |" \
    "$(field "$names" max_ms) ms | $(field "$names" replies | sed 's/,/, /g') |"
  echo "<!-- guessing:end -->"
} >"$block"
cat "$block"
[[ -n ${ZUVICHAT_GUESSING_NO_DOC:-} ]] || write_doc_block "$doc" guessing "$block" "## Online guessing"
