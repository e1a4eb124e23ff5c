// The chat store under many threads at once (THREADED, also run under ThreadSanitizer): each
// credit is taken exactly once, every queued message is there, nothing is lost or doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/sqlite_store.h"
#include "server/store_transaction.h"
#include "server_test_support.h"

namespace {

TEST(StoreConcurrency, ThreadsSendingAtOnceSpendEachCreditOnceAndLoseNoMessage) {
    temp_dir dir;
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_sqlite_store(dir.path + "/c.db", &store, &error)) << error;
    const chat_store_ops* ops = store.ops;
    constexpr int THREADS = 8;
    constexpr int SENDS = 40;
    constexpr int CREDITS = 200;  // fewer than THREADS * SENDS: some sends must be refused
    account_row a;
    a.name = "sender";
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = true;
    a.balance = CREDITS;
    ASSERT_EQ(run_in_transaction(store, true, [&](store_session* s) { return ops->create_account(s, a); }, &error),
              STORE_OK);

    std::atomic<int> sent{0}, refused{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < SENDS; ++i) {
                std::string e;
                bool took = false;
                int rc = run_in_transaction(
                    store, true,
                    [&](store_session* s) {
                        std::int64_t balance = 0;
                        int r = ops->take_credit(s, "sender", &balance);
                        if (r != STORE_OK) return r;
                        took = true;
                        return ops->queue_message(s, "reader" + std::to_string(t), "sender", "aa");
                    },
                    &e);
                if (rc == STORE_OK && took) {
                    ++sent;
                } else if (rc == STORE_REFUSED) {
                    ++refused;
                } else {
                    ++failed;
                }
                // Readers work beside the writers.
                message_row m;
                run_in_transaction(
                    store, false,
                    [&](store_session* s) {
                        int r = ops->oldest_message(s, "reader" + std::to_string(t), "sender", &m);
                        return r == STORE_ERROR ? r : STORE_OK;
                    },
                    &e);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(sent.load(), CREDITS);
    EXPECT_EQ(refused.load(), THREADS * SENDS - CREDITS);

    int queued = 0;
    for (int t = 0; t < THREADS; ++t) {
        for (;;) {
            message_row m;
            int rc = run_in_transaction(
                store, true,
                [&](store_session* s) {
                    int r = ops->oldest_message(s, "reader" + std::to_string(t), "sender", &m);
                    return r == STORE_OK ? ops->delete_message(s, m.id) : r;
                },
                &error);
            if (rc != STORE_OK) break;
            ++queued;
        }
    }
    EXPECT_EQ(queued, CREDITS);
    account_row after;
    run_in_transaction(store, false, [&](store_session* s) { return ops->find_account(s, "sender", &after); }, &error);
    EXPECT_EQ(after.balance, 0);
    close_chat_store(&store);
}

}  // namespace
