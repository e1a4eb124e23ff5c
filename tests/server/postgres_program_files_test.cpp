// What only PostgreSQL must show of program files read in pieces: a file published before
// the content column was stored uncompressed is still read in pieces, and two publications of
// one name at once from two servers never share a stamp. The rules both backends keep are in
// chat_store_test.cpp; this file runs in the same test program (one cluster).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "postgres_test_cluster.h"
#include "postgres_test_sql.h"
#include "server/postgres_store.h"
#include "server/store_open.h"
#include "server/store_schema.h"

namespace {

// A download reads its pieces by substring(), which fetches only the slice of a value stored
// out of line uncompressed. A file published before the column was stored so stays compressed,
// and its pieces must still be the right bytes.
TEST(PostgresStore, AFilePublishedCompressedIsStillReadInPiecesAndNewOnesAreStoredUncompressed) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_pieces_v4");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    // The last schema before the change, as its migration steps left it, with a file that
    // compresses well.
    ASSERT_EQ(exec_sql(uri, "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (0)"),
              "");
    for (int v = 0; v < 4; ++v) ASSERT_EQ(exec_sql(uri, postgres_schema_steps()[v]), "") << v;
    ASSERT_EQ(exec_sql(uri, schema_version_update(4) + "; INSERT INTO program_files VALUES ('Z.000018.exe', 18, "
                                                       "convert_to(repeat('ZuviChat', 20000), 'UTF8'), "
                                                       "'\\x5a5a', 1, 1)"),
              "");
    ASSERT_EQ(query_text(uri, "SELECT pg_column_compression(content) FROM program_files"), "pglz");
    const std::string old_content = [] {
        std::string c;
        for (int i = 0; i < 20000; ++i) c += "ZuviChat";
        return c;
    }();

    chat_store store;
    std::string error;
    ASSERT_TRUE(open_chat_store(uri, &store, &error)) << error;
    const chat_store_ops* ops = store.ops;
    program_file_info info;
    ASSERT_EQ(run_on(store, false, [&](store_session* x) { return ops->find_program_file(x, "Z.000018.exe", &info); }),
              STORE_OK);
    EXPECT_EQ(info.content_size, old_content.size());
    EXPECT_EQ(info.signature, "ZZ");
    std::string piece;
    ASSERT_EQ(run_on(store, false,
                     [&](store_session* x) {
                         return ops->read_program_file_piece(x, "Z.000018.exe", info.stamp, 100'001, 65'536, &piece);
                     }),
              STORE_OK);
    EXPECT_TRUE(piece == old_content.substr(100'001, 65'536)) << piece.size();

    program_file_row f{"Z.000019.exe", 19, old_content, std::string(64, '\x01')};
    ASSERT_EQ(run_on(store, true, [&](store_session* x) { return ops->put_program_file(x, f); }), STORE_OK);
    EXPECT_EQ(query_text(uri, "SELECT pg_column_compression(content) FROM program_files WHERE name = 'Z.000019.exe'"),
              "");
    EXPECT_EQ(query_text(uri, "SELECT attstorage FROM pg_attribute WHERE attrelid = 'program_files'::regclass AND "
                              "attname = 'content'"),
              "e");
    close_chat_store(&store);
}

// Two publications of one name at once, from two servers: the second waits on the first's row
// and writes over it, and must not take the stamp the first gave, which a download of the first
// may be reading pieces under.
TEST(PostgresStore, TwoPublicationsOfOneNameAtOnceGetTwoStamps) {
    POSTGRES_OR_SKIP();
    const std::string uri = new_test_database("pg_pieces_race");
    ASSERT_FALSE(uri.empty()) << test_postgres().last_error;
    chat_store store;
    std::string error;
    ASSERT_TRUE(open_chat_store(uri, &store, &error)) << error;
    const chat_store_ops* ops = store.ops;
    program_file_row first{"Z.000018.exe", 18, std::string(5'000, 'a'), std::string(64, '\x01')};
    program_file_row second{"Z.000018.exe", 18, std::string(5'000, 'b'), std::string(64, '\x02')};
    ASSERT_EQ(run_on(store, true, [&](store_session* x) { return ops->put_program_file(x, first); }), STORE_OK);

    store_session* a = ops->open_session(store.backend, &error);
    ASSERT_NE(a, nullptr) << error;
    ASSERT_EQ(ops->begin(a, true), STORE_OK);
    ASSERT_EQ(ops->put_program_file(a, first), STORE_OK);
    program_file_info by_a;
    ASSERT_EQ(ops->find_program_file(a, first.name, &by_a), STORE_OK);
    std::atomic<int> second_put{-9};
    std::thread other([&] { second_put = run_on(store, true, [&](store_session* x) { return ops->put_program_file(x, second); }); });
    // The second waits on the row lock of the first (at most 10 s, looked at every 10 ms).
    bool waiting = false;
    for (int i = 0; i < 1'000 && !waiting; ++i) {
        waiting = query_number(uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                    "wait_event_type = 'Lock'") > 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(ops->commit(a), STORE_OK);
    ops->close_session(a);
    other.join();
    ASSERT_EQ(second_put, STORE_OK);

    program_file_info now;
    ASSERT_EQ(run_on(store, false, [&](store_session* x) { return ops->find_program_file(x, first.name, &now); }),
              STORE_OK);
    EXPECT_EQ(now.signature, second.signature);
    EXPECT_NE(now.stamp, by_a.stamp);
    std::string piece;
    EXPECT_EQ(run_on(store, false,
                     [&](store_session* x) { return ops->read_program_file_piece(x, first.name, by_a.stamp, 0, 10, &piece); }),
              STORE_NOT_FOUND);
    close_chat_store(&store);
}

}  // namespace
