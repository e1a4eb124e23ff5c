// The SQLite backend of the chat store (see sqlite_store.h and chat_store.h).
//
// Every statement is prepared once per connection and bound, never built from input. Commits
// are durable before they return (WAL with synchronous=FULL), so a reply that acknowledges a
// message is only sent once the message is on disk.
//
// It stays one file past the usual length: every operation is a few lines over the session's
// private record and prepared statements, and a split would have to share both.
#include "server/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "server/sqlite_statements.h"
#include "server/store_rows.h"
#include "server/store_schema.h"

namespace {

using namespace sqlite_sql;

struct sqlite_backend;

}  // namespace

// One connection with its statements. It serves one thread at a time: connections are opened with
// NOMUTEX, so SQLite does no locking for them.
struct store_session {
    // Not owned: the backend must outlive the session, which returns to its idle list and unlocks
    // its writer mutex.
    sqlite_backend* backend = nullptr;
    sqlite3* db = nullptr;
    sqlite3_stmt* statements[ST_COUNT] = {};
    // A copy of the text of the last failure, since SQLite's own message changes with the next
    // call on the connection.
    std::string last_error;
    bool holds_write_lock = false;  // this session holds its backend's writer mutex
};

namespace {

// What all sessions of one store share. The two mutexes differ in how long they are held: the
// pool's for a push or a pop, the writer's for a whole write transaction.
struct sqlite_backend {
    std::string path;
    std::mutex mutex;                    // guards idle
    // Used as a stack, and without a cap here: it can grow to the largest number of sessions that
    // were out at once.
    std::vector<store_session*> idle;    // connections not checked out
    // SQLite lets one writer in at a time and makes the others poll with growing sleeps; in
    // this process writers queue here instead and follow one another at once.
    std::mutex writer;
};

// How long SQLite keeps retrying for a lock before it reports busy. Write transactions of this
// process seldom get that far, as they queue on the writer mutex first.
int busy_timeout_ms() { return 10'000; }

// Also takes a session that was opened or prepared only in part, as SQLite ignores a null
// statement or handle. The statements go first: sqlite3_close refuses a connection that still has
// some.
void close_connection(store_session* s) {
    for (sqlite3_stmt*& st : s->statements) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    sqlite3_close(s->db);
    delete s;
}

// Runs one or more statements separated by semicolons and stops at the first that fails; the
// earlier ones keep their effect unless a transaction around them is rolled back. The error is
// written on failure only, and must not be null then.
bool exec_sql(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Opens one connection with the settings every connection shares.
store_session* open_connection(sqlite_backend* backend, std::string* error) {
    auto* s = new store_session;
    s->backend = backend;
    int rc = sqlite3_open_v2(backend->path.c_str(), &s->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually gives a handle even when opening fails; it holds the reason and has to be
    // closed too.
    if (rc != SQLITE_OK) {
        *error = s->db != nullptr ? sqlite3_errmsg(s->db) : "cannot open the database";
        close_connection(s);
        return nullptr;
    }
    sqlite3_busy_timeout(s->db, busy_timeout_ms());
    // WAL mode is stored in the database file, but synchronous and foreign_keys belong to the
    // connection, so each new one has to set them.
    if (!exec_sql(s->db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;",
                  error)) {
        close_connection(s);
        return nullptr;
    }
    return s;
}

bool prepare_statements(store_session* s, std::string* error) {
    for (int i = 0; i < ST_COUNT; ++i) {
        if (sqlite3_prepare_v3(s->db, sqlite_marks(STATEMENT_SQL[i]).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s->statements[i], nullptr) !=
            SQLITE_OK) {
            *error = sqlite3_errmsg(s->db);
            return false;
        }
    }
    return true;
}

// Removes the group and other bits of a file of ours that holds (or will hold) the database.
bool keep_to_owner(int fd, const struct stat& st) {
    // A file of another user is left alone and counts as success, as does one with no group or
    // other bits.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return true;
    // The mask keeps the owner's bits and drops the rest: 0644 becomes 0600.
    return ::fchmod(fd, st.st_mode & 0700) == 0;
}

// Makes the database file, and the WAL and shared-memory files beside it, readable by their
// owner only, whatever the umask: a missing database file is created 0600 here, before SQLite
// opens it, because SQLite gives the files it creates beside a database that database's mode.
// Older files of a database left readable by others are tightened; a file that is no database
// is left as it is (opening it fails later). Gives false with the reason in error.
bool make_files_private(const std::string& path, std::string* error) {
    // O_EXCL makes the call fail on an existing file, which tells a file made here from one found
    // here; the two are treated differently below.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    // Reading is enough for an existing file: fstat, pread and fchmod need no write access.
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && created) {
        // The umask may have taken bits from the owner as well, so the mode is set once more in
        // full.
        ok = ::fchmod(fd, 0600) == 0;
    } else if (ok && S_ISREG(st.st_mode)) {
        static const char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
        char head[16] = {};
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        // An empty file counts as a database because SQLite would accept it as a new one.
        // Otherwise all 16 bytes of the header must match before the mode is touched.
        if (n == 0 || (n == 16 && std::memcmp(head, MAGIC, 16) == 0)) ok = keep_to_owner(fd, st);
    }
    if (!ok) *error = "cannot make " + path + " private: " + std::strerror(errno);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        if (!ok) break;
        // O_NOFOLLOW makes opening a symbolic link fail, so the mode of the file it points to is
        // not changed.
        int side = ::open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (side < 0) continue;  // none yet: SQLite will make it with the database's mode
        ok = ::fstat(side, &st) == 0 && keep_to_owner(side, st);
        if (!ok) *error = "cannot make " + path + suffix + " private: " + std::strerror(errno);
        ::close(side);
    }
    return ok;
}

// Creates the schema or brings it up to SQLITE_SCHEMA_VERSION, all in one write transaction.
bool migrate(sqlite3* db, std::string* error) {
    if (!exec_sql(db, "BEGIN IMMEDIATE", error)) return false;
    bool ok = exec_sql(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error);
    int version = -1;
    if (ok) {
        sqlite3_stmt* st = nullptr;
        ok = sqlite3_prepare_v2(db, "SELECT max(version) FROM schema_version", -1, &st, nullptr) == SQLITE_OK &&
             sqlite3_step(st) == SQLITE_ROW;
        if (ok) version = sqlite3_column_type(st, 0) == SQLITE_NULL ? 0 : sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        if (!ok) *error = sqlite3_errmsg(db);
    }
    if (ok && version > SQLITE_SCHEMA_VERSION) {
        *error = newer_schema_error(version, SQLITE_SCHEMA_VERSION);
        ok = false;
    }
    for (int v = version; ok && v < SQLITE_SCHEMA_VERSION; ++v) {
        ok = exec_sql(db, sqlite_schema_steps()[v].c_str(), error) &&
             exec_sql(db, schema_version_update(v + 1).c_str(), error);
    }
    if (ok) ok = exec_sql(db, "COMMIT", error);
    if (!ok) {
        std::string ignored;
        exec_sql(db, "ROLLBACK", &ignored);
    }
    return ok;
}

store_session* sqlite_open_session(void* backend_ptr, std::string* error) {
    auto* backend = static_cast<sqlite_backend*>(backend_ptr);
    {
        // The lock covers the idle list only; a new connection is opened after it is released, so
        // a slow open holds up nobody who could take an idle one.
        std::lock_guard<std::mutex> lock(backend->mutex);
        if (!backend->idle.empty()) {
            store_session* s = backend->idle.back();
            backend->idle.pop_back();
            s->last_error.clear();
            return s;
        }
    }
    // The helpers write through their error pointer unchecked, while the caller's may be null, so
    // the reason is gathered here first.
    std::string reason;
    store_session* s = open_connection(backend, &reason);
    if (s != nullptr && !prepare_statements(s, &reason)) {
        close_connection(s);
        s = nullptr;
    }
    if (s == nullptr && error != nullptr) *error = reason;
    return s;
}

// Does nothing when the session holds no lock, so the ending paths may call it freely. A
// std::mutex must be unlocked by the thread that locked it, so a write transaction has to begin
// and end on the same thread.
void release_writer(store_session* s) {
    if (s->holds_write_lock) {
        s->holds_write_lock = false;
        s->backend->writer.unlock();
    }
}

// The connection stays open with its statements prepared for the next user. The caller must not
// touch the session afterwards, as another thread may already have it.
void sqlite_close_session(store_session* s) {
    // A session given back inside a transaction would hand that transaction to the next user.
    if (!sqlite3_get_autocommit(s->db)) sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Comes after the rollback, so that the next writer does not find SQLite's own lock still
    // held.
    release_writer(s);
    std::lock_guard<std::mutex> lock(s->backend->mutex);
    s->backend->idle.push_back(s);
}

// Gives the statement ready for binding.
sqlite3_stmt* use(store_session* s, statement_id id) {
    sqlite3_stmt* st = s->statements[id];
    // SQLite refuses to bind to a statement that is still in progress, and some methods return
    // without a reset on their less common paths; this reset covers them.
    sqlite3_reset(st);
    // Makes every parameter NULL again, so no value of an earlier request stays behind.
    // sqlite_create_account relies on it for a missing balance.
    sqlite3_clear_bindings(st);
    return st;
}

// Works after a reset too: sqlite3_reset leaves the error of the failed step on the connection.
int fail(store_session* s) {
    s->last_error = sqlite3_errmsg(s->db);
    return STORE_ERROR;
}

// SQLITE_TRANSIENT has SQLite copy the bytes at once, so the string may change or go away before
// the statement runs.
void bind_text(sqlite3_stmt* st, int index, const std::string& text) {
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// An empty string is stored as a blob of length zero, not as NULL, which the NOT NULL columns
// would refuse: data() never gives a null pointer.
void bind_blob(sqlite3_stmt* st, int index, const std::string& bytes) {
    sqlite3_bind_blob(st, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// The pointer is asked for before the length, the order SQLite recommends, since fetching the
// value may convert it. Both NULL and an empty value come out as an empty string. The bytes are
// copied because the pointer dies with the next step or reset.
std::string column_bytes(sqlite3_stmt* st, int index) {
    const void* p = sqlite3_column_blob(st, index);
    int n = sqlite3_column_bytes(st, index);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// The current row of a stepped statement, for the row readers of store_rows.h.
struct sqlite_columns {
    sqlite3_stmt* st;
    std::string text(int i) const { return column_bytes(st, i); }
    std::int64_t number(int i) const { return sqlite3_column_int64(st, i); }
    bool is_null(int i) const { return sqlite3_column_type(st, i) == SQLITE_NULL; }
    bool flag(int i) const { return sqlite3_column_int(st, i) != 0; }
};

// Runs a statement that returns no rows.
int run_done(store_session* s, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    // The reset comes before the result is looked at, so the statement is finished on success and
    // failure alike.
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

int sqlite_begin(store_session* s, bool write) {
    // A deferred begin takes no lock; the reader's snapshot starts with its first query.
    if (!write) return run_done(s, use(s, ST_BEGIN_READ));
    // Waits without a time limit for the writer before it. The session must not be in a write
    // transaction already, as it would then wait for itself.
    s->backend->writer.lock();
    s->holds_write_lock = true;
    int rc = run_done(s, use(s, ST_BEGIN_WRITE));
    // After a failed begin the mutex is free again, and the caller has nothing to undo.
    if (rc != STORE_OK) release_writer(s);
    return rc;
}

// The mutex is let go only once the commit has succeeded, so the next writer starts from a
// database that already holds these changes.
int sqlite_commit(store_session* s) {
    int rc = run_done(s, use(s, ST_COMMIT));
    if (rc == STORE_OK) release_writer(s);  // a failed commit is rolled back, which releases it
    return rc;
}

// May also follow a failure on which SQLite rolled back by itself: ROLLBACK would then be an error
// and is left out, but the writer mutex is still released.
void sqlite_rollback(store_session* s) {
    if (!sqlite3_get_autocommit(s->db)) run_done(s, use(s, ST_ROLLBACK));
    release_writer(s);
}

std::string sqlite_last_error(store_session* s) { return s->last_error; }

// Marks a point inside an open transaction, so that the work after it can be undone while the work
// before it stays.
int sqlite_savepoint(store_session* s) { return run_done(s, use(s, ST_SAVEPOINT)); }

// Folds the changes since the savepoint into the surrounding transaction; they are durable only
// once that commits.
int sqlite_release_savepoint(store_session* s) { return run_done(s, use(s, ST_RELEASE_SAVEPOINT)); }

int sqlite_rollback_to_savepoint(store_session* s) {
    // A failure that ended the whole transaction (SQLite rolls back by itself on some) has
    // taken the savepoint with it.
    if (sqlite3_get_autocommit(s->db)) {
        s->last_error = "the transaction was lost";
        return STORE_ERROR;
    }
    int rc = run_done(s, use(s, ST_ROLLBACK_TO_SAVEPOINT));
    // ROLLBACK TO undoes the changes but keeps the savepoint itself; releasing it keeps the next
    // one from nesting inside it.
    return rc == STORE_OK ? run_done(s, use(s, ST_RELEASE_SAVEPOINT)) : rc;
}

int sqlite_find_account(store_session* s, const std::string& name, account_row* out) {
    sqlite3_stmt* st = use(s, ST_FIND_ACCOUNT);
    bind_text(st, 1, name);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail(s);
    out->name = name;
    read_account_columns(sqlite_columns{st}, 0, out);
    sqlite3_reset(st);
    return STORE_OK;
}

int sqlite_create_account(store_session* s, const account_row& a) {
    sqlite3_stmt* st = use(s, ST_CREATE_ACCOUNT);
    bind_text(st, 1, a.name);
    bind_text(st, 2, a.acct);
    bind_text(st, 3, a.pw_hash);
    // Without a balance the parameter stays unbound, and the column becomes NULL.
    if (a.has_balance) sqlite3_bind_int64(st, 4, a.balance);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(std::time(nullptr)));
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return STORE_OK;
    // The name is taken already. This is an answer and not a failure, so last_error stays as it
    // was. The row starts unregistered whatever a.registered says.
    if (rc == SQLITE_CONSTRAINT) return STORE_REFUSED;
    return fail(s);
}

// Runs an UPDATE of one account: STORE_NOT_FOUND when no row matched.
int update_one(store_session* s, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail(s);
    // SQLite counts the rows matched, even when the new value equals the old, so setting the same
    // balance again still gives STORE_OK.
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// Also gives a balance record to an account that had none.
int sqlite_set_balance(store_session* s, const std::string& name, std::int64_t balance) {
    sqlite3_stmt* st = use(s, ST_SET_BALANCE);
    bind_text(st, 1, name);
    sqlite3_bind_int64(st, 2, balance);
    return update_one(s, st);
}

int sqlite_set_registered(store_session* s, const std::string& name, bool registered) {
    sqlite3_stmt* st = use(s, ST_SET_REGISTERED);
    bind_text(st, 1, name);
    sqlite3_bind_int(st, 2, registered ? 1 : 0);
    return update_one(s, st);
}

int sqlite_replace_password_hash(store_session* s, const std::string& name, const std::string& old_hash,
                                 const std::string& new_hash) {
    sqlite3_stmt* st = use(s, ST_REPLACE_PASSWORD_HASH);
    bind_text(st, 1, name);
    bind_text(st, 2, old_hash);
    bind_text(st, 3, new_hash);
    return update_one(s, st);
}

// The check and the subtraction are one statement, so two requests cannot spend the same credit. A
// balance of 1 gives 0 in balance_after; a balance of 0, no balance record or an unknown name all
// give STORE_REFUSED.
int sqlite_take_credit(store_session* s, const std::string& name, std::int64_t* balance_after) {
    sqlite3_stmt* st = use(s, ST_TAKE_CREDIT);
    bind_text(st, 1, name);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        *balance_after = sqlite3_column_int64(st, 0);
        // The RETURNING row arrives before the statement has ended; this step finishes it and
        // brings up an error that comes late.
        rc = sqlite3_step(st);
    } else if (rc == SQLITE_DONE) {
        sqlite3_reset(st);
        return STORE_REFUSED;
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

int sqlite_queue_message(store_session* s, const std::string& recipient, const std::string& sender,
                         const std::string& text, std::int64_t* id) {
    sqlite3_stmt* st = use(s, ST_QUEUE_MESSAGE);
    bind_text(st, 1, recipient);
    bind_text(st, 2, sender);
    bind_text(st, 3, text);
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(std::time(nullptr)));
    const int rc = run_done(s, st);
    // The last row id belongs to the connection, so inserts of other sessions do not disturb it.
    // With AUTOINCREMENT the id of a deleted message is not given out again, which lets the
    // delivered table use it as its key.
    if (rc == STORE_OK && id != nullptr) *id = sqlite3_last_insert_rowid(s->db);
    return rc;
}

int sqlite_oldest_message(store_session* s, const std::string& recipient, const std::string& sender,
                          message_row* out) {
    sqlite3_stmt* st = use(s, ST_OLDEST_MESSAGE);
    bind_text(st, 1, recipient);
    bind_text(st, 2, sender);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail(s);
    read_pair_message(sqlite_columns{st}, recipient, sender, sqlite3_column_int64(st, 2), out);
    sqlite3_reset(st);
    return STORE_OK;
}

int sqlite_lease_oldest_message(store_session* s, const std::string& recipient, const std::string& sender,
                                std::int64_t now_ms, std::int64_t lease_until_ms, message_row* out) {
    sqlite3_stmt* st = use(s, ST_LEASE_OLDEST_MESSAGE);
    bind_text(st, 1, recipient);
    bind_text(st, 2, sender);
    sqlite3_bind_int64(st, 3, now_ms);
    sqlite3_bind_int64(st, 4, lease_until_ms);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(st);
        return STORE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) return fail(s);
    read_pair_message(sqlite_columns{st}, recipient, sender, lease_until_ms, out);
    rc = sqlite3_step(st);  // runs the update to its end
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

// A lease of 0 has ended for every present time, so the message can be handed out at once. An id
// that no longer exists also gives STORE_OK.
int sqlite_release_message_lease(store_session* s, std::int64_t id) {
    sqlite3_stmt* st = use(s, ST_RELEASE_MESSAGE_LEASE);
    sqlite3_bind_int64(st, 1, id);
    return run_done(s, st);
}

int sqlite_delete_message(store_session* s, std::int64_t id) {
    sqlite3_stmt* st = use(s, ST_DELETE_MESSAGE);
    sqlite3_bind_int64(st, 1, id);
    return run_done(s, st);
}

// Moves a message from the queue to the delivered table and trims that table. It begins no
// transaction itself: the caller's write transaction keeps the steps together, so that a failure
// between them cannot leave half of them behind.
int sqlite_confirm_message(store_session* s, std::int64_t id, std::int64_t now_ms, std::int64_t forget_before_ms,
                           int keep_per_pair) {
    sqlite3_stmt* st = use(s, ST_PAIR_OF_MESSAGE);
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    // No such message, for instance one confirmed before: a repeated confirmation succeeds and
    // changes nothing.
    if (rc == SQLITE_DONE) {
        sqlite3_reset(st);
        return STORE_OK;
    }
    if (rc != SQLITE_ROW) return fail(s);
    // Copied before the reset, which ends the life of the column values, and before the delete,
    // after which the pair could not be looked up.
    const std::string sender = column_bytes(st, 0);
    const std::string recipient = column_bytes(st, 1);
    sqlite3_reset(st);

    st = use(s, ST_RECORD_DELIVERY);
    sqlite3_bind_int64(st, 1, id);
    bind_text(st, 2, sender);
    bind_text(st, 3, recipient);
    sqlite3_bind_int64(st, 4, now_ms);
    if (run_done(s, st) != STORE_OK) return STORE_ERROR;
    st = use(s, ST_DELETE_MESSAGE);
    sqlite3_bind_int64(st, 1, id);
    if (run_done(s, st) != STORE_OK) return STORE_ERROR;
    // This and the next statement each remove at most 100 rows, so one confirmation never pays for
    // a large backlog; later ones go on with it.
    st = use(s, ST_FORGET_OLD_DELIVERIES);
    sqlite3_bind_int64(st, 1, forget_before_ms);
    if (run_done(s, st) != STORE_OK) return STORE_ERROR;
    st = use(s, ST_FORGET_PAIR_DELIVERIES);
    bind_text(st, 1, sender);
    bind_text(st, 2, recipient);
    // The newest rows by id are skipped and older ones go: with a limit of 3 and deliveries 1 to 5
    // of this pair, 5, 4 and 3 stay while 2 and 1 are removed.
    sqlite3_bind_int(st, 3, keep_per_pair);
    return run_done(s, st);
}

// Looks each id up together with its pair, so an id of someone else's message is left out just
// like an unknown one. A missing id means not confirmed or already forgotten. The result keeps the
// order of ids, repeats included.
int sqlite_delivered_messages(store_session* s, const std::string& sender, const std::string& recipient,
                              const std::vector<std::int64_t>& ids, std::vector<std::int64_t>* out) {
    out->clear();
    for (std::int64_t id : ids) {
        sqlite3_stmt* st = use(s, ST_IS_DELIVERED);
        sqlite3_bind_int64(st, 1, id);
        bind_text(st, 2, sender);
        bind_text(st, 3, recipient);
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(s);
        if (rc == SQLITE_ROW) out->push_back(id);
        sqlite3_reset(st);
    }
    return STORE_OK;
}

// A file of the same name is replaced whole: version, content, signature and time.
int sqlite_put_program_file(store_session* s, const program_file_row& f) {
    sqlite3_stmt* st = use(s, ST_PUT_PROGRAM_FILE);
    bind_text(st, 1, f.name);
    sqlite3_bind_int64(st, 2, f.version);
    bind_blob(st, 3, f.content);
    bind_blob(st, 4, f.signature);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(std::time(nullptr)));
    return run_done(s, st);
}

int sqlite_list_program_files(store_session* s, std::vector<std::string>* names) {
    sqlite3_stmt* st = use(s, ST_LIST_PROGRAM_FILES);
    names->clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) names->push_back(column_bytes(st, 0));
    sqlite3_reset(st);
    // The loop ends on any result but a row, and only SQLITE_DONE means the list is complete;
    // after an error names may hold a part of it.
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

int sqlite_read_program_file(store_session* s, const std::string& name, program_file_row* out) {
    sqlite3_stmt* st = use(s, ST_READ_PROGRAM_FILE);
    bind_text(st, 1, name);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail(s);
    out->name = name;
    out->version = sqlite3_column_int64(st, 0);
    out->content = column_bytes(st, 1);
    out->signature = column_bytes(st, 2);
    sqlite3_reset(st);
    return STORE_OK;
}

int sqlite_find_program_file(store_session* s, const std::string& name, program_file_info* out) {
    sqlite3_stmt* st = use(s, ST_FIND_PROGRAM_FILE);
    bind_text(st, 1, name);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail(s);
    out->content_size = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    out->signature = column_bytes(st, 1);
    out->stamp = sqlite3_column_int64(st, 2);
    sqlite3_reset(st);
    return STORE_OK;
}

int sqlite_read_program_file_piece(store_session* s, const std::string& name, std::int64_t stamp,
                                   std::uint64_t offset, std::uint64_t length, std::string* out) {
    out->clear();
    sqlite3_stmt* st = use(s, ST_PROGRAM_FILE_ROW);
    bind_text(st, 1, name);
    sqlite3_bind_int64(st, 2, stamp);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail(s);
    const sqlite3_int64 row = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    sqlite3_blob* blob = nullptr;
    rc = sqlite3_blob_open(s->db, "main", "program_files", "content", row, 0, &blob);
    if (rc == SQLITE_OK) {
        // The blob's size is an int, so the piece's bounds are too once they lie inside it.
        const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
        if (offset < size) {
            const std::uint64_t n = std::min(length, size - offset);
            out->resize(static_cast<std::size_t>(n));
            rc = sqlite3_blob_read(blob, out->data(), static_cast<int>(n), static_cast<int>(offset));
        }
    }
    if (rc != SQLITE_OK) {
        out->clear();
        fail(s);  // before the close, which would clear the message
    }
    sqlite3_blob_close(blob);
    return rc == SQLITE_OK ? STORE_OK : STORE_ERROR;
}

int sqlite_list_accounts(store_session* s, std::vector<account_row>* out) {
    sqlite3_stmt* st = use(s, ST_LIST_ACCOUNTS);
    out->clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out->push_back(account_of(sqlite_columns{st}));
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

int sqlite_list_messages(store_session* s, std::vector<message_row>* out) {
    sqlite3_stmt* st = use(s, ST_LIST_MESSAGES);
    out->clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out->push_back(message_of(sqlite_columns{st}));
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? STORE_OK : fail(s);
}

// Writers of this process queue on the backend's mutex, and no other process writes the file
// while a server runs, so no work fails on a conflict that another try would not meet.
bool sqlite_failed_on_conflict(store_session*) { return false; }

const chat_store_ops SQLITE_OPS = {
    "sqlite",
    sqlite_open_session,
    sqlite_close_session,
    sqlite_begin,
    sqlite_commit,
    sqlite_rollback,
    sqlite_last_error,
    sqlite_savepoint,
    sqlite_release_savepoint,
    sqlite_rollback_to_savepoint,
    sqlite_find_account,
    sqlite_create_account,
    sqlite_set_balance,
    sqlite_set_registered,
    sqlite_replace_password_hash,
    sqlite_take_credit,
    sqlite_queue_message,
    sqlite_oldest_message,
    sqlite_lease_oldest_message,
    sqlite_release_message_lease,
    sqlite_delete_message,
    sqlite_confirm_message,
    sqlite_delivered_messages,
    sqlite_put_program_file,
    sqlite_list_program_files,
    sqlite_read_program_file,
    sqlite_find_program_file,
    sqlite_read_program_file_piece,
    sqlite_list_accounts,
    sqlite_list_messages,
    sqlite_failed_on_conflict,
    // One machine: presence and failure counts stay in the server's memory.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    1,  // one writer at a time
    false,
    // One process: the server wakes its own waits.
    nullptr,
    nullptr,
    nullptr,
};

// Closes the idle connections only, so every session must have been given back first; one still
// out would be left pointing to a freed backend.
void close_backend(void* backend_ptr) {
    auto* backend = static_cast<sqlite_backend*>(backend_ptr);
    for (store_session* s : backend->idle) close_connection(s);
    delete backend;
}

}  // namespace

bool open_sqlite_store(const std::string& path, chat_store* store, std::string* error) {
    // SQLite's memory statistics take one process-wide mutex on every allocation, which the
    // request threads would queue on. (Refused, harmlessly, if SQLite is running already.)
    static std::once_flag configured;
    // SQLite takes this setting only before it is initialized, so it comes ahead of the first
    // connection and once per process.
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // Must run before open_connection, which would otherwise create a missing file with SQLite's
    // default mode.
    if (!make_files_private(path, error)) return false;
    auto* backend = new sqlite_backend;
    backend->path = path;
    store_session* first = open_connection(backend, error);
    bool ok = first != nullptr;
    if (ok) {
        // A file that exists but is no database only shows itself on the first real read.
        ok = migrate(first->db, error) && prepare_statements(first, error);
        // Puts the path into the message; SQLite's own text for this case does not name the file.
        if (!ok && error->find("not a database") != std::string::npos) *error = path + " is not a database";
    }
    if (!ok) {
        if (first != nullptr) close_connection(first);
        delete backend;
        return false;
    }
    // The migrated connection becomes the first idle one, so the first session needs no new one.
    backend->idle.push_back(first);
    // The store is filled in only on success. The operations table is static and needs no release;
    // the backend now belongs to the store and is freed through close.
    store->ops = &SQLITE_OPS;
    store->backend = backend;
    store->close = close_backend;
    return true;
}
