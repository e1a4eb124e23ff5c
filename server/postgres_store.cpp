// The PostgreSQL backend of the chat store (see postgres_store.h and chat_store.h).
//
// Every statement is prepared once per connection (PQprepare) and run with its values bound
// (PQexecPrepared), never built from input. Commits wait for their WAL to be flushed
// (synchronous_commit is set on for every connection, whatever the server's default), so a
// reply that acknowledges a message is only sent once the message is durable.
//
// Several servers write at once here, so every rule that SQLite gets from its single writer is
// made by the statements themselves: a credit is taken by one conditional UPDATE (the row lock
// makes a second one wait and look again), and a lease skips rows another transaction holds.
#include "server/postgres_store.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

enum statement_id {
    ST_BEGIN,
    ST_COMMIT,
    ST_ROLLBACK,
    ST_SAVEPOINT,
    ST_RELEASE_SAVEPOINT,
    ST_ROLLBACK_TO_SAVEPOINT,
    ST_FIND_ACCOUNT,
    ST_CREATE_ACCOUNT,
    ST_SET_BALANCE,
    ST_SET_REGISTERED,
    ST_TAKE_CREDIT,
    ST_QUEUE_MESSAGE,
    ST_OLDEST_MESSAGE,
    ST_LEASE_OLDEST_MESSAGE,
    ST_RELEASE_MESSAGE_LEASE,
    ST_DELETE_MESSAGE,
    ST_PUT_PROGRAM_FILE,
    ST_LIST_PROGRAM_FILES,
    ST_READ_PROGRAM_FILE,
    ST_LIST_ACCOUNTS,
    ST_LIST_MESSAGES,
    ST_NOTE_HEARD,
    ST_LAST_HEARD,
    ST_COUNT_FAILURE,
    ST_FAILURES_OF,
    ST_CLEAR_FAILURES,
    ST_PRUNE_FAILURES,
    ST_RECORD_DELIVERY,
    ST_FORGET_OLD_DELIVERIES,
    ST_FORGET_PAIR_DELIVERIES,
    ST_DELIVERED_OF,
    ST_COUNT
};

const char* const STATEMENT_SQL[ST_COUNT] = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT request",
    "RELEASE SAVEPOINT request",
    "ROLLBACK TO SAVEPOINT request",
    "SELECT acct, pw_hash, balance, registered FROM accounts WHERE name = $1",
    // A name that exists gives no row and leaves the transaction usable (a unique violation
    // would end it, and with it every other request of a grouped write).
    "INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at) VALUES ($1, $2, $3, $4, false, $5) "
    "ON CONFLICT (name) DO NOTHING RETURNING name",
    "UPDATE accounts SET balance = $2 WHERE name = $1",
    "UPDATE accounts SET registered = $2 WHERE name = $1",
    "UPDATE accounts SET balance = balance - 1 WHERE name = $1 AND balance > 0 RETURNING balance",
    "INSERT INTO messages (recipient, sender, body, sent_at) VALUES ($1, $2, $3, $4) RETURNING id",
    // The pair is named as a range of the index of pairs, not by two equalities, on purpose. A
    // prepared statement soon runs on a generic plan, made without the values; when few
    // recipients hold most of the queue (one busy partner), that plan judges "recipient = $1"
    // to match most rows, drops the two columns from the order as fixed, and walks the primary
    // key in id order, filtering: a poll of a pair with nothing queued read the whole table
    // (100 ms at 400,000 queued messages). Bounds by row leave the order three columns long,
    // which only the index of pairs gives without sorting, so every plan walks that index from
    // the pair's first entry and stops after its last.
    "SELECT id, body, lease_until FROM messages WHERE (recipient, sender) >= ($1, $2) AND "
    "(recipient, sender) <= ($1, $2) ORDER BY recipient, sender, id LIMIT 1",
    // The row is locked as it is chosen, and one that another transaction is leasing or deleting
    // is passed over, so two servers never hand out the same message. The pair as above.
    "UPDATE messages SET lease_until = $4 WHERE id = (SELECT id FROM messages WHERE (recipient, sender) >= "
    "($1, $2) AND (recipient, sender) <= ($1, $2) AND lease_until <= $3 ORDER BY recipient, sender, id "
    "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id, body",
    "UPDATE messages SET lease_until = 0 WHERE id = $1",
    "DELETE FROM messages WHERE id = $1",
    "INSERT INTO program_files (name, version, content, signature, published_at, seq) "
    "VALUES ($1, $2, $3, $4, $5, (SELECT coalesce(max(seq), 0) + 1 FROM program_files)) "
    "ON CONFLICT (name) DO UPDATE SET version = excluded.version, content = excluded.content, "
    "signature = excluded.signature, published_at = excluded.published_at, seq = excluded.seq",
    "SELECT name FROM program_files ORDER BY version, seq",
    "SELECT version, content, signature FROM program_files WHERE name = $1",
    "SELECT name, acct, pw_hash, balance, registered FROM accounts ORDER BY name",
    "SELECT id, recipient, sender, body, lease_until FROM messages ORDER BY id",
    "INSERT INTO presence (name, heard_at) VALUES ($1, $2) "
    "ON CONFLICT (name) DO UPDATE SET heard_at = greatest(presence.heard_at, excluded.heard_at)",
    "SELECT heard_at FROM presence WHERE name = $1",
    "INSERT INTO failures (key, failures, last_failure) VALUES ($1, 1, $2) ON CONFLICT (key) DO UPDATE SET "
    "failures = CASE WHEN failures.last_failure < $2 - $3 THEN 1 ELSE failures.failures + 1 END, "
    "last_failure = greatest(failures.last_failure, $2) RETURNING failures",
    "SELECT failures, last_failure FROM failures WHERE key = $1",
    "DELETE FROM failures WHERE key = $1",
    // A few of the counts forgotten by now, so that random names cannot grow the table without
    // end; rows another server is pruning or counting are left to it.
    "DELETE FROM failures WHERE key IN (SELECT key FROM failures WHERE last_failure < $1 "
    "ORDER BY last_failure LIMIT 100 FOR UPDATE SKIP LOCKED)",
    "INSERT INTO delivered (id, sender, recipient, confirmed_at) SELECT id, sender, recipient, $2 FROM messages "
    "WHERE id = $1 ON CONFLICT (id) DO NOTHING RETURNING sender, recipient",
    // Rows another server is forgetting are left to it, as the failures' are.
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE confirmed_at < $1 "
    "ORDER BY confirmed_at LIMIT 100 FOR UPDATE SKIP LOCKED)",
    // The newest record beyond those kept is found first without locking anything, and only the
    // rows to go are locked: a lock under OFFSET would lock (and write to the WAL for) each of
    // the kept records too, a thousand of them on every confirmation of a busy pair. The pair is
    // named by row bounds for the reason the messages' is.
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE (sender, recipient) >= ($1, $2) AND "
    "(sender, recipient) <= ($1, $2) AND id <= (SELECT id FROM delivered WHERE (sender, recipient) >= ($1, $2) "
    "AND (sender, recipient) <= ($1, $2) ORDER BY sender DESC, recipient DESC, id DESC LIMIT 1 OFFSET $3) "
    "ORDER BY sender, recipient, id LIMIT 100 FOR UPDATE SKIP LOCKED)",
    "SELECT id FROM delivered WHERE sender = $1 AND recipient = $2 AND id = ANY ($3::bigint[])",
};

// Each step brings the schema from version (index) to version (index + 1). Steps are only ever
// appended; a released step is never changed. The first two match the SQLite schema's.
const char* const MIGRATIONS[] = {
    "CREATE TABLE accounts ("
    "  name TEXT PRIMARY KEY,"
    "  acct TEXT NOT NULL,"
    "  pw_hash TEXT NOT NULL,"
    "  balance BIGINT,"  // NULL: no balance record
    "  registered BOOLEAN NOT NULL DEFAULT false,"
    "  created_at BIGINT NOT NULL"
    ");"
    "CREATE TABLE messages ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  recipient TEXT NOT NULL,"
    "  sender TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  sent_at BIGINT NOT NULL"
    ");"
    "CREATE INDEX messages_by_pair ON messages (recipient, sender, id);"
    "CREATE TABLE program_files ("
    "  name TEXT PRIMARY KEY,"
    "  version BIGINT NOT NULL,"
    "  content BYTEA NOT NULL,"
    "  signature BYTEA NOT NULL,"
    "  published_at BIGINT NOT NULL,"
    "  seq BIGINT NOT NULL"
    ");",
    // The lease of a message handed out and not yet confirmed: milliseconds since the epoch.
    "ALTER TABLE messages ADD COLUMN lease_until BIGINT NOT NULL DEFAULT 0;",
    // What the servers sharing the database agree on: when each user was last heard from, and
    // the failures of the throttle (per name and address, and per address).
    "CREATE TABLE presence (name TEXT PRIMARY KEY, heard_at BIGINT NOT NULL);"
    "CREATE TABLE failures (key TEXT PRIMARY KEY, failures INTEGER NOT NULL, last_failure BIGINT NOT NULL);"
    "CREATE INDEX failures_by_time ON failures (last_failure);",
    // The confirmed deliveries, so that a sender can learn which of its messages arrived.
    "CREATE TABLE delivered ("
    "  id BIGINT PRIMARY KEY,"  // the message's id
    "  sender TEXT NOT NULL,"
    "  recipient TEXT NOT NULL,"
    "  confirmed_at BIGINT NOT NULL"
    ");"
    "CREATE INDEX delivered_by_pair ON delivered (sender, recipient, id);"
    "CREATE INDEX delivered_by_time ON delivered (confirmed_at);",
};
static_assert(sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]) == POSTGRES_SCHEMA_VERSION);

// Any number: the advisory lock that servers starting together take turns on while migrating.
constexpr long long MIGRATION_LOCK = 7'305'112'013LL;

constexpr std::chrono::seconds SESSION_WAIT{10};

struct postgres_backend;

}  // namespace

struct store_session {
    postgres_backend* backend = nullptr;
    PGconn* conn = nullptr;
    std::string last_error;
    std::string last_state;  // the SQLSTATE of the last failure
};

namespace {

struct postgres_backend {
    std::string conninfo;
    int max_sessions = 1;
    std::mutex mutex;                  // guards idle and open_count
    std::condition_variable returned;  // a session came back or was closed
    std::vector<store_session*> idle;  // connections not checked out
    int open_count = 0;                // connections open, idle or out
};

// libpq's messages end in a line break and may hold more lines: one line, for the log.
std::string trimmed(const char* message) {
    std::string m = message != nullptr ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (char& c : m) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return m.empty() ? "the database failed" : m;
}

void close_connection(store_session* s) {
    PQfinish(s->conn);
    delete s;
}

bool exec_plain(PGconn* conn, const char* sql, std::string* error) {
    PGresult* r = PQexec(conn, sql);
    ExecStatusType st = PQresultStatus(r);
    bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok) *error = trimmed(PQresultErrorMessage(r));
    PQclear(r);
    return ok;
}

// Gives a new connection its session settings and prepared statements. A server that dies
// mid-transaction on a machine that is gone closes no socket, and the rows its transaction
// locked (the accounts of a batch's senders) would stay locked for every other server until
// the database's TCP keepalive notices; no transaction of ours waits between statements, so
// one idle for 30 s is ended by the database.
bool set_up_connection(PGconn* conn, std::string* error) {
    bool ok = exec_plain(conn,
                         "SET synchronous_commit TO on; SET client_min_messages TO warning; "
                         "SET idle_in_transaction_session_timeout TO '30s'",
                         error);
    for (int i = 0; ok && i < ST_COUNT; ++i) {
        PGresult* r = PQprepare(conn, ("s" + std::to_string(i)).c_str(), STATEMENT_SQL[i], 0, nullptr);
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) *error = trimmed(PQresultErrorMessage(r));
        PQclear(r);
    }
    return ok;
}

// Opens one connection with its session settings and prepared statements.
store_session* open_connection(postgres_backend* backend, std::string* error) {
    auto* s = new store_session;
    s->backend = backend;
    s->conn = PQconnectdb(backend->conninfo.c_str());
    if (PQstatus(s->conn) != CONNECTION_OK) {
        *error = trimmed(PQerrorMessage(s->conn));
        close_connection(s);
        return nullptr;
    }
    if (!set_up_connection(s->conn, error)) {
        close_connection(s);
        return nullptr;
    }
    return s;
}

// Creates the schema or brings it up to POSTGRES_SCHEMA_VERSION, all in one transaction that
// holds the migration lock, so that servers starting at once do it one after another.
bool migrate(PGconn* conn, std::string* error) {
    if (!exec_plain(conn, "BEGIN", error)) return false;
    bool ok = exec_plain(conn, ("SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK) + ")").c_str(),
                         error) &&
              exec_plain(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error);
    int version = -1;
    if (ok) {
        PGresult* r = PQexec(conn, "SELECT coalesce(max(version), 0) FROM schema_version");
        ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        if (ok) version = std::atoi(PQgetvalue(r, 0, 0));
        if (!ok) *error = trimmed(PQresultErrorMessage(r));
        PQclear(r);
    }
    if (ok && version > POSTGRES_SCHEMA_VERSION) {
        *error = "the database has schema version " + std::to_string(version) + ", newer than this server's " +
                 std::to_string(POSTGRES_SCHEMA_VERSION);
        ok = false;
    }
    for (int v = version; ok && v < POSTGRES_SCHEMA_VERSION; ++v) {
        ok = exec_plain(conn, MIGRATIONS[v], error) &&
             exec_plain(conn,
                        ("DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (" +
                         std::to_string(v + 1) + ")")
                            .c_str(),
                        error);
    }
    if (ok) ok = exec_plain(conn, "COMMIT", error);
    if (!ok) {
        std::string ignored;
        exec_plain(conn, "ROLLBACK", &ignored);
    }
    return ok;
}

store_session* pg_open_session(void* backend_ptr, std::string* error) {
    auto* backend = static_cast<postgres_backend*>(backend_ptr);
    std::unique_lock<std::mutex> lock(backend->mutex);
    const auto give_up = std::chrono::steady_clock::now() + SESSION_WAIT;
    for (;;) {
        if (!backend->idle.empty()) {
            store_session* s = backend->idle.back();
            backend->idle.pop_back();
            if (PQstatus(s->conn) == CONNECTION_OK) {
                s->last_error.clear();
                s->last_state.clear();
                return s;
            }
            close_connection(s);  // lost since it was given back: make a new one in its place
            --backend->open_count;
        }
        if (backend->open_count < backend->max_sessions) break;
        if (backend->returned.wait_until(lock, give_up) == std::cv_status::timeout && backend->idle.empty() &&
            backend->open_count >= backend->max_sessions) {
            if (error != nullptr) *error = "every database session is in use";
            return nullptr;
        }
    }
    ++backend->open_count;
    lock.unlock();
    std::string reason;
    store_session* s = open_connection(backend, &reason);
    if (s == nullptr) {
        lock.lock();
        --backend->open_count;
        backend->returned.notify_one();
        if (error != nullptr) *error = reason;
    }
    return s;
}

// Runs a prepared statement with its values. Gives the result, or nullptr with the failure noted
// in the session. binary marks the values given as raw bytes (bytea); result_binary asks for the
// columns as raw bytes too.
struct value {
    std::string bytes;
    bool null = false;
    bool binary = false;
};

value text(const std::string& t) { return value{t, false, false}; }
value number(std::int64_t n) { return value{std::to_string(n), false, false}; }
value bytes(const std::string& b) { return value{b, false, true}; }
value null_value() { return value{std::string(), true, false}; }

PGresult* run(store_session* s, statement_id id, const std::vector<value>& values, bool result_binary = false) {
    std::vector<const char*> data(values.size());
    std::vector<int> lengths(values.size()), formats(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        data[i] = values[i].null ? nullptr : values[i].bytes.data();
        lengths[i] = static_cast<int>(values[i].bytes.size());
        formats[i] = values[i].binary ? 1 : 0;
    }
    PGresult* r = PQexecPrepared(s->conn, ("s" + std::to_string(id)).c_str(), static_cast<int>(values.size()),
                                 data.data(), lengths.data(), formats.data(), result_binary ? 1 : 0);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    s->last_error = trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(s->conn));
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    s->last_state = state != nullptr ? state : "";
    PQclear(r);
    return nullptr;
}

// Runs a statement for its effect only: STORE_OK, or STORE_ERROR.
int run_done(store_session* s, statement_id id, const std::vector<value>& values = {}) {
    PGresult* r = run(s, id, values);
    if (r == nullptr) return STORE_ERROR;
    PQclear(r);
    return STORE_OK;
}

// Runs an UPDATE or DELETE of one row: STORE_NOT_FOUND when none matched.
int run_one(store_session* s, statement_id id, const std::vector<value>& values) {
    PGresult* r = run(s, id, values);
    if (r == nullptr) return STORE_ERROR;
    const char* n = PQcmdTuples(r);
    bool any = n != nullptr && *n != '\0' && std::strcmp(n, "0") != 0;
    PQclear(r);
    return any ? STORE_OK : STORE_NOT_FOUND;
}

std::string cell(PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

std::int64_t cell_number(PGresult* r, int row, int column) { return std::strtoll(PQgetvalue(r, row, column), nullptr, 10); }

// A BIGINT column of a result asked for in binary: eight bytes, most significant first.
std::int64_t cell_binary_number(PGresult* r, int row, int column) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column));
    if (PQgetlength(r, row, column) != 8) return 0;
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
    return static_cast<std::int64_t>(n);
}

void pg_close_session(store_session* s) {
    postgres_backend* backend = s->backend;
    // A session given back inside a transaction would hand that transaction to the next user.
    if (PQstatus(s->conn) == CONNECTION_OK && PQtransactionStatus(s->conn) != PQTRANS_IDLE) {
        run_done(s, ST_ROLLBACK);
    }
    std::lock_guard<std::mutex> lock(backend->mutex);
    if (PQstatus(s->conn) == CONNECTION_OK && PQtransactionStatus(s->conn) == PQTRANS_IDLE) {
        backend->idle.push_back(s);
    } else {
        close_connection(s);
        --backend->open_count;
    }
    backend->returned.notify_one();
}

int pg_begin(store_session* s, bool) {
    if (run_done(s, ST_BEGIN) == STORE_OK) return STORE_OK;
    if (PQstatus(s->conn) == CONNECTION_OK) return STORE_ERROR;
    // Lost while it was idle in the pool (the database restarted, or another machine took
    // over): nothing of this transaction has run yet, so it starts again on a new connection,
    // made from the same string (which finds the new primary when it names both machines).
    PQreset(s->conn);
    std::string error;
    if (PQstatus(s->conn) != CONNECTION_OK || !set_up_connection(s->conn, &error)) {
        if (error.empty()) error = trimmed(PQerrorMessage(s->conn));
        s->last_error = error;
        return STORE_ERROR;
    }
    return run_done(s, ST_BEGIN);
}

int pg_commit(store_session* s) {
    // A transaction that failed part way answers COMMIT by rolling back, without an error.
    bool failed = PQtransactionStatus(s->conn) != PQTRANS_INTRANS;
    PGresult* r = run(s, ST_COMMIT, {});
    if (r == nullptr) return STORE_ERROR;
    failed = failed || std::strcmp(PQcmdStatus(r), "COMMIT") != 0;
    PQclear(r);
    if (failed) {
        s->last_error = "the transaction was rolled back by the database";
        return STORE_ERROR;
    }
    return STORE_OK;
}

void pg_rollback(store_session* s) {
    if (PQstatus(s->conn) == CONNECTION_OK && PQtransactionStatus(s->conn) != PQTRANS_IDLE) run_done(s, ST_ROLLBACK);
}

std::string pg_last_error(store_session* s) { return s->last_error; }

int pg_savepoint(store_session* s) { return run_done(s, ST_SAVEPOINT); }

int pg_release_savepoint(store_session* s) { return run_done(s, ST_RELEASE_SAVEPOINT); }

int pg_rollback_to_savepoint(store_session* s) {
    PGTransactionStatusType t = PQtransactionStatus(s->conn);
    if (t != PQTRANS_INTRANS && t != PQTRANS_INERROR) {
        s->last_error = "the transaction was lost";
        return STORE_ERROR;
    }
    int rc = run_done(s, ST_ROLLBACK_TO_SAVEPOINT);
    return rc == STORE_OK ? run_done(s, ST_RELEASE_SAVEPOINT) : rc;
}

void read_account(PGresult* r, int row, int first, account_row* out) {
    out->acct = cell(r, row, first);
    out->pw_hash = cell(r, row, first + 1);
    out->has_balance = PQgetisnull(r, row, first + 2) == 0;
    out->balance = out->has_balance ? cell_number(r, row, first + 2) : 0;
    out->registered = cell(r, row, first + 3) == "t";
}

int pg_find_account(store_session* s, const std::string& name, account_row* out) {
    PGresult* r = run(s, ST_FIND_ACCOUNT, {text(name)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->name = name;
        read_account(r, 0, 0, out);
    }
    PQclear(r);
    return rc;
}

int pg_create_account(store_session* s, const account_row& a) {
    PGresult* r = run(s, ST_CREATE_ACCOUNT,
                      {text(a.name), text(a.acct), text(a.pw_hash), a.has_balance ? number(a.balance) : null_value(),
                       number(static_cast<std::int64_t>(std::time(nullptr)))});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_REFUSED;
    PQclear(r);
    return rc;
}

int pg_set_balance(store_session* s, const std::string& name, std::int64_t balance) {
    return run_one(s, ST_SET_BALANCE, {text(name), number(balance)});
}

int pg_set_registered(store_session* s, const std::string& name, bool registered) {
    return run_one(s, ST_SET_REGISTERED, {text(name), text(registered ? "true" : "false")});
}

int pg_take_credit(store_session* s, const std::string& name, std::int64_t* balance_after) {
    PGresult* r = run(s, ST_TAKE_CREDIT, {text(name)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_REFUSED;
    if (rc == STORE_OK) *balance_after = cell_number(r, 0, 0);
    PQclear(r);
    return rc;
}

int pg_queue_message(store_session* s, const std::string& recipient, const std::string& sender,
                     const std::string& body, std::int64_t* id) {
    PGresult* r = run(s, ST_QUEUE_MESSAGE,
                      {text(recipient), text(sender), text(body), number(static_cast<std::int64_t>(std::time(nullptr)))});
    if (r == nullptr) return STORE_ERROR;
    if (id != nullptr) *id = cell_number(r, 0, 0);
    PQclear(r);
    return STORE_OK;
}

int pg_oldest_message(store_session* s, const std::string& recipient, const std::string& sender, message_row* out) {
    PGresult* r = run(s, ST_OLDEST_MESSAGE, {text(recipient), text(sender)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->id = cell_number(r, 0, 0);
        out->recipient = recipient;
        out->sender = sender;
        out->text = cell(r, 0, 1);
        out->lease_until = cell_number(r, 0, 2);
    }
    PQclear(r);
    return rc;
}

int pg_lease_oldest_message(store_session* s, const std::string& recipient, const std::string& sender,
                            std::int64_t now_ms, std::int64_t lease_until_ms, message_row* out) {
    PGresult* r =
        run(s, ST_LEASE_OLDEST_MESSAGE, {text(recipient), text(sender), number(now_ms), number(lease_until_ms)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->id = cell_number(r, 0, 0);
        out->recipient = recipient;
        out->sender = sender;
        out->text = cell(r, 0, 1);
        out->lease_until = lease_until_ms;
    }
    PQclear(r);
    return rc;
}

int pg_release_message_lease(store_session* s, std::int64_t id) {
    return run_done(s, ST_RELEASE_MESSAGE_LEASE, {number(id)});
}

int pg_delete_message(store_session* s, std::int64_t id) { return run_done(s, ST_DELETE_MESSAGE, {number(id)}); }

int pg_confirm_message(store_session* s, std::int64_t id, std::int64_t now_ms, std::int64_t forget_before_ms,
                       int keep_per_pair) {
    PGresult* r = run(s, ST_RECORD_DELIVERY, {number(id), number(now_ms)});
    if (r == nullptr) return STORE_ERROR;
    const bool recorded = PQntuples(r) == 1;
    const std::string sender = recorded ? cell(r, 0, 0) : std::string();
    const std::string recipient = recorded ? cell(r, 0, 1) : std::string();
    PQclear(r);
    if (run_done(s, ST_DELETE_MESSAGE, {number(id)}) != STORE_OK) return STORE_ERROR;
    if (!recorded) return STORE_OK;
    if (run_done(s, ST_FORGET_OLD_DELIVERIES, {number(forget_before_ms)}) != STORE_OK) return STORE_ERROR;
    return run_done(s, ST_FORGET_PAIR_DELIVERIES, {text(sender), text(recipient), number(keep_per_pair)});
}

int pg_delivered_messages(store_session* s, const std::string& sender, const std::string& recipient,
                          const std::vector<std::int64_t>& ids, std::vector<std::int64_t>* out) {
    out->clear();
    std::string list = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i > 0 ? "," : "") + std::to_string(ids[i]);
    list += "}";
    PGresult* r = run(s, ST_DELIVERED_OF, {text(sender), text(recipient), text(list)});
    if (r == nullptr) return STORE_ERROR;
    std::vector<std::int64_t> found;
    for (int i = 0; i < PQntuples(r); ++i) found.push_back(cell_number(r, i, 0));
    PQclear(r);
    for (std::int64_t id : ids) {
        for (std::int64_t f : found) {
            if (f == id) {
                out->push_back(id);
                break;
            }
        }
    }
    return STORE_OK;
}

int pg_put_program_file(store_session* s, const program_file_row& f) {
    return run_done(s, ST_PUT_PROGRAM_FILE,
                    {text(f.name), number(f.version), bytes(f.content), bytes(f.signature),
                     number(static_cast<std::int64_t>(std::time(nullptr)))});
}

// Every row of statement (which takes no parameters) into out, each made by row_of(result, i).
template <typename Row, typename RowOf>
int list_rows(store_session* s, statement_id statement, std::vector<Row>* out, RowOf row_of) {
    PGresult* r = run(s, statement, {});
    if (r == nullptr) return STORE_ERROR;
    out->clear();
    for (int i = 0; i < PQntuples(r); ++i) out->push_back(row_of(r, i));
    PQclear(r);
    return STORE_OK;
}

int pg_list_program_files(store_session* s, std::vector<std::string>* names) {
    return list_rows(s, ST_LIST_PROGRAM_FILES, names, [](PGresult* r, int i) { return cell(r, i, 0); });
}

int pg_read_program_file(store_session* s, const std::string& name, program_file_row* out) {
    PGresult* r = run(s, ST_READ_PROGRAM_FILE, {text(name)}, true);
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->name = name;
        out->version = cell_binary_number(r, 0, 0);
        out->content = cell(r, 0, 1);
        out->signature = cell(r, 0, 2);
    }
    PQclear(r);
    return rc;
}

int pg_list_accounts(store_session* s, std::vector<account_row>* out) {
    return list_rows(s, ST_LIST_ACCOUNTS, out, [](PGresult* r, int i) {
        account_row a;
        a.name = cell(r, i, 0);
        read_account(r, i, 1, &a);
        return a;
    });
}

int pg_list_messages(store_session* s, std::vector<message_row>* out) {
    return list_rows(s, ST_LIST_MESSAGES, out, [](PGresult* r, int i) {
        message_row m;
        m.id = cell_number(r, i, 0);
        m.recipient = cell(r, i, 1);
        m.sender = cell(r, i, 2);
        m.text = cell(r, i, 3);
        m.lease_until = cell_number(r, i, 4);
        return m;
    });
}

// 40P01: deadlock detected (two servers' grouped writes locking rows in another order);
// 40001: serialization failure.
bool pg_failed_on_conflict(store_session* s) { return s->last_state == "40P01" || s->last_state == "40001"; }

int pg_note_heard(store_session* s, const std::string& name, std::int64_t now_ms) {
    return run_done(s, ST_NOTE_HEARD, {text(name), number(now_ms)});
}

int pg_last_heard(store_session* s, const std::string& name, std::int64_t* at_ms) {
    PGresult* r = run(s, ST_LAST_HEARD, {text(name)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) *at_ms = cell_number(r, 0, 0);
    PQclear(r);
    return rc;
}

int pg_count_failure(store_session* s, const std::string& key, std::int64_t now_ms, std::int64_t forget_ms,
                     int* failures) {
    PGresult* r = run(s, ST_COUNT_FAILURE, {text(key), number(now_ms), number(forget_ms)});
    if (r == nullptr) return STORE_ERROR;
    *failures = PQntuples(r) == 1 ? static_cast<int>(cell_number(r, 0, 0)) : 1;
    PQclear(r);
    return run_done(s, ST_PRUNE_FAILURES, {number(now_ms - forget_ms)});
}

int pg_failures_of(store_session* s, const std::string& key, int* failures, std::int64_t* last_ms) {
    PGresult* r = run(s, ST_FAILURES_OF, {text(key)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        *failures = static_cast<int>(cell_number(r, 0, 0));
        *last_ms = cell_number(r, 0, 1);
    }
    PQclear(r);
    return rc;
}

int pg_clear_failures(store_session* s, const std::string& key) {
    return run_done(s, ST_CLEAR_FAILURES, {text(key)});
}

const chat_store_ops POSTGRES_OPS = {
    "postgresql",
    pg_open_session,
    pg_close_session,
    pg_begin,
    pg_commit,
    pg_rollback,
    pg_last_error,
    pg_savepoint,
    pg_release_savepoint,
    pg_rollback_to_savepoint,
    pg_find_account,
    pg_create_account,
    pg_set_balance,
    pg_set_registered,
    pg_take_credit,
    pg_queue_message,
    pg_oldest_message,
    pg_lease_oldest_message,
    pg_release_message_lease,
    pg_delete_message,
    pg_confirm_message,
    pg_delivered_messages,
    pg_put_program_file,
    pg_list_program_files,
    pg_read_program_file,
    pg_list_accounts,
    pg_list_messages,
    pg_failed_on_conflict,
    pg_note_heard,
    pg_last_heard,
    pg_count_failure,
    pg_failures_of,
    pg_clear_failures,
    POSTGRES_WRITERS,
    true,
};

void close_backend(void* backend_ptr) {
    auto* backend = static_cast<postgres_backend*>(backend_ptr);
    for (store_session* s : backend->idle) close_connection(s);
    delete backend;
}

}  // namespace

bool open_postgres_store(const std::string& conninfo, chat_store* store, std::string* error, int max_sessions) {
    auto* backend = new postgres_backend;
    backend->conninfo = conninfo;
    backend->max_sessions = max_sessions > 0 ? max_sessions : 1;
    // The schema first, on a plain connection: the statements of a session need its tables.
    PGconn* conn = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) *error = trimmed(PQerrorMessage(conn));
    if (ok) ok = exec_plain(conn, "SET client_min_messages TO warning", error) && migrate(conn, error);
    PQfinish(conn);
    store_session* first = ok ? open_connection(backend, error) : nullptr;
    if (first == nullptr) {
        delete backend;
        return false;
    }
    backend->idle.push_back(first);
    backend->open_count = 1;
    store->ops = &POSTGRES_OPS;
    store->backend = backend;
    store->close = close_backend;
    return true;
}
