// The client's waiting retrieve with the task engine and the heartbeat running as in the program:
// against the real zuvichat-server, a backlog of 30 arrives in one exchange, in order, each once,
// with one notification, and a message sent while the wait is held arrives through it; a wait
// cut by a restart of the server loses nothing; against servers of the test's own, a server that
// never offered the wait is polled as before, and one that offered it but does not know the
// action, or answers the wait at once, puts the client back on the poll. Also run under
// ThreadSanitizer.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "net/retrieve_wait.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/net_fixture.h"
#include "tests/net/real_chat_server.h"

namespace {

constexpr const char* KEY = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";

int notifications() { return static_cast<int>(recorded_calls_of("message_arrived").size()); }

// The user goes online (registers) with the partner chosen, as "I AM Online" does.
void go_online_as_bob() {
    be("bob", "bob pw", "1002");
    set_chat_partner("alice", KEY);
    {
        std::lock_guard lock(g_app.chat_mutex);
        g_app.g_chat_log[0] = '\0';
    }
    g_app.g_i_am_online = 1;
    g_app.g_partner_armed = 1;
    g_app.g_task_account = TASK_REGISTER;
}

struct wait_threaded_test : net_fixture {
    std::unique_ptr<real_chat_server> chat;

    void SetUp() override {
        net_fixture::SetUp();
        g_network_pacing.pass_delay_ms = 2;
        g_network_pacing.tick_ms = 5;
        g_network_pacing.receive_idle_timeout_ms = 10'000;  // a wait of 5 s
        g_network_pacing.connect_timeout_ms = 5'000;
        chat = std::make_unique<real_chat_server>(folder);
        ASSERT_TRUE(chat->add_user("alice", "alice pw", "1001", 100));
        ASSERT_TRUE(chat->add_user("bob", "bob pw", "1002", 100));
        ASSERT_TRUE(chat->start());
        copy_bounded(g_net.g_chat_server, chat->host().c_str(), CHAT_SERVER_CAPACITY);
        // The master server too: a failover during the restart below asks it for the list.
        copy_bounded(g_app.g_req_host, chat->host().c_str(), PATH_CAP);
    }

    void TearDown() override {
        chat->stop();
        net_fixture::TearDown();
    }

    // The end of the server's log, for a failure's message.
    std::string server_log_tail() const {
        std::FILE* f = std::fopen((chat->folder + "/server.log").c_str(), "r");
        std::string all;
        char line[512];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) all += line;
        if (f != nullptr) std::fclose(f);
        return all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    }

    bool alice_sends(const std::string& text) {
        return queue_message_as(chat->host(), "alice", "alice pw", "1001", "bob", encrypt_for_test(text, KEY))
                   .rfind("Sent", 0) == 0;
    }
};

TEST_F(wait_threaded_test, a_backlog_arrives_in_one_exchange_and_a_later_message_through_the_held_wait) {
    std::string expected;
    for (int i = 1; i <= 30; ++i) {
        const std::string text = "message " + std::to_string(i) + " of the backlog";
        ASSERT_TRUE(alice_sends(text));
        expected += "\r\n=== ALICE ===\r\n" + text;
    }
    go_online_as_bob();
    recorded_clear_calls();
    running_workers workers;
    ASSERT_TRUE(eventually([&] { return chat_log_text() == expected; })) << server_log_tail();
    // The notification follows the conversation's update: one for the whole batch.
    EXPECT_TRUE(eventually([] { return notifications() >= 1; }));
    EXPECT_EQ(notifications(), 1);
    EXPECT_EQ(server_log_lines_with(*chat, {"waitchattext bob Messages", "confirmed"}), 1);
    EXPECT_EQ(server_log_lines_with(*chat, {"retrievingchattext"}), 0);

    // The next wait is held; a message sent now comes through it.
    ASSERT_TRUE(eventually([] { return g_net.g_current_task.load() == TASK_RETRIEVE && retrieve_is_waiting(); }));
    ASSERT_TRUE(alice_sends("and one more, live"));
    expected += "\r\n=== ALICE ===\r\nand one more, live";
    EXPECT_TRUE(eventually([&] { return chat_log_text() == expected; })) << server_log_tail();
    EXPECT_TRUE(eventually([] { return notifications() >= 2; }));
    EXPECT_EQ(notifications(), 2);
    EXPECT_EQ(server_log_lines_with(*chat, {"retrievingchattext"}), 0);
}

TEST_F(wait_threaded_test, a_wait_cut_by_a_restart_of_the_server_loses_nothing) {
    go_online_as_bob();
    running_workers workers;
    ASSERT_TRUE(eventually([] { return g_net.g_current_task.load() == TASK_RETRIEVE && retrieve_is_waiting(); }));
    const int port = chat->port;
    chat->stop();
    ASSERT_TRUE(chat->start(port));
    ASSERT_TRUE(alice_sends("sent after the restart"));
    EXPECT_TRUE(eventually([] { return chat_log_text() == "\r\n=== ALICE ===\r\nsent after the restart"; }))
        << chat_log_text() << server_log_tail();
    // Still waiting, not polling: the stopping server's answer was not taken for one without waits.
    EXPECT_EQ(server_log_lines_with(*chat, {"retrievingchattext"}), 0);
}

// Servers of the test's own: what the register reply offers, and how the wait is answered.
struct wait_fallback_threaded_test : net_fixture {};

TEST_F(wait_fallback_threaded_test, a_server_without_the_wait_is_polled_as_before) {
    struct fallback_case {
        const char* what;
        std::string register_after;  // after the register reply's markup
        std::string wait_reply;
        bool asks_wait;
    } cases[] = {
        {"never offered", "", "", false},
        {"offered, unknown action", "waitchattext=30", http_reply("[[http_status=FailBadRequest]]"), true},
        {"offered, answered at once", "waitchattext=30", markup_reply("NO"), true},
    };
    g_network_pacing.receive_idle_timeout_ms = 10'000;
    for (const fallback_case& c : cases) {
        server->script([&c](const std::string& request) {
            const std::string action = form_field(request, "a");
            if (action == "register") return double_reply{markup_reply("Registered Balance=5.", c.register_after)};
            if (action == "waitchattext") return double_reply{c.wait_reply};
            return double_reply{markup_reply("NO")};
        });
        server->clear_requests();
        reset_retrieve_wait();
        go_online_as_bob();
        {
            running_workers workers;
            ASSERT_TRUE(eventually([&] {
                int polls = 0;
                for (const std::string& a : server->actions()) polls += a == "retrievingchattext";
                return polls >= 2;
            })) << c.what;
        }
        std::vector<std::string> seen;
        for (const std::string& a : server->actions()) {
            // An empty action is a connection the stopping workers cut before its request was out.
            if (a.empty() || a == "isuseronline") continue;
            if (seen.empty() || seen.back() != a) seen.push_back(a);
        }
        const std::vector<std::string> order =
            c.asks_wait ? std::vector<std::string>{"register", "waitchattext", "retrievingchattext"}
                        : std::vector<std::string>{"register", "retrievingchattext"};
        EXPECT_EQ(seen, order) << c.what;
    }
}

}  // namespace
