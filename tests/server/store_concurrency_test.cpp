// The chat store under many threads at once (THREADED, also run under ThreadSanitizer): each
// credit is taken exactly once, every queued message is there, nothing is lost or doubled,
// writes that meet share a transaction, and retrieves at the same moment never share a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "server/chat_actions.h"
#include "server/sqlite_store.h"
#include "server/store_transaction.h"
#include "server/write_batcher.h"
#include "server_test_support.h"

namespace {

// A store with one account that has the given credits.
void open_with_sender(const temp_dir& dir, chat_store* store, long long credits) {
    // gtest's ASSERT macros need a void function, so the store is handed back through the pointer.
    // The caller closes it.
    std::string error;
    ASSERT_TRUE(open_sqlite_store(dir.path + "/c.db", store, &error)) << error;
    account_row a;
    a.name = "sender";
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = true;
    a.balance = credits;
    ASSERT_EQ(run_in_transaction(*store, true, [&](store_session* s) { return store->ops->create_account(s, a); },
                                 &error),
              STORE_OK);
}

// Takes every message queued for recipient from sender; gives their texts.
std::vector<std::string> drain(const chat_store& store, const std::string& recipient) {
    // Each round reads the oldest message and deletes it in one write transaction, so the next
    // round sees the one after it. The first result other than STORE_OK, normally an empty queue,
    // ends the loop; the bound keeps a delete without effect from looping forever.
    std::vector<std::string> texts;
    for (int i = 0; i < 100'000; ++i) {
        message_row m;
        std::string error;
        int rc = run_in_transaction(
            store, true,
            [&](store_session* s) {
                int r = store.ops->oldest_message(s, recipient, "sender", &m);
                // With no message there is nothing to delete, and handing r on is what stops the
                // loop outside.
                return r == STORE_OK ? store.ops->delete_message(s, m.id) : r;
            },
            &error);
        if (rc != STORE_OK) break;
        // Kept only after the transaction has returned STORE_OK, so a text whose deletion failed
        // is not counted as taken.
        texts.push_back(m.text);
    }
    return texts;
}

TEST(StoreConcurrency, ThreadsSendingAtOnceSpendEachCreditOnceAndLoseNoMessage) {
    temp_dir dir;
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_sqlite_store(dir.path + "/c.db", &store, &error)) << error;
    const chat_store_ops* ops = store.ops;
    constexpr int THREADS = 8;
    constexpr int SENDS = 40;
    // 8 threads with 40 sends each make 320 attempts on 200 credits, so exactly 200 must succeed
    // and 120 be refused, whichever threads win.
    constexpr int CREDITS = 200;  // fewer than THREADS * SENDS: some sends must be refused
    account_row a;
    a.name = "sender";
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = true;
    a.balance = CREDITS;
    ASSERT_EQ(run_in_transaction(store, true, [&](store_session* s) { return ops->create_account(s, a); }, &error),
              STORE_OK);

    // Every attempt ends in exactly one of these three counters, so together they reach 320.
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
                        // Taking the credit and queueing the message are one transaction: if
                        // queueing fails, the credit comes back with the rollback. Once the
                        // balance is used up, take_credit's result leaves here before anything is
                        // queued.
                        std::int64_t balance = 0;
                        int r = ops->take_credit(s, "sender", &balance);
                        if (r != STORE_OK) return r;
                        took = true;
                        // Each thread writes to a reader of its own, while all of them compete for
                        // the one sender's balance.
                        return ops->queue_message(s, "reader" + std::to_string(t), "sender", "aa", nullptr);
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
                // This read only adds load beside the writers. Its result is not counted, and an
                // empty queue is turned into STORE_OK because it is normal here, for example when
                // the thread's sends were refused.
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
    // Threads that meet at the database must wait or be refused for lack of credit; a lock
    // conflict that surfaced as an error would be counted here.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(sent.load(), CREDITS);
    EXPECT_EQ(refused.load(), THREADS * SENDS - CREDITS);

    // Counted after the join, when no writer is left. Emptying the eight queues must give 200
    // messages: fewer means a paid message was lost, more means one was queued without a credit.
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

// The same 320 attempts on 200 credits, but through the write batcher, where several sends may
// share one transaction. A refused send must then leave its neighbours in the batch untouched.
TEST(StoreConcurrency, GroupedSendsSpendEachCreditOnceAndLoseNoMessage) {
    temp_dir dir;
    chat_store store;
    constexpr int THREADS = 8;
    constexpr int SENDS = 40;
    constexpr int CREDITS = 200;
    open_with_sender(dir, &store, CREDITS);
    std::atomic<int> sent{0}, refused{0}, failed{0};
    {
        // The batcher lives in this inner block, so it is gone before the queues are drained and
        // the store is closed. The threads refer to it and are therefore joined inside the block.
        write_batcher writes;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < SENDS; ++i) {
                    std::string e;
                    int rc = run_grouped_write(
                        &writes, store,
                        [&](store_session* s) {
                            std::int64_t balance = 0;
                            int r = store.ops->take_credit(s, "sender", &balance);
                            return r == STORE_OK ? store.ops->queue_message(s, "reader" + std::to_string(t), "sender",
                                                                            "aa", nullptr)
                                                 : r;
                        },
                        &e);
                    (rc == STORE_OK ? sent : rc == STORE_REFUSED ? refused : failed)++;
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(sent.load(), CREDITS);
    EXPECT_EQ(refused.load(), THREADS * SENDS - CREDITS);
    std::size_t queued = 0;
    for (int t = 0; t < THREADS; ++t) queued += drain(store, "reader" + std::to_string(t)).size();
    EXPECT_EQ(queued, static_cast<std::size_t>(CREDITS));
    close_chat_store(&store);
}

// Grouping is forced, not left to luck: the first write holds its transaction open until six more
// are waiting. Those six must then run as one batch, in which the failure of one undoes that one
// alone.
TEST(StoreConcurrency, WritesArrivingDuringATransactionShareTheNextAndAFailingOneIsUndoneAlone) {
    temp_dir dir;
    chat_store store;
    open_with_sender(dir, &store, 100);
    constexpr int LATER = 6;
    std::atomic<bool> first_running{false}, let_first_end{false};
    // Each thread writes only its own element, so the vector needs no lock; it is read after the
    // joins. The starting value marks a slot that no thread has filled.
    std::vector<int> results(LATER, -100);
    std::uint64_t batches = 0;
    {
        write_batcher writes;
        std::string error;
        std::thread first([&] {
            run_grouped_write(
                &writes, store,
                [&](store_session* s) {
                    // Tells the test that the transaction is running, then keeps it open. The wait
                    // is bounded at 10,000 sleeps of 1 ms, so a test that goes wrong ends instead
                    // of hanging.
                    first_running = true;
                    for (int i = 0; i < 10'000 && !let_first_end; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return store.ops->queue_message(s, "r", "sender", "00", nullptr);
                },
                &error);
        });
        // The later writes may start only once the first is inside its transaction; started
        // sooner, they could end up in the same batch and the count of 2 would not hold.
        for (int i = 0; i < 10'000 && !first_running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(first_running);
        std::vector<std::thread> later;
        for (int k = 0; k < LATER; ++k) {
            later.emplace_back([&, k] {
                std::string e;
                results[static_cast<std::size_t>(k)] = run_grouped_write(
                    &writes, store,
                    [&](store_session* s) {
                        int r = store.ops->queue_message(s, "r", "sender", "0" + std::to_string(k + 1), nullptr);
                        // For k = 2 the text "03" is already queued when the error is returned, so
                        // the batcher has to undo a write that was really made, not just skip one.
                        return k == 2 ? STORE_ERROR : r;  // this one fails after writing
                    },
                    &e);
            });
        }
        // Waits until all six are in the queue, looking under the batcher's own mutex because its
        // threads change it. The running first write is no longer in waiting, so the size to wait
        // for is LATER and not LATER + 1.
        for (int i = 0; i < 10'000; ++i) {
            {
                std::lock_guard<std::mutex> lock(writes.mutex);
                if (writes.waiting.size() == LATER) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        let_first_end = true;
        first.join();
        for (std::thread& th : later) th.join();
        // Declared after writes, so the lock is released before the batcher and its mutex are
        // destroyed. The count is copied out because the check comes after the block.
        std::lock_guard<std::mutex> lock(writes.mutex);
        batches = writes.batches;
    }
    EXPECT_EQ(batches, 2u);  // the first alone, then all that came while it ran
    for (int k = 0; k < LATER; ++k) EXPECT_EQ(results[static_cast<std::size_t>(k)], k == 2 ? STORE_ERROR : STORE_OK);
    std::vector<std::string> kept = drain(store, "r");  // the later ones in the order they queued
    // The six threads reach the queue in no fixed order, so the texts are sorted first. "03" must
    // be missing, and its neighbours "02" and "04" must both be there.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"00", "01", "02", "04", "05", "06"}));
    close_chat_store(&store);
}

TEST(StoreConcurrency, RetrievesAtTheSameMomentNeverGetTheSameMessage) {
    temp_dir dir;
    server_state state;
    ASSERT_TRUE(init_password_cache(&state.passwords));
    state.passwords.hash_params = QUICK_HASH_PARAMS;
    std::string error;
    ASSERT_TRUE(open_sqlite_store(dir.path + "/r.db", &state.store, &error)) << error;
    for (const char* name : {"alice", "bob"}) {
        account_row a;
        a.name = name;
        a.acct = "1";
        a.pw_hash = quick_hash(std::string(name) + "-pw");
        a.has_balance = true;
        a.balance = 1'000;
        ASSERT_EQ(run_in_transaction(state.store, true, [&](store_session* s) { return state.store.ops->create_account(s, a); },
                                     &error),
                  STORE_OK);
    }
    const std::string send = "a=sendingchattext&regdata=" + regdata("alice", "alice-pw", "1", "chatwith", "bob") +
                             "&chatmsg=6a67";
    const std::string retrieve = "a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1", "chatwith", "alice");
    constexpr int TRIES = 60;
    constexpr int RETRIEVERS = 3;
    std::set<std::int64_t> delivered;
    for (int i = 0; i < TRIES; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%04x", i);
        auto now = std::chrono::steady_clock::now();
        ASSERT_EQ(status_of(handle_chat_request(&state, send + text, "127.0.0.1", now).body).substr(0, 4), "Sent");
        std::vector<action_outcome> got(RETRIEVERS);
        std::barrier start(RETRIEVERS);
        std::vector<std::thread> threads;
        for (int r = 0; r < RETRIEVERS; ++r) {
            threads.emplace_back([&, r] {
                start.arrive_and_wait();
                got[static_cast<std::size_t>(r)] = handle_chat_request(&state, retrieve, "127.0.0.1", now);
            });
        }
        for (std::thread& th : threads) th.join();
        int given = 0;
        for (const action_outcome& o : got) {
            if (o.delivered_message_id == 0) {
                EXPECT_EQ(status_of(o.body), "NO");
                continue;
            }
            ++given;
            EXPECT_EQ(o.body, std::string("[[http_status=YES]]=== ALICE ===\r\n6a67") + text);
            EXPECT_TRUE(delivered.insert(o.delivered_message_id).second);
            EXPECT_TRUE(confirm_delivery(&state, o.delivered_message_id));
        }
        EXPECT_EQ(given, 1) << "try " << i;
    }
    close_chat_store(&state.store);
}

}  // namespace
