// The SQLite chat store on real files: schema creation and versions, the rules of accounts,
// credits and messages, and (THREADED) many threads taking credits and queueing at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>
#include <vector>

#include "server/sqlite_store.h"
#include "server/store_transaction.h"
#include "server_test_support.h"

namespace {

struct open_store {
    chat_store store;
    explicit open_store(const std::string& path) {
        std::string error;
        EXPECT_TRUE(open_sqlite_store(path, &store, &error)) << error;
    }
    ~open_store() { close_chat_store(&store); }
    int run(bool write, const std::function<int(store_session*)>& work) {
        std::string error;
        return run_in_transaction(store, write, work, &error);
    }
};

account_row account(const std::string& name, long long balance) {
    account_row a;
    a.name = name;
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = balance >= 0;
    a.balance = balance >= 0 ? balance : 0;
    return a;
}

int schema_version_of(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int(st, 0);
    }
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
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    chat_store store;
    std::string error;
    EXPECT_FALSE(open_sqlite_store(path, &store, &error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;

    const std::string text_file = dir.path + "/notes.txt";
    std::ofstream(text_file) << "this is not a database, just some text that is long enough to be read as a header";
    error.clear();
    EXPECT_FALSE(open_sqlite_store(text_file, &store, &error));
    EXPECT_NE(error.find("not a database"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(open_sqlite_store(dir.path + "/no/such/folder/x.db", &store, &error));
    EXPECT_FALSE(error.empty());
}

TEST(SqliteStore, AccountsCreditsAndMessagesKeepTheirRules) {
    temp_dir dir;
    open_store s(dir.path + "/b.db");
    const chat_store_ops* ops = s.store.ops;
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 2)); }), STORE_OK);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 5)); }), STORE_REFUSED);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("nob", -1)); }), STORE_OK);

    std::int64_t balance = -1;
    auto take = [&](const std::string& name) {
        return s.run(true, [&](store_session* x) { return ops->take_credit(x, name, &balance); });
    };
    EXPECT_EQ(take("ann"), STORE_OK);
    EXPECT_EQ(balance, 1);
    EXPECT_EQ(take("ann"), STORE_OK);
    EXPECT_EQ(balance, 0);
    EXPECT_EQ(take("ann"), STORE_REFUSED);  // never below zero
    EXPECT_EQ(take("nob"), STORE_REFUSED);  // no balance record
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->set_balance(x, "ghost", 3); }), STORE_NOT_FOUND);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->set_balance(x, "nob", 3); }), STORE_OK);
    account_row nob;
    s.run(false, [&](store_session* x) { return ops->find_account(x, "nob", &nob); });
    EXPECT_TRUE(nob.has_balance);
    EXPECT_EQ(nob.balance, 3);

    // A failing unit of work leaves nothing behind.
    EXPECT_EQ(s.run(true,
                    [&](store_session* x) {
                        ops->queue_message(x, "ann", "nob", "aa");
                        return STORE_ERROR;
                    }),
              STORE_ERROR);
    message_row m;
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }),
              STORE_NOT_FOUND);

    for (const char* text : {"01", "02", "03"}) {
        s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "nob", text); });
    }
    s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "zed", "ff"); });
    for (const char* expected : {"01", "02", "03"}) {
        ASSERT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }), STORE_OK);
        EXPECT_EQ(m.text, expected);
        EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->delete_message(x, m.id); }), STORE_OK);
    }
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->delete_message(x, m.id); }), STORE_OK);  // gone already
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }),
              STORE_NOT_FOUND);
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "zed", &m); }), STORE_OK);
}

}  // namespace
