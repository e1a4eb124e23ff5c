// The move to another chat server with the real engine and heartbeat threads and real
// zuvichat-server programs: two chat servers on one database (a SQLite file, or a PostgreSQL the
// test starts itself) and a master server whose list names them. When the client's server is stopped it moves to the other, says so, and goes
// on: a message queued before the move and one typed after it reach the partner, each once. With
// a list that names only the stopped server it stays, says so, and delivers once that server is
// back. Also run under ThreadSanitizer.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/outgoing_queue.h"
#include "net/task_engine.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_fixture.h"
#include "tests/net/real_chat_server.h"
#include "tests/server/postgres_test_cluster.h"
#include "ui/pages/page_commands.h"

namespace {

constexpr const char* KEY = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";
constexpr const char* BOB_PW = "b0b-secret";
constexpr const char* ALICE_PW = "alice-pw";

std::string own(const std::string& mark, const std::string& text) { return "\r\n=== ME ===  [" + mark + "]\r\n" + text; }

bool status_line_said(const std::string& text) {
    for (const std::string& line : status_lines()) {
        if (line == text) return true;
    }
    return false;
}

// The database the servers share, by the name --db takes.
enum class backend { sqlite, postgresql };

struct failover_threaded_test : ::testing::TestWithParam<backend> {
    temp_work_folder work;
    std::string db;
    std::unique_ptr<real_chat_server> first;   // the one the client starts on
    std::unique_ptr<real_chat_server> second;
    std::unique_ptr<real_chat_server> master;  // only answers the list
    std::thread engine;
    std::thread beat;

    real_chat_server* make_server(const std::string& name) {
        const std::string folder = work.path + "/" + name;
        ::mkdir(folder.c_str(), 0700);
        return new real_chat_server(folder, db);
    }

    void SetUp() override {
        if (GetParam() == backend::sqlite) {
            db = work.path + "/shared.db";
            return;
        }
        POSTGRES_OR_SKIP();
        static int databases = 0;
        db = new_test_database("failover_" + std::to_string(++databases));
        ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    }

    // Both chat servers on the shared database, and the master with a list of hosts.
    void start_servers(bool list_names_the_second) {
        first.reset(make_server("first"));
        second.reset(make_server("second"));
        master.reset(make_server("master"));
        ASSERT_TRUE(first->add_user("bob", BOB_PW, "1002", 50));
        ASSERT_TRUE(first->add_user("alice", ALICE_PW, "1001", 50));
        ASSERT_TRUE(first->start());
        ASSERT_TRUE(second->start());
        const std::string list = work.path + "/servers.txt";
        write_file(list, first->host() + "\n" + (list_names_the_second ? second->host() + "\n" : ""));
        master->serve_options = {"--server-list", list};
        ASSERT_TRUE(master->start());
    }

    // The program as it starts: start-up pointed at the master, bob's settings, partner alice,
    // the two workers, and the list asked for as the dialog asks for it after opening.
    void start_client() {
        reset_net_state();
        ::setenv("ZUVICHAT_SERVER_HOST", master->host().c_str(), 1);
        ASSERT_EQ(run_startup([] { return 7; }), 7);
        recorded_dialog_install();
        use_test_pacing();
        g_network_pacing.retry_first_ms = 20;
        g_network_pacing.retry_longest_ms = 200;
        allow_network_workers();
        be("bob", BOB_PW, "1002");
        set_chat_partner("Alice", KEY);
        engine = std::thread(task_engine);
        beat = std::thread(heartbeat);
        g_app.g_get_server_list = 1;
        ASSERT_TRUE(eventually([this] { return recorded_text(ID_USE_SERVER_1) == "Use Server 1: " + first->host(); }));
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        page_command(ID_I_AM_ONLINE);
        ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    }

    // The engine's own state may be read once this has returned.
    void stop_client() {
        stop_network_workers();
        if (engine.joinable()) engine.join();
        if (beat.joinable()) beat.join();
    }

    void TearDown() override {
        stop_client();
        for (auto* s : {&first, &second, &master}) {
            if (*s) (*s)->stop();
        }
        recorded_dialog_uninstall();
        restore_product_pacing();
        ::unsetenv("ZUVICHAT_SERVER_HOST");
    }

    static void type_and_send(const std::string& text) {
        recorded_user_types(ID_TYPING, text);
        send_command();
    }

    static std::vector<std::string> alices_messages(const real_chat_server& through) {
        return fetch_messages(through.host(), "alice", ALICE_PW, "1001", "bob", KEY);
    }
};

TEST_P(failover_threaded_test, a_stopped_server_is_left_for_the_next_and_nothing_queued_is_lost) {
    start_servers(true);
    start_client();
    const std::string stopped = first->host();
    first->stop();
    type_and_send("queued before the move");

    const std::string moved = "Moved to " + second->host() + ": " + stopped + " did not answer";
    ASSERT_TRUE(eventually([&] { return status_line_said(moved); })) << recorded_text(ID_STATUS_LINE);
    type_and_send("typed after the move");

    ASSERT_TRUE(eventually([] {
        return chat_log_text() == own("sent", "queued before the move") + own("sent", "typed after the move");
    })) << chat_log_text();
    EXPECT_EQ(outgoing_count(), 0);
    EXPECT_EQ(alices_messages(*second), (std::vector<std::string>{"queued before the move", "typed after the move"}));
    // One charge for each message, on the balance the two servers share.
    EXPECT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 48"; })) << recorded_text(ID_BALANCE);
    // Through the second server, not the master, which shares the database too.
    stop_client();
    EXPECT_EQ(std::string(g_net.g_chat_server), second->host());
}

TEST_P(failover_threaded_test, with_no_other_server_on_the_list_it_stays_says_so_and_delivers_once_it_is_back) {
    start_servers(false);
    start_client();
    const int port = first->port;
    first->stop();
    type_and_send("waiting for you");

    const std::string staying =
        "Staying on " + first->host() + ": it did not answer, and the server list names no other server";
    ASSERT_TRUE(eventually([&] { return status_line_said(staying); })) << recorded_text(ID_STATUS_LINE);

    ASSERT_TRUE(first->start(port));
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("sent", "waiting for you"); })) << chat_log_text();
    EXPECT_EQ(alices_messages(*first), std::vector<std::string>{"waiting for you"});
    // Taken once: nothing is left to fetch through the other server.
    EXPECT_EQ(alices_messages(*second), std::vector<std::string>{});
    stop_client();
    EXPECT_EQ(std::string(g_net.g_chat_server), first->host());
}

INSTANTIATE_TEST_SUITE_P(backends, failover_threaded_test, ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                             return info.param == backend::sqlite ? "sqlite" : "postgresql";
                         });

}  // namespace
