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
//
// It stays one file past the usual length: every operation is a few lines over the session's
// private record and the one runner of prepared statements, and a split would have to share both.
#include "server/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "server/postgres_queue_watch.h"
#include "server/postgres_statements.h"
#include "server/store_rows.h"
#include "server/store_schema.h"

namespace {

using namespace postgres_sql;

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
        *error = newer_schema_error(version, POSTGRES_SCHEMA_VERSION);
        ok = false;
    }
    for (int v = version; ok && v < POSTGRES_SCHEMA_VERSION; ++v) {
        ok = exec_plain(conn, postgres_schema_steps()[v].c_str(), error) &&
             exec_plain(conn, schema_version_update(v + 1).c_str(), error);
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

// An INTEGER or BIGINT column of a result asked for in binary: four or eight bytes, most
// significant first.
std::int64_t cell_binary_number(PGresult* r, int row, int column) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column));
    const int size = PQgetlength(r, row, column);
    if (size != 4 && size != 8) return 0;
    std::uint64_t n = 0;
    for (int i = 0; i < size; ++i) n = (n << 8) | p[i];
    if (size == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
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

// One row of a result in text, for the row readers of store_rows.h.
struct pg_columns {
    PGresult* r;
    int row;
    std::string text(int i) const { return cell(r, row, i); }
    std::int64_t number(int i) const { return cell_number(r, row, i); }
    bool is_null(int i) const { return PQgetisnull(r, row, i) != 0; }
    bool flag(int i) const { return cell(r, row, i) == "t"; }
};

int pg_find_account(store_session* s, const std::string& name, account_row* out) {
    PGresult* r = run(s, ST_FIND_ACCOUNT, {text(name)});
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->name = name;
        read_account_columns(pg_columns{r, 0}, 0, out);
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

int pg_replace_password_hash(store_session* s, const std::string& name, const std::string& old_hash,
                             const std::string& new_hash) {
    return run_one(s, ST_REPLACE_PASSWORD_HASH, {text(name), text(old_hash), text(new_hash)});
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
        read_pair_message(pg_columns{r, 0}, recipient, sender, cell_number(r, 0, 2), out);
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
        read_pair_message(pg_columns{r, 0}, recipient, sender, lease_until_ms, out);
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

int pg_find_program_file(store_session* s, const std::string& name, program_file_info* out) {
    PGresult* r = run(s, ST_FIND_PROGRAM_FILE, {text(name)}, true);
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        out->content_size = static_cast<std::uint64_t>(cell_binary_number(r, 0, 0));
        out->signature = cell(r, 0, 1);
        out->stamp = cell_binary_number(r, 0, 2);
    }
    PQclear(r);
    return rc;
}

int pg_read_program_file_piece(store_session* s, const std::string& name, std::int64_t stamp, std::uint64_t offset,
                               std::uint64_t length, std::string* out) {
    out->clear();
    // substring() takes integers. No bytea holds a gigabyte, so bounds cut to just under one
    // ask for the same bytes (none, past the end), and their sum still fits an integer.
    constexpr std::uint64_t CUT = (1U << 30) - 1;
    const std::uint64_t count = std::min(length, CUT);
    PGresult* r = run(s, ST_READ_PROGRAM_FILE_PIECE,
                      {text(name), number(stamp), number(static_cast<std::int64_t>(std::min(offset, CUT) + 1)),
                       number(static_cast<std::int64_t>(count))},
                      true);
    if (r == nullptr) return STORE_ERROR;
    int rc = PQntuples(r) == 1 ? STORE_OK : STORE_NOT_FOUND;
    if (rc == STORE_OK) {
        const auto n = static_cast<std::uint64_t>(PQgetlength(r, 0, 0));
        if (n <= count) {
            out->assign(PQgetvalue(r, 0, 0), static_cast<std::size_t>(n));
        } else {
            s->last_error = "the database gave a longer piece than was asked for";
            rc = STORE_ERROR;
        }
    }
    PQclear(r);
    return rc;
}

int pg_list_accounts(store_session* s, std::vector<account_row>* out) {
    return list_rows(s, ST_LIST_ACCOUNTS, out, [](PGresult* r, int i) { return account_of(pg_columns{r, i}); });
}

int pg_list_messages(store_session* s, std::vector<message_row>* out) {
    return list_rows(s, ST_LIST_MESSAGES, out, [](PGresult* r, int i) { return message_of(pg_columns{r, i}); });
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

int pg_announce_queued(store_session* s, const std::string& recipient, const std::string& sender) {
    return run_done(s, ST_ANNOUNCE_QUEUED, {text(queued_announcement(recipient, sender))});
}

queue_watch* watch_postgres_queue(void* backend_ptr,
                                  std::function<void(const std::string&, const std::string&)> on_queued,
                                  std::function<void()> on_missed, std::string* error) {
    return start_queue_watch(static_cast<postgres_backend*>(backend_ptr)->conninfo, std::move(on_queued),
                             std::move(on_missed), error);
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
    pg_replace_password_hash,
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
    pg_find_program_file,
    pg_read_program_file_piece,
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
    pg_announce_queued,
    watch_postgres_queue,
    stop_queue_watch,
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
