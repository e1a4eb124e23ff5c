// What only a shared PostgreSQL must show: its schema versions, polls that read only their
// pair, two stores (two servers) on one database spending each credit once and never handing
// one message to both, the shared presence and failure counts (guesses at one account through
// two servers capped as on one), grouped writes of different
// users apart, and whole databases copied from one backend to the other and back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

#include "postgres_test_sql.h"
#include "store_test_rows.h"

namespace {

TEST(PostgresStore, ServersStartingTogetherMigrateOnceAndANewerSchemaIsRefused) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_schema");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    chat_store stores[4];
    bool opened[4] = {};
    std::string errors[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Both ways of naming the database.
        const std::string db = i % 2 == 0 ? uri : test_database_keywords("pg_schema");
        threads.emplace_back([&, i, db] { opened[i] = open_chat_store(db, &stores[i], &errors[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(opened[i]) << errors[i];
        close_chat_store(&stores[i]);
    }
    EXPECT_EQ(exec_sql(uri, "SELECT 1 FROM schema_version WHERE version = " + std::to_string(POSTGRES_SCHEMA_VERSION) +
                                " HAVING count(*) = 1"),
              "");

    ASSERT_EQ(exec_sql(uri, "UPDATE schema_version SET version = 99"), "");
    chat_store store;
    std::string error;
    EXPECT_FALSE(open_chat_store(uri, &store, &error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;

    // No server there: a clear reason, and the password of the string in neither it nor the label.
    const std::string secret = "postgresql://ann:s3cr3t@/x?host=" + test_postgres().folder + "/none";
    error.clear();
    EXPECT_FALSE(open_chat_store(secret, &store, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(database_label(secret).find("s3cr3t"), std::string::npos) << database_label(secret);
    EXPECT_EQ(database_label("pg:host=h password=s3cr3t dbname=x"), "pg:host=h password=*** dbname=x");
    EXPECT_EQ(database_label("/var/lib/zuvichat/chat.db"), "/var/lib/zuvichat/chat.db");
}

TEST(PostgresStore, ADatabaseOfTheFirstSchemaKeepsItsMessagesAndGainsLeasesAndSharedState) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_v1");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    ASSERT_EQ(exec_sql(uri,
                       "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
                       "CREATE TABLE accounts (name TEXT PRIMARY KEY, acct TEXT NOT NULL, pw_hash TEXT NOT NULL,"
                       "  balance BIGINT, registered BOOLEAN NOT NULL DEFAULT false, created_at BIGINT NOT NULL);"
                       "CREATE TABLE messages (id BIGSERIAL PRIMARY KEY, recipient TEXT NOT NULL, sender TEXT NOT NULL,"
                       "  body TEXT NOT NULL, sent_at BIGINT NOT NULL);"
                       "CREATE INDEX messages_by_pair ON messages (recipient, sender, id);"
                       "CREATE TABLE program_files (name TEXT PRIMARY KEY, version BIGINT NOT NULL, content BYTEA NOT "
                       "NULL, signature BYTEA NOT NULL, published_at BIGINT NOT NULL, seq BIGINT NOT NULL);"
                       "INSERT INTO messages (recipient, sender, body, sent_at) VALUES ('ann', 'nob', '6a67aa', 1);"),
              "");
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_chat_store(uri, &store, &error)) << error;
    message_row m;
    ASSERT_EQ(run_on(store, true,
                     [&](store_session* x) { return store.ops->lease_oldest_message(x, "ann", "nob", 10, 20, &m); }),
              STORE_OK);
    EXPECT_EQ(m.text, "6a67aa");
    std::int64_t at = 0;
    EXPECT_EQ(run_on(store, true, [&](store_session* x) { return store.ops->note_heard(x, "ann", 5); }), STORE_OK);
    EXPECT_EQ(run_on(store, false, [&](store_session* x) { return store.ops->last_heard(x, "ann", &at); }), STORE_OK);
    EXPECT_EQ(at, 5);
    close_chat_store(&store);
}

// A prepared statement comes to run on a generic plan, made without its values, after a few runs.
// When one busy recipient holds nearly the whole queue, such a plan can walk the table in id order
// instead of the pair's index: every poll of a quiet pair then reads the whole queue. The store's
// sessions here are made to take the generic plan at once; a poll of a pair with nothing queued,
// and the looks and leases of a pair whose messages come after all the others, must read the
// pair's rows only, and still give the oldest message not leased, in order.
TEST(PostgresStore, APollReadsOnlyItsPairWhenOneBusyRecipientHoldsTheQueue) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_busy_queue");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_chat_store(uri + "&options=-c%20plan_cache_mode%3Dforce_generic_plan", &store, &error)) << error;
    const chat_store_ops* ops = store.ops;
    constexpr int QUEUED = 20'000;
    // Envelopes of a short line; the statistics see the busy recipient alone, as a sample of a
    // big queue does.
    ASSERT_EQ(exec_sql(uri, "INSERT INTO messages (recipient, sender, body, sent_at) SELECT 'busy', 's' || (g % 8), "
                            "repeat('0a', 150), 1 FROM generate_series(1, " + std::to_string(QUEUED) + ") g;"
                            "ANALYZE messages;"
                            "INSERT INTO messages (recipient, sender, body, sent_at) VALUES "
                            "('ann', 'nob', '01', 1), ('ann', 'nob', '02', 1), ('ann', 'nob', '03', 1)"),
              "");
    ASSERT_EQ(exec_sql(uri, "SELECT pg_stat_reset()"), "");

    message_row m;
    auto look = [&](const std::string& sender) {
        return run_on(store, false, [&](store_session* x) { return ops->oldest_message(x, "ann", sender, &m); });
    };
    auto lease = [&](std::int64_t at) {
        return run_on(store, true,
                      [&](store_session* x) { return ops->lease_oldest_message(x, "ann", "nob", at, at + 60'000, &m); });
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(look("zed"), STORE_NOT_FOUND);
    ASSERT_EQ(look("nob"), STORE_OK);
    EXPECT_EQ(m.text, "01");
    ASSERT_EQ(lease(1'000), STORE_OK);
    EXPECT_EQ(m.text, "01");
    ASSERT_EQ(lease(1'000), STORE_OK);
    const std::int64_t second = m.id;
    EXPECT_EQ(m.text, "02");
    ASSERT_EQ(look("nob"), STORE_OK);
    EXPECT_EQ(m.text, "01");  // leased, still the oldest
    ASSERT_EQ(run_on(store, true, [&](store_session* x) { return ops->release_message_lease(x, second); }), STORE_OK);
    ASSERT_EQ(lease(2'000), STORE_OK);
    EXPECT_EQ(m.text, "02");
    ASSERT_EQ(lease(2'000), STORE_OK);
    EXPECT_EQ(m.text, "03");
    EXPECT_EQ(lease(2'000), STORE_NOT_FOUND);  // all three out
    // The records of confirmed deliveries are pruned per pair by the same kind of statement.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        std::int64_t id = 0;
        ASSERT_EQ(run_on(store, true, [&](store_session* x) { return ops->queue_message(x, "bob", "ann", "0b", &id); }),
                  STORE_OK);
        ASSERT_EQ(run_on(store, true, [&](store_session* x) { return ops->confirm_message(x, id, 3'000, 0, 2); }),
                  STORE_OK);
        ids.push_back(id);
    }
    std::vector<std::int64_t> kept;
    ASSERT_EQ(run_on(store, false,
                     [&](store_session* x) { return ops->delivered_messages(x, "ann", "bob", ids, &kept); }),
              STORE_OK);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{ids[2], ids[3]}));
    close_chat_store(&store);

    // A backend hands on its counts of rows read before it leaves pg_stat_activity.
    for (int i = 0; i < 200 && query_number(uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                                 "current_database() AND pid <> pg_backend_pid()") != 0;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const long long read = query_number(uri, "SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) "
                                             "FROM pg_stat_user_tables WHERE relname = 'messages'");
    EXPECT_GE(read, 0);
    EXPECT_LT(read, QUEUED / 10) << "rows of the messages table read by 14 looks and leases of two quiet pairs";
}

// Two stores on one database are two servers: each has its connections and its grouped writes.
struct two_servers {
    chat_store a, b;
    explicit two_servers(const std::string& uri) {
        std::string error;
        EXPECT_TRUE(open_chat_store(uri, &a, &error)) << error;
        EXPECT_TRUE(open_chat_store(uri, &b, &error)) << error;
    }
    ~two_servers() {
        close_chat_store(&a);
        close_chat_store(&b);
    }
};

TEST(PostgresStore, TwoServersSendingAtOnceSpendEachCreditOnceAndNeverHandOutAMessageTwice) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_two");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    two_servers servers(uri);
    const chat_store_ops* ops = servers.a.ops;
    constexpr int CREDITS = 50;  // per sender, fewer than the sends tried
    const std::vector<std::string> senders = {"s1", "s2", "s3"};
    for (const std::string& name : senders) {
        ASSERT_EQ(run_on(servers.a, true, [&](store_session* x) { return ops->create_account(x, account(name, CREDITS)); }),
                  STORE_OK);
    }
    // Every thread sends from every sender in its own order through both servers, so that the
    // two servers' batches lock the same accounts in other orders and the database has to break
    // their deadlocks (within one server, one sender's writes keep to one batch thread).
    std::atomic<int> sent{0}, refused{0}, failed{0};
    {
        write_batcher batchers[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const chat_store& store = t % 2 == 0 ? servers.a : servers.b;
                for (int i = 0; i < 25; ++i) {
                    const std::string& from = senders[static_cast<std::size_t>(t + i) % senders.size()];
                    bool took = false;
                    int rc = run_grouped_write(&batchers[t % 2], store, [&](store_session* x) {
                        std::int64_t left = 0;
                        int r = ops->take_credit(x, from, &left);
                        took = r == STORE_OK;
                        return took ? ops->queue_message(x, "r", from, "0" + std::to_string(t % 10), nullptr) : r;
                    }, nullptr, from);
                    if (rc == STORE_ERROR) {
                        ++failed;
                    } else if (took) {
                        ++sent;
                    } else {
                        ++refused;
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(sent.load(), CREDITS * static_cast<int>(senders.size()));
    EXPECT_EQ(refused.load(), 8 * 25 - sent.load());
    std::vector<message_row> queued;
    ASSERT_EQ(run_on(servers.b, false, [&](store_session* x) { return ops->list_messages(x, &queued); }), STORE_OK);
    EXPECT_EQ(static_cast<int>(queued.size()), sent.load());
    std::vector<account_row> accounts;
    ASSERT_EQ(run_on(servers.b, false, [&](store_session* x) { return ops->list_accounts(x, &accounts); }), STORE_OK);
    for (const account_row& a : accounts) EXPECT_EQ(a.balance, 0) << a.name;

    // Retrieves through both servers at the same moment: each message goes to one of them.
    std::mutex mutex;
    std::multiset<std::int64_t> handed;
    {
        write_batcher batchers[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                const chat_store& store = t % 2 == 0 ? servers.a : servers.b;
                for (int i = 0; i < 200; ++i) {
                    message_row m;
                    bool got = false;
                    const std::string& from = senders[static_cast<std::size_t>(t) % senders.size()];
                    int rc = run_grouped_write(&batchers[t % 2], store, [&](store_session* x) {
                        int r = ops->lease_oldest_message(x, "r", from, 1'000, 1'000'000, &m);
                        got = r == STORE_OK;
                        return r == STORE_ERROR ? r : STORE_OK;
                    }, nullptr, "r");
                    if (rc != STORE_OK || !got) break;
                    std::lock_guard<std::mutex> lock(mutex);
                    handed.insert(m.id);
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(handed.size(), queued.size());
    EXPECT_EQ(std::set<std::int64_t>(handed.begin(), handed.end()).size(), handed.size());
}

TEST(PostgresStore, PresenceAndFailureCountsAreSharedBetweenServers) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_shared");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    two_servers servers(uri);
    const chat_store_ops* ops = servers.a.ops;
    std::int64_t at = 0;
    EXPECT_EQ(run_on(servers.b, false, [&](store_session* x) { return ops->last_heard(x, "ann", &at); }),
              STORE_NOT_FOUND);
    EXPECT_EQ(run_on(servers.a, true, [&](store_session* x) { return ops->note_heard(x, "ann", 1'000); }), STORE_OK);
    EXPECT_EQ(run_on(servers.b, true, [&](store_session* x) { return ops->note_heard(x, "ann", 500); }), STORE_OK);
    EXPECT_EQ(run_on(servers.b, false, [&](store_session* x) { return ops->last_heard(x, "ann", &at); }), STORE_OK);
    EXPECT_EQ(at, 1'000);  // a late, older time does not go back

    // Failures of one key counted through both servers, forgotten after forget_ms without one.
    struct step {
        const chat_store* store;
        std::int64_t now;
        int failures;
    } steps[] = {{&servers.a, 1'000, 1}, {&servers.b, 1'050, 2}, {&servers.a, 1'150, 3}, {&servers.b, 1'251, 1}};
    for (const step& st : steps) {
        int failures = 0;
        ASSERT_EQ(run_on(*st.store, true,
                         [&](store_session* x) { return ops->count_failure(x, "pair ann\n1.2.3.4", st.now, 100, &failures); }),
                  STORE_OK);
        EXPECT_EQ(failures, st.failures) << st.now;
    }
    int failures = 0;
    std::int64_t last = 0;
    ASSERT_EQ(run_on(servers.a, false,
                     [&](store_session* x) { return ops->failures_of(x, "pair ann\n1.2.3.4", &failures, &last); }),
              STORE_OK);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(last, 1'251);
    // Counting goes on forgetting the keys whose last failure is older than forget_ms.
    int ignored = 0;
    ASSERT_EQ(run_on(servers.a, true,
                     [&](store_session* x) { return ops->count_failure(x, "address 9.9.9.9", 1'000, 100, &ignored); }),
              STORE_OK);
    ASSERT_EQ(run_on(servers.b, true,
                     [&](store_session* x) { return ops->count_failure(x, "address 8.8.8.8", 1'300, 100, &ignored); }),
              STORE_OK);
    EXPECT_EQ(run_on(servers.a, false,
                     [&](store_session* x) { return ops->failures_of(x, "address 9.9.9.9", &failures, &last); }),
              STORE_NOT_FOUND);
    EXPECT_EQ(run_on(servers.b, true, [&](store_session* x) { return ops->clear_failures(x, "pair ann\n1.2.3.4"); }),
              STORE_OK);
    EXPECT_EQ(run_on(servers.a, false,
                     [&](store_session* x) { return ops->failures_of(x, "pair ann\n1.2.3.4", &failures, &last); }),
              STORE_NOT_FOUND);
}

TEST(PostgresStore, GuessesAtOneAccountThroughTwoServersAreCappedAsOnOne) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_guesses");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    server_state a, b;
    std::string error;
    for (server_state* st : {&a, &b}) {
        ASSERT_TRUE(init_password_cache(&st->passwords));
        ASSERT_TRUE(open_chat_store(uri, &st->store, &error)) << error;
    }
    account_row bob = account("bob", 5);
    bob.pw_hash = quick_hash("bob-pw");
    ASSERT_EQ(run_on(a.store, true, [&](store_session* x) { return a.store.ops->create_account(x, bob); }), STORE_OK);
    const auto t = std::chrono::steady_clock::now();
    // Each server alone sees fewer failures than its free ones; the database counts them all.
    const std::uint64_t checks = password_hash_checks();
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        server_state* st = i % 2 == 0 ? &a : &b;
        const std::string guess = "a=register&regdata=" + regdata("bob", "guess" + std::to_string(i), bob.acct);
        refused += status_of(handle_chat_request(st, guess, "10.40.0." + std::to_string(i), t).body) ==
                   "FailRegister1 TooManyFailures";
    }
    EXPECT_EQ(password_hash_checks() - checks, static_cast<std::uint64_t>(THROTTLE_ACCOUNT_FREE_FAILURES));
    EXPECT_EQ(refused, 30 - THROTTLE_ACCOUNT_FREE_FAILURES);
    for (server_state* st : {&a, &b}) close_chat_store(&st->store);
}

TEST(PostgresStore, OneUsersGroupedWritesWaitForNoneOfAnothersAndNeverOverlapEachOther) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_writers");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_chat_store(uri, &store, &error)) << error;
    ASSERT_GT(store.ops->concurrent_writers, 1);
    // A user whose writes go to another batch thread than alice's.
    std::string other;
    for (const char* name : {"bob", "carol", "dave", "erin", "frank", "grace", "heidi"}) {
        if (std::hash<std::string>{}(name) % store.ops->concurrent_writers !=
            std::hash<std::string>{}("alice") % store.ops->concurrent_writers) {
            other = name;
            break;
        }
    }
    ASSERT_FALSE(other.empty()) << test_postgres().last_error;
    {
        write_batcher writes;
        std::atomic<bool> held{false}, release{false}, second_alice_ran{false};
        std::thread first([&] {
            run_grouped_write(&writes, store, [&](store_session* x) {
                held = true;
                for (int i = 0; i < 10'000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return store.ops->queue_message(x, "r", "alice", "01", nullptr);
            }, nullptr, "alice");
        });
        for (int i = 0; i < 10'000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(held);
        std::thread second([&] {
            run_grouped_write(&writes, store, [&](store_session* x) {
                second_alice_ran = true;
                return store.ops->queue_message(x, "r", "alice", "02", nullptr);
            }, nullptr, "alice");
        });
        // Another user's write commits while alice's transaction is held open...
        EXPECT_EQ(run_grouped_write(&writes, store, [&](store_session* x) {
            return store.ops->queue_message(x, "r", other, "03", nullptr);
        }, nullptr, other), STORE_OK);
        // ...and alice's second write has waited for her first (it had every chance to start).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second_alice_ran);
        release = true;
        first.join();
        second.join();
        EXPECT_TRUE(second_alice_ran);
    }
    std::vector<message_row> all;
    ASSERT_EQ(run_on(store, false, [&](store_session* x) { return store.ops->list_messages(x, &all); }), STORE_OK);
    std::vector<std::string> texts;
    for (const message_row& m : all) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"03", "01", "02"}));
    close_chat_store(&store);
}

// Everything a store holds, in a form to compare.
struct contents {
    std::vector<std::string> accounts, messages, files;
    bool operator==(const contents&) const = default;
};

contents contents_of(const chat_store& store) {
    contents c;
    const chat_store_ops* ops = store.ops;
    std::vector<account_row> accounts;
    std::vector<message_row> messages;
    std::vector<std::string> names;
    run_on(store, false, [&](store_session* x) {
        ops->list_accounts(x, &accounts);
        ops->list_messages(x, &messages);
        ops->list_program_files(x, &names);
        for (const std::string& n : names) {
            program_file_row f;
            ops->read_program_file(x, n, &f);
            c.files.push_back(f.name + " " + std::to_string(f.version) + " " + f.content + " " + f.signature);
        }
        return STORE_OK;
    });
    for (const account_row& a : accounts) {
        c.accounts.push_back(a.name + " " + a.acct + " " + a.pw_hash + " " +
                             (a.has_balance ? std::to_string(a.balance) : "none") + (a.registered ? " registered" : ""));
    }
    for (const message_row& m : messages) c.messages.push_back(m.recipient + " " + m.sender + " " + m.text);
    return c;
}

TEST(PostgresStore, ADatabaseCopiedToPostgresqlAndBackKeepsEverythingAndAFullDestinationIsRefused) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    chat_store sqlite, pg, back;
    std::string error;
    ASSERT_TRUE(open_chat_store(dir.path + "/from.db", &sqlite, &error)) << error;
    const std::string uri = new_test_database("pg_copy");
    ASSERT_TRUE(open_chat_store(uri, &pg, &error)) << error;
    ASSERT_TRUE(open_chat_store(dir.path + "/back.db", &back, &error)) << error;
    const chat_store_ops* ops = sqlite.ops;
    run_on(sqlite, true, [&](store_session* x) {
        ops->create_account(x, account("ann", 7));
        ops->create_account(x, account("nob", -1));
        ops->create_account(x, account("zed", 0));
        ops->set_registered(x, "ann", true);
        for (const char* text : {"01", "02", "03"}) ops->queue_message(x, "zed", "ann", text, nullptr);
        ops->queue_message(x, "ann", "zed", "ff", nullptr);
        for (int v : {19, 18}) {
            program_file_row f;
            f.name = "Z.0000" + std::to_string(v) + ".exe";
            f.version = v;
            f.content = std::string("MZ\0\xff", 4) + std::to_string(v);
            f.signature = std::string(64, '\x01');
            ops->put_program_file(x, f);
        }
        return STORE_OK;
    });
    const contents original = contents_of(sqlite);
    ASSERT_EQ(original.accounts.size(), 3u);
    ASSERT_EQ(original.files.size(), 2u);

    store_counts copied;
    ASSERT_TRUE(copy_store(sqlite, pg, false, &copied, &error)) << error;
    EXPECT_EQ(copied.accounts, 3u);
    EXPECT_EQ(copied.messages, 4u);
    EXPECT_EQ(copied.program_files, 2u);
    EXPECT_EQ(contents_of(pg), original);
    ASSERT_TRUE(copy_store(pg, back, false, &copied, &error)) << error;
    EXPECT_EQ(contents_of(back), original);

    // Full: refused, then with into_non_empty refused for the names in both; nothing is written.
    EXPECT_FALSE(copy_store(sqlite, pg, false, &copied, &error));
    EXPECT_NE(error.find("not empty"), std::string::npos) << error;
    EXPECT_FALSE(copy_store(sqlite, pg, true, &copied, &error));
    EXPECT_NE(error.find("ann"), std::string::npos) << error;
    EXPECT_EQ(contents_of(pg), original);
    close_chat_store(&sqlite);
    close_chat_store(&pg);
    close_chat_store(&back);
}

}  // namespace
