# What the server benchmarks share; sourced by them (bash, with set -euo pipefail).

# What serve is given when the benchmark runs as root: the server refuses root unless told to
# keep it on purpose.
serve_user=()
if [[ $(id -u) -eq 0 ]]; then serve_user=(--user root); fi

# A TCP port free on loopback at the moment of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# write_doc_block DOC TAG BLOCK_FILE [HEADING]: puts BLOCK_FILE (which begins with
# "<!-- TAG:begin -->" and ends with "<!-- TAG:end -->") in place of DOC's block of that tag,
# or, when DOC has none, appends it, under HEADING when given.
write_doc_block() {
  local doc=$1 tag=$2 block=$3 heading=${4:-}
  if [[ -f $doc ]] && grep -qF "<!-- $tag:begin -->" "$doc"; then
    awk -v block="$block" -v begin="<!-- $tag:begin -->" -v end="<!-- $tag:end -->" '
      $0 == begin {while ((getline line < block) > 0) print line; skip = 1; next}
      $0 == end {skip = 0; next}
      !skip {print}' "$doc" >"$doc.new"
    mv "$doc.new" "$doc"
  else
    { [[ -f $doc ]] && echo; [[ -n $heading ]] && printf '%s\n\n' "$heading"; cat "$block"; } >>"$doc"
  fi
}

# start_bench_postgres WORK PG_BIN: a PostgreSQL cluster of its own in WORK/pg, on a Unix
# socket in WORK, run as the postgres user when root (initdb refuses root). Sets as_pg (the
# command prefix to act as the cluster's owner) and defines psql. stop_bench_postgres stops it.
start_bench_postgres() {
  local work=$1
  bench_pg_bin=$2
  bench_pg_work=$work
  as_pg=()
  if [[ $(id -u) == 0 ]]; then
    chown postgres: "$work"
    as_pg=(runuser -u postgres --)
  fi
  "${as_pg[@]}" "$bench_pg_bin/initdb" -D "$work/pg" -A trust -U postgres -E UTF8 --locale=C >/dev/null
  "${as_pg[@]}" "$bench_pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg.log" -w \
    -o "-k $work -c listen_addresses='' -c max_connections=200 -c shared_buffers=256MB" start >/dev/null
}

stop_bench_postgres() {
  [[ -n ${bench_pg_work:-} ]] || return 0
  "${as_pg[@]}" "$bench_pg_bin/pg_ctl" -D "$bench_pg_work/pg" -m fast stop >/dev/null 2>&1 || true
}

psql() { "$bench_pg_bin/psql" -h "$bench_pg_work" -U postgres -XAtq "$@"; }

# stop_servers: ends the servers whose process ids are in the array server_pids, and empties it.
stop_servers() {
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${server_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  server_pids=()
}

# bench_work_folder: makes the temporary folder $work and, whatever way the script ends, stops
# the servers in server_pids and removes the folder.
bench_work_folder() {
  work=$(mktemp -d)
  server_pids=()
  trap 'stop_servers; rm -rf "$work"' EXIT
}

# loopback_certificate DIR: a throwaway self-signed P-256 certificate for 127.0.0.1, valid a
# day, as DIR/server.pem with its key DIR/server.key (owner-only, as serve demands).
loopback_certificate() {
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$1/server.key" -out "$1/server.pem"
  ) >/dev/null 2>&1
}

# port_answers PORT: waits up to 10 s for a listener on 127.0.0.1:PORT; gives 0 once it accepts.
port_answers() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# ticks_of PID...: CPU ticks used so far by the given processes and their children (threads
# are counted in their process; the children are PostgreSQL's backends under its master).
ticks_of() {
  local total=0 pid
  for pid in "$@"; do
    for p in $pid $(pgrep -P "$pid" 2>/dev/null || true); do
      [[ -r /proc/$p/stat ]] || continue
      total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
    done
  done
  echo "$total"
}

# copy_sqlite_users DB USERS: the accounts lu1 .. lu(USERS-1) in the SQLite file DB, each with
# lu0's password hash (lu0 made by add-user first), all registered: one Argon2id hash per
# account would take minutes for thousands.
copy_sqlite_users() {
  sqlite3 "$1" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2 - 1)
INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at)
  SELECT 'lu' || i, CAST(1000000 + i AS TEXT), (SELECT pw_hash FROM accounts WHERE name = 'lu0'),
         1000000000, 1, CAST(strftime('%s', 'now') AS INTEGER) FROM n;
UPDATE accounts SET registered = 1;
SQL
}
