// The SQLite chat store on real files: schema creation, versions and migration, and the modes of
// its files. (The rules every backend keeps are in chat_store_test.cpp.)
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "server/database_folder.h"
#include "server/sqlite_store.h"
#include "server/store_transaction.h"
#include "server_test_support.h"

namespace {

// Ties one opening of the store to a scope: the constructor opens, the destructor closes. The
// tests use bare blocks around it to decide when the file is released, since some checks need it
// closed and others need it still open.
struct open_store {
    chat_store store;
    explicit open_store(const std::string& path) {
        std::string error;
        EXPECT_TRUE(open_sqlite_store(path, &store, &error)) << error;
    }
    ~open_store() { close_chat_store(&store); }
    // The error text stays in here, so callers judge by the returned store code alone.
    int run(bool write, const std::function<int(store_session*)>& work) {
        std::string error;
        return run_in_transaction(store, write, work, &error);
    }
};

// A negative balance means an account without a balance record: -1 gives has_balance false and
// balance 0, while 0 still counts as a record.
account_row account(const std::string& name, long long balance) {
    account_row a;
    a.name = name;
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = balance >= 0;
    a.balance = balance >= 0 ? balance : 0;
    return a;
}

// Reads the version over a plain SQLite connection of its own, so the answer does not depend on
// the store under test. Gives -1 when the table or its row is missing, which no expected version
// matches.
int schema_version_of(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int(st, 0);
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement. Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

TEST(SqliteStore, CreatesTheSchemaOnceAndRefusesANewerOrForeignFile) {
    temp_dir dir;
    const std::string path = dir.path + "/a.db";
    { open_store s(path); }
    EXPECT_EQ(schema_version_of(path), SQLITE_SCHEMA_VERSION);
    {
        open_store again(path);  // reopening migrates nothing and keeps the data
        // Written in the second opening and looked up in the third, so the row has to survive a
        // close and one more run of the opening code.
        EXPECT_EQ(again.run(true, [&](store_session* x) { return again.store.ops->create_account(x, account("a", 1)); }),
                  STORE_OK);
    }
    {
        open_store third(path);
        account_row a;
        EXPECT_EQ(third.run(false, [&](store_session* x) { return third.store.ops->find_account(x, "a", &a); }),
                  STORE_OK);
    }

    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Stands in for a file written by a later server: 99 is above the version this code knows, and
    // the store must refuse it instead of working on it.
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The three refused opens below share this store and error. The text is cleared between them
    // so that each check sees the message of its own call.
    chat_store store;
    std::string error;
    EXPECT_FALSE(open_sqlite_store(path, &store, &error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;

    const std::string text_file = dir.path + "/notes.txt";
    // The stream is a temporary, destroyed at the end of this statement, so the text is on disk
    // before the store opens the file.
    std::ofstream(text_file) << "this is not a database, just some text that is long enough to be read as a header";
    error.clear();
    EXPECT_FALSE(open_sqlite_store(text_file, &store, &error));
    EXPECT_NE(error.find("not a database"), std::string::npos) << error;
    error.clear();
    // SQLite creates a missing file but not missing folders, so this open must fail and say why.
    EXPECT_FALSE(open_sqlite_store(dir.path + "/no/such/folder/x.db", &store, &error));
    EXPECT_FALSE(error.empty());
}

TEST(SqliteStore, ADatabaseOfTheFirstSchemaKeepsItsMessagesAndGainsLeases) {
    temp_dir dir;
    const std::string path = dir.path + "/v1.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The first schema written out by hand: version 1 and a messages table without a lease column.
    // The one message is in place before the migration, so it shows whether old rows are carried
    // over.
    const char* v1 =
        "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
        "CREATE TABLE accounts (name TEXT PRIMARY KEY, acct TEXT NOT NULL, pw_hash TEXT NOT NULL, balance INTEGER,"
        "  registered INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, sender TEXT NOT NULL,"
        "  body TEXT NOT NULL, sent_at INTEGER NOT NULL);"
        "CREATE INDEX messages_by_pair ON messages (recipient, sender, id);"
        "CREATE TABLE program_files (name TEXT PRIMARY KEY, version INTEGER NOT NULL, content BLOB NOT NULL,"
        "  signature BLOB NOT NULL, published_at INTEGER NOT NULL, seq INTEGER NOT NULL);"
        "INSERT INTO messages (recipient, sender, body, sent_at) VALUES ('ann', 'nob', '6a67aa', 1);";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    open_store s(path);
    EXPECT_EQ(schema_version_of(path), SQLITE_SCHEMA_VERSION);
    message_row m;
    // Leasing works only if the migration gave the old row what a lease needs. The 20 passed here
    // must come back as lease_until, together with the unchanged text.
    ASSERT_EQ(s.run(true, [&](store_session* x) { return s.store.ops->lease_oldest_message(x, "ann", "nob", 10, 20, &m); }),
              STORE_OK);
    EXPECT_EQ(m.text, "6a67aa");
    EXPECT_EQ(m.lease_until, 20);
}

// Permission bits only; the mask drops the file type that st_mode also holds. A file that cannot
// be examined gives 0, so a missing -wal or -shm fails the comparison with 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for its life.
struct scoped_umask {
    mode_t before;
    // umask sets the new mask and returns the one before it. The mask belongs to the whole
    // process, so without the restore it would leak into the tests that follow.
    explicit scoped_umask(mode_t mask) : before(::umask(mask)) {}
    ~scoped_umask() { ::umask(before); }
};

TEST(SqliteStore, TheDatabaseAndTheFilesBesideItAreTheOwnersAloneWhateverTheUmask) {
    temp_dir dir;
    // With a mask of 0 the process takes no permission bits away, so a mode of 0600 can only come
    // from the store's own code.
    scoped_umask open_to_all(0);
    const std::string fresh = dir.path + "/fresh.db";
    {
        open_store s(fresh);
        // A write makes SQLite create the WAL and shared-memory files.
        s.run(true, [&](store_session* x) { return s.store.ops->create_account(x, account("ann", 1)); });
        // Checked while the store is open, because SQLite normally removes the -wal and -shm files
        // when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(fresh + suffix), 0600u) << suffix;
        }
    }

    // A database of an older server, left readable by everyone, is tightened with its files.
    const std::string old = dir.path + "/old.db";
    // This connection stays open until the store has been opened and checked. Closing it earlier
    // would let SQLite fold the WAL into the database and delete the side files whose modes are to
    // be tightened.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                 nullptr);
    // Makes sure the starting point really is readable by everyone; otherwise the 0600 checks
    // below would prove nothing.
    ASSERT_EQ(mode_of(old), 0644u);  // SQLite's own default
    ASSERT_EQ(mode_of(old + "-wal"), 0644u);
    {
        open_store s(old);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(old + suffix), 0600u) << suffix;
        }
    }
    sqlite3_close(db);

    // A file that is no database is refused and left as it was.
    const std::string text = dir.path + "/notes.txt";
    // Under the mask of 0 a new stream file gets 0666, so finding 0666 after the refused open
    // shows that the store did not touch its mode.
    std::ofstream(text) << "some notes of the user, long enough to be read as a header by SQLite";
    chat_store store;
    std::string error;
    EXPECT_FALSE(open_sqlite_store(text, &store, &error));
    EXPECT_EQ(mode_of(text), 0666u);
}

TEST(DatabaseFolder, MissingFoldersAreMade0700AndExistingOnesLeftAlone) {
    temp_dir dir;
    scoped_umask open_to_all(0);
    std::string error;
    // The last part of the path is the database file, so only a and a/b are made. Both must be
    // 0700 although the mask would allow more.
    ASSERT_TRUE(make_database_folder(dir.path + "/a/b/chat.db", &error)) << error;
    EXPECT_EQ(mode_of(dir.path + "/a"), 0700u);
    EXPECT_EQ(mode_of(dir.path + "/a/b"), 0700u);
    // 0750 differs from the mode given to new folders, so a second call that set the mode again
    // would be noticed.
    ASSERT_EQ(::chmod((dir.path + "/a/b").c_str(), 0750), 0);
    ASSERT_TRUE(make_database_folder(dir.path + "/a/b/chat.db", &error)) << error;
    EXPECT_EQ(mode_of(dir.path + "/a/b"), 0750u);
    EXPECT_TRUE(make_database_folder("chat.db", &error));  // the current folder

    // A plain file where a folder is needed: it can be neither entered nor replaced, so the call
    // must fail and name the reason.
    std::ofstream(dir.path + "/file") << "x";
    EXPECT_FALSE(make_database_folder(dir.path + "/file/chat.db", &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

}  // namespace
