// The rules every backend of the chat store keeps, run against each: SQLite on a real file and
// PostgreSQL on a cluster of the test's own (see postgres_test_cluster.h). What only a shared
// PostgreSQL must show is in postgres_store_test.cpp, in the same test program (one cluster).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "postgres_test_cluster.h"
#include "server/postgres_store.h"
#include "server/store_copy.h"
#include "server/store_open.h"
#include "server/store_transaction.h"
#include "server/write_batcher.h"
#include "server_test_support.h"
#include "store_test_rows.h"

namespace {

// A fresh store of the backend the parameter names.
class ChatStore : public ::testing::TestWithParam<std::string> {
  protected:
    // Runs before each test of the suite. A fatal failure in here keeps the test body from
    // running.
    void SetUp() override {
        // One string names the database for both backends: a file path for SQLite, replaced below
        // by the connection string of a new database for PostgreSQL. open_chat_store picks the
        // backend from it.
        std::string db = dir.path + "/s.db";
        if (GetParam() == "postgresql") {
            POSTGRES_OR_SKIP();
            db = new_test_database(database_name_of_test());
            ASSERT_FALSE(db.empty()) << test_postgres().last_error;
        }
        std::string error;
        ASSERT_TRUE(open_chat_store(db, &store, &error)) << error;
        // Checks that the string led to the backend asked for. Otherwise a wrong choice would run
        // the same backend twice and still pass.
        ASSERT_STREQ(store.ops->backend_name, GetParam().c_str());
    }
    // GoogleTest calls this even when SetUp skipped or failed, so close_chat_store also gets a
    // store that was not opened.
    void TearDown() override { close_chat_store(&store); }

  public:
    // The tests call this through a ChatStore reference. C++ lets a derived class, which a TEST_P
    // body is, reach protected members just through its own type, so run and store have to be
    // public for that. The error text is dropped: the tests judge by the returned code.
    int run(bool write, const std::function<int(store_session*)>& work) {
        std::string error;
        return run_in_transaction(store, write, work, &error);
    }
    // Members are destroyed in reverse order, so the directory outlives the store object; TearDown
    // has closed the store before either goes.
    temp_dir dir;
    chat_store store;
};

// Walks one store through its basic rules in sequence. Later steps build on the accounts and
// messages left by earlier ones, so the order of the blocks matters.
TEST_P(ChatStore, AccountsCreditsAndMessagesKeepTheirRules) {
    ChatStore& s = *this;
    const chat_store_ops* ops = s.store.ops;
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 2)); }), STORE_OK);
    // The refused second "ann" asks for 5 credits. That the first take_credit below leaves 1, and
    // not 4, shows that the refusal did not overwrite the first account either.
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 5)); }), STORE_REFUSED);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("nob", -1)); }), STORE_OK);

    std::int64_t balance = -1;
    // Takes one credit in a transaction of its own and leaves what remains in balance, which the
    // checks after the calls read.
    auto take = [&](const std::string& name) {
        return s.run(true, [&](store_session* x) { return ops->take_credit(x, name, &balance); });
    };
    EXPECT_EQ(take("ann"), STORE_OK);
    EXPECT_EQ(balance, 1);
    EXPECT_EQ(take("ann"), STORE_OK);
    EXPECT_EQ(balance, 0);
    EXPECT_EQ(take("ann"), STORE_REFUSED);  // never below zero
    EXPECT_EQ(take("nob"), STORE_REFUSED);  // no balance record
    // set_balance does not create an account: an unknown name gives STORE_NOT_FOUND. For an
    // account without a balance record, such as "nob", it adds one.
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->set_balance(x, "ghost", 3); }), STORE_NOT_FOUND);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->set_balance(x, "nob", 3); }), STORE_OK);
    account_row nob;
    s.run(false, [&](store_session* x) { return ops->find_account(x, "nob", &nob); });
    EXPECT_TRUE(nob.has_balance);
    EXPECT_EQ(nob.balance, 3);

    // A failing unit of work leaves nothing behind.
    EXPECT_EQ(s.run(true,
                    [&](store_session* x) {
                        // The write itself is meant to work, so its result is not looked at. It is
                        // the STORE_ERROR returned after it that must make run_in_transaction undo
                        // the queued message.
                        ops->queue_message(x, "ann", "nob", "aa", nullptr);
                        return STORE_ERROR;
                    }),
              STORE_ERROR);
    message_row m;
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }),
              STORE_NOT_FOUND);

    // Each message gets its own transaction, so the order of queueing is the order of commits. The
    // loop after this takes them out again by look and delete, which must give the same order.
    for (const char* text : {"01", "02", "03"}) {
        s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "nob", text, nullptr); });
    }
    // A message to the same recipient from another sender. It must not turn up among those of
    // "nob", and must still be there once they are deleted.
    s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "zed", "ff", nullptr); });
    for (const char* expected : {"01", "02", "03"}) {
        ASSERT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }), STORE_OK);
        EXPECT_EQ(m.text, expected);
        EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->delete_message(x, m.id); }), STORE_OK);
    }
    // m.id still holds the id of "03", deleted in the last round of the loop. Deleting an id that
    // is gone counts as success, so a delete can be repeated without harm to its caller.
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->delete_message(x, m.id); }), STORE_OK);  // gone already
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &m); }),
              STORE_NOT_FOUND);
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "zed", &m); }), STORE_OK);
}

TEST_P(ChatStore, APasswordHashIsReplacedOnlyWhileItIsTheOneTheCallerRead) {
    ChatStore& s = *this;
    const chat_store_ops* ops = s.store.ops;
    ASSERT_EQ(s.run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 2)); }), STORE_OK);
    struct replace_case {
        const char* name;
        const char* old_hash;
        const char* new_hash;
        int result;
        const char* stored_after;
    } cases[] = {
        {"ann", "$argon2id$changed-meanwhile", "$argon2id$new", STORE_NOT_FOUND, "$argon2id$placeholder"},
        {"nobody", "$argon2id$placeholder", "$argon2id$new", STORE_NOT_FOUND, "$argon2id$placeholder"},
        {"ann", "$argon2id$placeholder", "$argon2id$new", STORE_OK, "$argon2id$new"},
    };
    for (const replace_case& c : cases) {
        EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->replace_password_hash(x, c.name, c.old_hash, c.new_hash); }),
                  c.result)
            << c.name << " " << c.old_hash;
        account_row row;
        ASSERT_EQ(s.run(false, [&](store_session* x) { return ops->find_account(x, "ann", &row); }), STORE_OK);
        EXPECT_EQ(row.pw_hash, c.stored_after);
        EXPECT_EQ(row.balance, 2);
    }
}

// The times are plain arguments and not read from a clock, so the test can step to the exact end
// of a lease without waiting.
TEST_P(ChatStore, ALeasedMessageIsGivenToNoOtherUntilReleasedOrItsTimeHasPassed) {
    ChatStore& s = *this;
    const chat_store_ops* ops = s.store.ops;
    for (const char* text : {"01", "02"}) {
        s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "nob", text, nullptr); });
    }
    s.run(true, [&](store_session* x) { return ops->queue_message(x, "ann", "zed", "ff", nullptr); });
    // Leases at times t (ms): each call gives the oldest message not leased at t.
    auto lease = [&](const std::string& sender, std::int64_t t, std::int64_t until, message_row* m) {
        return s.run(true, [&](store_session* x) { return ops->lease_oldest_message(x, "ann", sender, t, until, m); });
    };
    // One variable each for the two messages whose ids are compared later; c takes the result of
    // the later leases, and after a STORE_NOT_FOUND its content is not looked at.
    message_row a, b, c, peek;
    ASSERT_EQ(lease("nob", 1'000, 61'000, &a), STORE_OK);
    ASSERT_EQ(lease("nob", 1'000, 61'000, &b), STORE_OK);
    EXPECT_EQ(a.text, "01");
    EXPECT_EQ(b.text, "02");
    // A lease holds up to, but not including, its end: at 60,999 both messages are out until
    // 61,000. The check at 61,000 further down tests the other side of that limit.
    EXPECT_EQ(lease("nob", 60'999, 120'999, &c), STORE_NOT_FOUND);  // both still out
    EXPECT_EQ(lease("zed", 1'000, 61'000, &c), STORE_OK);             // another pair is not affected
    // The look sees the oldest message whatever its lease, and changes nothing.
    ASSERT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "ann", "nob", &peek); }), STORE_OK);
    // oldest_message and lease_oldest_message differ here: the look gives "01" although it is
    // leased and reports its lease_until, while a lease would pass over it.
    EXPECT_EQ(peek.id, a.id);
    EXPECT_EQ(peek.lease_until, 61'000);

    // Released, the second message is free at 2,000 although its lease ran to 61,000. The first is
    // older but still out, so the next lease must give the second again.
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->release_message_lease(x, b.id); }), STORE_OK);
    ASSERT_EQ(lease("nob", 2'000, 62'000, &c), STORE_OK);
    EXPECT_EQ(c.id, b.id);
    // At 61,000 the first message has just come free, while the second is out until 62,000 through
    // its new lease. So the first is the one to be given.
    ASSERT_EQ(lease("nob", 61'000, 121'000, &c), STORE_OK);  // a's lease ends at 61,000
    EXPECT_EQ(c.id, a.id);
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->delete_message(x, a.id); }), STORE_OK);  // while leased
    EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->release_message_lease(x, a.id); }), STORE_OK);  // gone
    // By 200,000 the second message's lease, which ended at 62,000, has passed, and the first is
    // deleted. This lease takes the last one left, so the call after it finds nothing.
    EXPECT_EQ(lease("nob", 200'000, 260'000, &c), STORE_OK);
    EXPECT_EQ(c.id, b.id);
    EXPECT_EQ(lease("nob", 200'000, 260'000, &c), STORE_NOT_FOUND);
}

// Follows messages from queueing through confirmation to the record that their sender can ask for,
// then checks both ways in which records are dropped: by number per pair and by age.
TEST_P(ChatStore, AConfirmedMessageIsRecordedForItsSenderAndTheRecordsStayBounded) {
    ChatStore& s = *this;
    const chat_store_ops* ops = s.store.ops;
    // Mind the order of the names: queue takes the recipient first, as queue_message does, while
    // delivered below takes the sender first, as delivered_messages does.
    auto queue = [&](const std::string& recipient, const std::string& sender) {
        std::int64_t id = 0;
        // EXPECT and not ASSERT, because GoogleTest's fatal checks can be used just in functions
        // that return nothing, and this lambda returns the id.
        EXPECT_EQ(s.run(true, [&](store_session* x) { return ops->queue_message(x, recipient, sender, "0a", &id); }),
                  STORE_OK);
        return id;
    };
    // confirm_message does three things in one call: it removes the waiting message, records its
    // id with the time at, and prunes old records. Passing 0 for forget_before and 10 for keep, as
    // the first calls do, leaves nothing here to prune.
    auto confirm = [&](std::int64_t id, std::int64_t at, std::int64_t forget_before, int keep) {
        return s.run(true, [&](store_session* x) { return ops->confirm_message(x, id, at, forget_before, keep); });
    };
    auto delivered = [&](const std::string& sender, const std::string& recipient, std::vector<std::int64_t> ids) {
        // The vector starts with an entry that is no valid answer, so an expected empty result
        // also proves that the store cleared what was in it.
        std::vector<std::int64_t> out{-1};
        EXPECT_EQ(s.run(false,
                        [&](store_session* x) { return ops->delivered_messages(x, sender, recipient, ids, &out); }),
                  STORE_OK);
        return out;
    };
    const std::int64_t first = queue("bob", "ann");
    const std::int64_t second = queue("bob", "ann");
    const std::int64_t other = queue("ann", "bob");
    // Ids grow in the order of queueing within a pair, and messages of different pairs do not
    // share one. delivered_messages is asked by id, so both matter.
    EXPECT_LT(first, second);
    EXPECT_NE(second, other);
    EXPECT_EQ(delivered("ann", "bob", {first, second}), std::vector<std::int64_t>{});

    // The newer message is confirmed before the older one: confirmation goes by id and need not
    // follow the queue's order.
    ASSERT_EQ(confirm(second, 5'000, 0, 10), STORE_OK);
    message_row m;
    ASSERT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "bob", "ann", &m); }), STORE_OK);
    EXPECT_EQ(m.id, first);  // the confirmed one is gone, the other waits
    ASSERT_EQ(confirm(first, 6'000, 0, 10), STORE_OK);
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->oldest_message(x, "bob", "ann", &m); }),
              STORE_NOT_FOUND);
    // Confirming an id that no longer waits succeeds and adds no record, so a repeated
    // confirmation does not show up in the lists checked next.
    EXPECT_EQ(confirm(first, 7'000, 0, 10), STORE_OK);  // gone already: nothing more recorded
    // In the order asked; only the sender's own messages to that recipient.
    EXPECT_EQ(delivered("ann", "bob", {second, other, first, 999'999}), (std::vector<std::int64_t>{second, first}));
    EXPECT_EQ(delivered("bob", "ann", {first, second}), std::vector<std::int64_t>{});
    EXPECT_EQ(delivered("ann", "zed", {first, second}), std::vector<std::int64_t>{});
    EXPECT_EQ(delivered("ann", "bob", {}), std::vector<std::int64_t>{});

    // Beyond keep_per_pair the pair's oldest records go; another pair's stay.
    ASSERT_EQ(confirm(other, 8'000, 0, 10), STORE_OK);
    std::vector<std::int64_t> more;
    // The pair starts with the records of second and first. With keep at 2, each round adds one
    // record and drops the oldest, so that after three rounds more[1] and more[2] remain. All
    // three are confirmed at 9,000, so the time alone cannot tell which is the oldest: among equal
    // times the one queued earlier has to go.
    for (int i = 0; i < 3; ++i) {
        more.push_back(queue("bob", "ann"));
        ASSERT_EQ(confirm(more.back(), 9'000, 0, 2), STORE_OK);
    }
    EXPECT_EQ(delivered("ann", "bob", {first, second, more[0], more[1], more[2]}),
              (std::vector<std::int64_t>{more[1], more[2]}));
    EXPECT_EQ(delivered("bob", "ann", {other}), std::vector<std::int64_t>{other});
    // Records confirmed before forget_before go with the next confirmation, whatever their pair.
    const std::int64_t last = queue("ann", "zed");
    // Pruning by age uses a strict limit. With forget_before at 9,000 the record of other,
    // confirmed at 8,000, goes, those of more[1] and more[2] at exactly 9,000 stay, and the new
    // one at 20,000 stays as well. The confirmed message belongs to a third pair, which shows that
    // the limit reaches across pairs.
    ASSERT_EQ(confirm(last, 20'000, 9'000, 10), STORE_OK);
    EXPECT_EQ(delivered("bob", "ann", {other}), std::vector<std::int64_t>{});
    EXPECT_EQ(delivered("ann", "bob", {more[1], more[2]}), (std::vector<std::int64_t>{more[1], more[2]}));
    EXPECT_EQ(delivered("zed", "ann", {last}), std::vector<std::int64_t>{last});
}

// Does all its work in one transaction, since a savepoint has meaning just inside one, and then
// reads the outcome in transactions that follow the commit.
TEST_P(ChatStore, RollingBackToASavepointUndoesOnlyTheWorkSinceIt) {
    ChatStore& s = *this;
    const chat_store_ops* ops = s.store.ops;
    EXPECT_EQ(s.run(true,
                    [&](store_session* x) {
                        // Each step runs if those before it worked, and r carries the first
                        // failure out, so that the transaction is then undone and the check names
                        // the code.
                        int r = ops->savepoint(x);
                        r = r == STORE_OK ? ops->create_account(x, account("kept", 1)) : r;
                        // Releasing a savepoint keeps the work done since it as part of the
                        // transaction. The second savepoint therefore starts after "kept", and
                        // rolling back to it cannot reach that account.
                        r = r == STORE_OK ? ops->release_savepoint(x) : r;
                        r = r == STORE_OK ? ops->savepoint(x) : r;
                        r = r == STORE_OK ? ops->create_account(x, account("undone", 1)) : r;
                        // Returning STORE_OK after the rollback lets the transaction commit.
                        // Without that "kept" would be lost too, and the test would not show that
                        // the rollback is partial.
                        return r == STORE_OK ? ops->rollback_to_savepoint(x) : r;
                    }),
              STORE_OK);
    account_row a;
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->find_account(x, "kept", &a); }), STORE_OK);
    EXPECT_EQ(s.run(false, [&](store_session* x) { return ops->find_account(x, "undone", &a); }), STORE_NOT_FOUND);
}


// The three requests may run in any order and may or may not share a transaction; the expected end
// state is the same in each case.
TEST_P(ChatStore, GroupedWritesKeepEachRequestApartAndAFailureInOneUndoesOnlyIt) {
    const chat_store_ops* ops = store.ops;
    ASSERT_EQ(run(true, [&](store_session* x) { return ops->create_account(x, account("ann", 3)); }), STORE_OK);
    // Local to the test body, so it is gone before TearDown closes the store that its writes use.
    write_batcher batcher;
    // Three requests at once: a credit taken, a name that exists (refused, but the transaction
    // goes on), and one that fails after a write of its own.
    std::atomic<int> results[3] = {-9, -9, -9};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::int64_t left = 0;
        results[0] = run_grouped_write(&batcher, store, [&](store_session* x) {
            int r = ops->take_credit(x, "ann", &left);
            // The message is queued just when the credit was taken, and both belong to one
            // request: they stay or are undone together.
            return r == STORE_OK ? ops->queue_message(x, "bob", "ann", "0a", nullptr) : r;
        }, nullptr);
    });
    threads.emplace_back([&] {
        results[1] = run_grouped_write(&batcher, store, [&](store_session* x) { return ops->create_account(x, account("ann", 9)); },
                                       nullptr);
    });
    threads.emplace_back([&] {
        // Both writes of this request must vanish. Were they kept, the balance would end at 100 or
        // 99, depending on which request ran first, and "0b" would be in the queue.
        results[2] = run_grouped_write(&batcher, store, [&](store_session* x) {
            ops->queue_message(x, "bob", "ann", "0b", nullptr);
            ops->set_balance(x, "ann", 100);
            return STORE_ERROR;
        }, nullptr);
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], STORE_OK);
    EXPECT_EQ(results[1], STORE_REFUSED);
    EXPECT_EQ(results[2], STORE_ERROR);
    account_row a;
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->find_account(x, "ann", &a); }), STORE_OK);
    // 3 credits less the one taken by the first request. The refused account with 9 credits and
    // the undone balance of 100 leave no trace.
    EXPECT_EQ(a.balance, 2);
    std::vector<message_row> all;
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->list_messages(x, &all); }), STORE_OK);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "0a");
    EXPECT_EQ(all[0].recipient, "bob");
}

// Checks that program files are replaced by name and come back byte for byte, including bytes that
// are not text.
TEST_P(ChatStore, ProgramFilesKeepTheirBytesAndTheirOrder) {
    const chat_store_ops* ops = store.ops;
    auto put = [&](const std::string& name, std::int64_t version, const std::string& content) {
        program_file_row f;
        f.name = name;
        f.version = version;
        f.content = content;
        // The signature is 64 zero bytes with one 0xff among them. A backend that took it for a C
        // string would cut it to nothing, and one that took it for UTF-8 text would reject or
        // change the 0xff.
        f.signature = std::string(64, '\0') + "";
        f.signature[3] = '\xff';
        return run(true, [&](store_session* x) { return ops->put_program_file(x, f); });
    };
    // The explicit length is needed because the literal holds zero bytes: without it the string
    // would end after "MZ". The ten bytes also include 0xff and a line ending, which a text
    // conversion could alter.
    const std::string binary("MZ\0\x01\xff\r\n\0end", 10);
    // Version 19 is put first, then 18, then 19 again with other content. The list must hold one
    // entry per name, with 18 before 19, and reading 19 must give the later content.
    ASSERT_EQ(put("Z.000019.exe", 19, "new"), STORE_OK);
    ASSERT_EQ(put("Z.000018.exe", 18, binary), STORE_OK);
    ASSERT_EQ(put("Z.000019.exe", 19, "newer"), STORE_OK);  // replaced, not added
    std::vector<std::string> names;
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->list_program_files(x, &names); }), STORE_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"Z.000018.exe", "Z.000019.exe"}));
    program_file_row f;
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->read_program_file(x, "Z.000018.exe", &f); }), STORE_OK);
    EXPECT_EQ(f.content, binary);
    EXPECT_EQ(f.version, 18);
    ASSERT_EQ(f.signature.size(), 64u);
    EXPECT_EQ(f.signature[3], '\xff');
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->read_program_file(x, "Z.000019.exe", &f); }), STORE_OK);
    EXPECT_EQ(f.content, "newer");
    EXPECT_EQ(run(false, [&](store_session* x) { return ops->read_program_file(x, "Z.000017.exe", &f); }),
              STORE_NOT_FOUND);
}

// Bytes that differ from one offset to the next, so that a piece read from the wrong place
// shows. Large enough for SQLite's overflow pages and PostgreSQL's TOAST chunks.
std::string program_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9) + seed * 17) & 0xff);
    return bytes;
}

TEST_P(ChatStore, AProgramFileIsReadInPiecesBoundedByItsSize) {
    const chat_store_ops* ops = store.ops;
    const std::string content = program_bytes(200'003, 1);
    program_file_row f{"Z.000018.exe", 18, content, std::string(64, '\x5a')};
    ASSERT_EQ(run(true, [&](store_session* x) { return ops->put_program_file(x, f); }), STORE_OK);
    program_file_row empty{"Z.000017.exe", 17, "", std::string(64, '\x01')};
    ASSERT_EQ(run(true, [&](store_session* x) { return ops->put_program_file(x, empty); }), STORE_OK);

    program_file_info info, empty_info;
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->find_program_file(x, f.name, &info); }), STORE_OK);
    EXPECT_EQ(info.content_size, content.size());
    EXPECT_EQ(info.signature, f.signature);
    ASSERT_EQ(run(false, [&](store_session* x) { return ops->find_program_file(x, empty.name, &empty_info); }),
              STORE_OK);
    EXPECT_EQ(empty_info.content_size, 0u);
    EXPECT_EQ(run(false, [&](store_session* x) { return ops->find_program_file(x, "Z.000019.exe", &info); }),
              STORE_NOT_FOUND);

    const std::uint64_t size = content.size();
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    struct piece_case {
        const char* what;
        bool of_empty;
        std::uint64_t offset, length;
        std::string expected;
    } cases[] = {
        {"the start", false, 0, 1'000, content.substr(0, 1'000)},
        {"a middle across pages", false, 65'539, 65'536, content.substr(65'539, 65'536)},
        {"the last whole piece", false, size - 65'536, 65'536, content.substr(size - 65'536)},
        {"the last partial piece", false, size - 100, 65'536, content.substr(size - 100)},
        {"the last byte", false, size - 1, 1, content.substr(size - 1)},
        {"nothing asked", false, 7, 0, ""},
        {"at the end", false, size, 10, ""},
        {"after the end", false, size + 1, 10, ""},
        {"a length beyond every size", false, 5, all, content.substr(5)},
        {"an offset beyond every size", false, all, all, ""},
        {"an offset just past 32 bits", false, (1ULL << 32) + 5, 10, ""},
        {"an offset at the sign bit of 32 bits", false, 1ULL << 31, 1ULL << 31, ""},
        {"an empty file", true, 0, 65'536, ""},
    };
    for (const piece_case& c : cases) {
        const program_file_row& file = c.of_empty ? empty : f;
        const std::int64_t stamp = c.of_empty ? empty_info.stamp : info.stamp;
        std::string piece = "left over";
        EXPECT_EQ(run(false,
                      [&](store_session* x) {
                          return ops->read_program_file_piece(x, file.name, stamp, c.offset, c.length, &piece);
                      }),
                  STORE_OK)
            << c.what;
        EXPECT_TRUE(piece == c.expected) << c.what << ": " << piece.size() << " bytes, not " << c.expected.size();
    }
    std::string piece;
    EXPECT_EQ(run(false, [&](store_session* x) { return ops->read_program_file_piece(x, "Z.000019.exe", info.stamp, 0, 10, &piece); }),
              STORE_NOT_FOUND);
}

TEST_P(ChatStore, APieceIsReadOnlyFromThePublicationItsStampNames) {
    const chat_store_ops* ops = store.ops;
    program_file_row f{"Z.000018.exe", 18, program_bytes(10'000, 1), std::string(64, '\x5a')};
    auto put = [&](const program_file_row& row) {
        return run(true, [&](store_session* x) { return ops->put_program_file(x, row); });
    };
    auto stamp_of = [&](const std::string& name) {
        program_file_info info;
        EXPECT_EQ(run(false, [&](store_session* x) { return ops->find_program_file(x, name, &info); }), STORE_OK);
        return info.stamp;
    };
    auto piece = [&](std::int64_t stamp, std::string* out) {
        return run(false, [&](store_session* x) { return ops->read_program_file_piece(x, f.name, stamp, 100, 50, out); });
    };
    ASSERT_EQ(put(f), STORE_OK);
    const std::int64_t first = stamp_of(f.name);
    // Another file published meanwhile leaves the download of this one alone.
    ASSERT_EQ(put(program_file_row{"Z.000019.exe", 19, "other", std::string(64, '\x01')}), STORE_OK);
    std::string out;
    ASSERT_EQ(piece(first, &out), STORE_OK);
    EXPECT_EQ(out, f.content.substr(100, 50));

    // Published again, with the same bytes and then with others: the old stamp reads nothing.
    std::int64_t before = first;
    for (int seed : {1, 2}) {
        f.content = program_bytes(10'000, seed);
        ASSERT_EQ(put(f), STORE_OK);
        const std::int64_t now = stamp_of(f.name);
        EXPECT_NE(now, before) << seed;
        out = "left over";
        EXPECT_EQ(piece(before, &out), STORE_NOT_FOUND) << seed;
        EXPECT_EQ(out, "") << seed;
        ASSERT_EQ(piece(now, &out), STORE_OK) << seed;
        EXPECT_EQ(out, f.content.substr(100, 50)) << seed;
        before = now;
    }
    EXPECT_EQ(piece(first, &out), STORE_NOT_FOUND);
}

// Runs each TEST_P once per backend. The parameter has to equal the store's backend_name, which
// SetUp compares, and serves as the suffix of the test's name, where GoogleTest allows just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ChatStore, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
