#!/usr/bin/env bash
# A restart after kill -9 with 10,000 users polling: how long until every user's first poll is
# answered when no verified-credential file is left, so that each user costs one Argon2id check.
# Makes the accounts with the server's own add-user (so with the hash parameters that server
# makes), serves them on SQLite, sends every user's first retrieve (1,000 under way at once from
# 32 loopback addresses, the paced generator's warm-up), kills the server with SIGKILL, starts it
# again on the same database and sends the same first retrieves again. Writes the table into
# docs/performance.md between the restart-kill markers (unless ZUVICHAT_RESTART_NO_DOC is set)
# and prints it.
#
# Usage: bench/server/restart.sh [BUILD_DIR]   (default build/; needs sqlite3, python3)
# Environment: ZUVICHAT_RESTART_SERVER (default BUILD_DIR/bin/zuvichat-server: another build's
# program to measure), ZUVICHAT_RESTART_USERS (default 10000), ZUVICHAT_RESTART_PARALLEL (1000),
# ZUVICHAT_RESTART_LABEL (a name for the row).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/server/bench_lib.sh"
build=${1:-$root/build}
server_bin=${ZUVICHAT_RESTART_SERVER:-$build/bin/zuvichat-server}
generator=$build/bin/bench_paced_clients
users=${ZUVICHAT_RESTART_USERS:-10000}
parallel=${ZUVICHAT_RESTART_PARALLEL:-1000}
label=${ZUVICHAT_RESTART_LABEL:-$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo this build)}
doc=$root/docs/performance.md
password=paced-pw
sources=$(seq -s, -f '127.0.0.%g' 1 32)

for tool in sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "restart.sh needs $tool (apt-get install sqlite3 python3)"; exit 1; }
done
[[ -x $server_bin ]] || { echo "no $server_bin: build first (scripts/build)"; exit 1; }
[[ -x $generator ]] || { echo "no $generator: build first (scripts/build)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_work_folder

db=$work/restart.db
printf '%s\n' "$password" | "$server_bin" add-user --db "$db" lu0 1000000 1000000000 >/dev/null
copy_sqlite_users "$db" "$users"
hash_params=$(sqlite3 "$db" "SELECT pw_hash FROM accounts WHERE name = 'lu0'" | cut -d'$' -f4)
port=$(free_port)

serve() {
  "$server_bin" serve "${serve_user[@]}" --db "$db" --listen "127.0.0.1:$port" --max-connections-per-address 100000 2>"$work/serve.log" &
  server_pids=($!)
  port_answers "$port" && return 0
  echo "the server did not start"; cat "$work/serve.log"; exit 1
}

# first_polls: every user's first retrieve; prints "SECONDS ERRORS RSS_MB".
first_polls() {
  local out=$work/warm-$RANDOM.txt
  "$generator" --host "127.0.0.1:$port" --clients "$users" --users "$users" --password "$password" --seconds 1 \
    --send-one-in 0 --warm-up-parallel "$parallel" --reply-timeout-ms 60000 --source "$sources" \
    --pid "${server_pids[0]}" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  local seconds errors rss
  seconds=$(sed -n 's/^warm-up: one retrieve per user in \([0-9.]*\) s, \([0-9]*\) errors.*/\1/p' "$out")
  errors=$(sed -n 's/^warm-up: one retrieve per user in \([0-9.]*\) s, \([0-9]*\) errors.*/\2/p' "$out")
  rss=$(sed -n 's/.* rss_mb=\([^ ]*\).*/\1/p' "$out" | tail -1)
  echo "$seconds $errors $rss"
}

serve
read -r first_s first_e first_rss < <(first_polls)
kill -9 "${server_pids[0]}"
wait "${server_pids[0]}" 2>/dev/null || true
server_pids=()
[[ ! -e $db-verified ]] || { echo "a verified-credential file was left after SIGKILL"; exit 1; }
serve
read -r again_s again_e again_rss < <(first_polls)
stop_servers

cores=$(nproc)
block=$work/block.md
{
  echo "<!-- restart-kill:begin -->"
  echo "Measured by \`bench/server/restart.sh\` on $(date -u +%Y-%m-%d), $cores cores shared with other work,"
  echo "$users users (hashes \`$hash_params\`), $parallel first retrieves under way at once from 32 addresses:"
  echo
  echo "| server | start | every first poll answered in | errors | server RSS at most |"
  echo "|---|---|---:|---:|---:|"
  echo "| $label | first start | $first_s s | $first_e | $first_rss MB |"
  echo "| $label | after kill -9 | $again_s s | $again_e | $again_rss MB |"
  echo "<!-- restart-kill:end -->"
} >"$block"
cat "$block"
[[ -n ${ZUVICHAT_RESTART_NO_DOC:-} ]] || write_doc_block "$doc" restart-kill "$block" "## A restart after kill -9"
