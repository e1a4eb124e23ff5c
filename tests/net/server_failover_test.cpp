// The move to another chat server, pass by pass against doubles: which server comes next on a
// list, failures of different tasks counted together and a reply ending the run, the list taken
// from the master server, the task in hand and the waiting message going to the new server, and
// what happens when the list names no other server or the master is away too.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/outgoing_queue.h"
#include "net/server_failover.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/net_fixture.h"

namespace {

TEST(next_chat_server, comes_after_the_failed_one_wrapping_and_skipping_what_cannot_be_used) {
    struct {
        const char* list;
        const char* failed;
        int choice;
        const char* next;  // "" when there is none
    } const cases[] = {
        {"a:1;b:2;", "a:1", 1, "b:2"},
        {"a:1;b:2;c:3", "b:2", 1, "c:3"},
        {"a:1;b:2;c:3;", "c:3", 1, "a:1"},     // wraps past the final empty field
        {"a:1;B:2;a:1;c:3", "A:1", 1, "B:2"},  // host names ignore case
        {"a:1;a:1;b:2", "a:1", 1, "b:2"},      // the failed one twice
        {"a:1; ;b:2", "a:1", 1, "b:2"},        // a line of blanks
        {"b:2;c:3;d:4", "a:1", 2, "c:3"},      // not on the list: the user's choice
        {"b:2;c:3", "a:1", 3, "b:2"},          // ... or the first when the choice is beyond it
        {"a:1;", "a:1", 1, ""},
        {"a:1;A:1", "a:1", 2, ""},
        {"", "a:1", 1, ""},
    };
    for (const auto& c : cases) {
        char next[CHAT_SERVER_CAPACITY + 1] = "left over";
        EXPECT_EQ(next_chat_server(c.list, c.failed, c.choice, next, CHAT_SERVER_CAPACITY), c.next[0] != '\0')
            << c.list << " / " << c.failed;
        EXPECT_STREQ(next, c.next) << c.list << " / " << c.failed;
    }
}

// What counts towards a move: failures in a row with the chosen server; neither a cut nor a
// certificate refusal counts, a reply ends the run, a failure elsewhere starts a new one.
TEST(failover_count, only_failures_to_answer_in_a_row_with_the_chosen_server_ask_for_a_move) {
    constexpr exchange_failure F = exchange_failure::connect;
    struct step {
        const char* host;
        bool answered;
        exchange_failure failure;
    };
    struct {
        const char* name;
        std::vector<step> steps;
        bool due;
    } const cases[] = {
        {"three failures of different kinds", {{"a", false, F}, {"a", false, exchange_failure::idle},
                                              {"a", false, exchange_failure::no_markup}}, true},
        {"a reply between", {{"a", false, F}, {"a", false, F}, {"a", true, exchange_failure::none}, {"a", false, F}},
         false},
        {"cuts neither count nor break the run", {{"a", false, F}, {"a", false, exchange_failure::cut},
                                                  {"a", false, F}, {"a", false, exchange_failure::cut}, {"a", false, F}},
         true},
        {"certificate refusals", {{"a", false, exchange_failure::untrusted}, {"a", false, exchange_failure::untrusted},
                                  {"a", false, exchange_failure::untrusted}}, false},
        {"a task built for another server", {{"b", false, F}, {"a", false, F}, {"a", false, F}}, false},
        {"failures with a server no longer chosen", {{"b", false, F}, {"b", false, F}, {"b", false, F}}, false},
    };
    for (const auto& c : cases) {
        reset_net_state();
        g_app.g_get_server_list = 0;
        copy_bounded(g_net.g_chat_server, "a", CHAT_SERVER_CAPACITY);
        for (const step& s : c.steps) failover_note_exchange(s.host, s.answered, s.failure);
        EXPECT_EQ(failover_due(), c.due) << c.name;
        EXPECT_EQ(g_app.g_get_server_list.load(), c.due ? 1 : 0) << c.name;
    }
    reset_net_state();
    g_app.g_get_server_list = 0;
}

// The fixture's double is the master server; the chat servers are doubles of their own.
struct failover_test : net_fixture {
    chat_server_double failing;  // closes every connection without a byte
    chat_server_double other;

    void SetUp() override {
        net_fixture::SetUp();
        failover_remember_master(server->host().c_str());
        failing.script([](const std::string&) { return double_reply{}; });
        other.answer("retrievingchattext", markup_reply("NoMsg"));
        other.answer("sendingchattext", markup_reply("Sent"));
        other.answer("register", markup_reply("Registered"));
        serve_list({failing.host(), other.host()});
        use_chat_server(failing.host());
    }

    void TearDown() override {
        failing.stop();
        other.stop();
        net_fixture::TearDown();
    }

    // The list the master gives, and as if it had been fetched once already.
    void serve_list(const std::vector<std::string>& hosts) {
        std::string body;
        for (const std::string& h : hosts) body += h + "\r\n";
        // An ordinary fetch goes to the chat server last used, a move's to the master.
        for (chat_server_double* d : {server.get(), &failing, &other}) d->answer("serverlistplain", http_reply(body));
        std::string fields;
        for (const std::string& h : hosts) fields += h + ";";
        copy_bounded(g_net.g_server_list, fields.c_str(), SERVER_LIST_CAPACITY);
    }

    static void use_chat_server(const std::string& host) {
        copy_bounded(g_net.g_chat_server, host.c_str(), CHAT_SERVER_CAPACITY);
    }

    static bool status_line_said(const std::string& text) {
        for (const std::string& line : status_lines()) {
            if (line == text) return true;
        }
        return false;
    }
};

TEST_F(failover_test, failures_of_any_tasks_in_a_row_move_to_the_next_server_with_the_task_in_hand) {
    g_network_pacing.retry_first_ms = 150;
    g_app.g_i_am_online = 1;
    ASSERT_EQ(outgoing_add("alice", "AB12"), 1);
    g_app.g_task_retrieve = TASK_RETRIEVE;

    ASSERT_TRUE(task_engine_pass());  // the send fails and waits for its pause
    ASSERT_TRUE(task_engine_pass());  // the retrieve fails
    EXPECT_EQ(g_app.g_get_server_list.load(), 0);
    ASSERT_TRUE(task_engine_pass());  // and again: the third failure in a row with this server
    EXPECT_EQ(failing.actions(),
              (std::vector<std::string>{"sendingchattext", "retrievingchattext", "retrievingchattext"}));
    EXPECT_EQ(g_app.g_get_server_list.load(), 1);
    EXPECT_TRUE(server->requests().empty());

    // The list comes from the master; the user, online, registers with the new server, and the
    // retrieve that was in hand is built again for it.
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions(), std::vector<std::string>{"serverlistplain"});
    EXPECT_STREQ(g_net.g_chat_server, other.host().c_str());
    const std::string moved = "Moved to " + other.host() + ": " + failing.host() + " did not answer";
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), moved);
    EXPECT_EQ(other.actions(), std::vector<std::string>{"register"});

    // The retrieve and the message that waited go to the new server, the envelope unchanged.
    for (int pass = 0; pass < 200 && (outgoing_count() > 0 || g_app.g_task_retrieve.load() != 0); ++pass) {
        ASSERT_TRUE(task_engine_pass());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> actions = other.actions();
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"register", "retrievingchattext", "sendingchattext"}));
    for (const std::string& request : other.requests()) {
        if (form_field(request, "a") == "sendingchattext") {
            EXPECT_EQ(form_field(request, "chatmsg"), "AB12");
        }
    }
    EXPECT_EQ(outgoing_count(), 0);
    EXPECT_EQ(failing.requests().size(), 3u);
    // The move is not the user's choice: the check boxes keep theirs.
    EXPECT_EQ(g_app.g_use_serv2.load(), 0);
    EXPECT_EQ(recorded_text(ID_USE_SERVER_1), "Use Server 1: " + failing.host());
}

TEST_F(failover_test, a_reply_ends_the_run_of_failures) {
    int requests = 0;
    // Two failures, one answer, two failures: never three in a row.
    failing.script([&requests](const std::string&) {
        return ++requests == 3 ? double_reply{markup_reply("Offline")} : double_reply{};
    });
    g_app.g_task_online = TASK_ONLINE;
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(g_app.g_task_online.load(), 0);
    g_app.g_task_retrieve = TASK_RETRIEVE;
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(requests, 5);
    EXPECT_EQ(g_app.g_get_server_list.load(), 0);
    EXPECT_STREQ(g_net.g_chat_server, failing.host().c_str());

    ASSERT_TRUE(task_engine_pass());  // the third in a row since the answer
    ASSERT_TRUE(task_engine_pass());
    EXPECT_STREQ(g_net.g_chat_server, other.host().c_str());
}

TEST_F(failover_test, a_server_that_has_lost_its_storage_counts_as_failing_a_busy_one_does_not) {
    struct {
        const char* status;
        bool moves;
    } const cases[] = {{"FailServerError", true}, {"FailServerBusy", false}, {"NoMsg", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        reset_net_state();
        failover_remember_master(server->host().c_str());
        serve_list({failing.host(), other.host()});
        use_chat_server(failing.host());
        failing.script([&c](const std::string&) { return double_reply{markup_reply(c.status)}; });
        for (int pass = 0; pass < 3; ++pass) {
            g_app.g_task_retrieve = TASK_RETRIEVE;
            ASSERT_TRUE(task_engine_pass());
        }
        ASSERT_TRUE(task_engine_pass());
        EXPECT_STREQ(g_net.g_chat_server, (c.moves ? other : failing).host().c_str());
        g_app.g_task_retrieve = 0;
        g_app.g_get_server_list = 0;
    }
}

TEST_F(failover_test, without_another_server_it_stays_and_says_so_and_with_the_master_away_uses_the_list_held) {
    struct {
        const char* name;
        bool master_away;
        bool list_names_the_other;  // in the list the master gives, or the one held
        bool moves;
    } const cases[] = {
        {"the list names only the failed server", false, false, false},
        {"the master is away, the list held names another", true, true, true},
        {"the master is away, the list held names no other", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_net_state();
        failover_remember_master(server->host().c_str());
        recorded_dialog_install();
        std::vector<std::string> hosts{failing.host()};
        if (c.list_names_the_other) hosts.push_back(other.host());
        serve_list(hosts);
        use_chat_server(failing.host());
        if (c.master_away) server->stop();

        g_app.g_task_online = TASK_ONLINE;
        for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(task_engine_pass());
        const std::string expected = c.moves ? "Moved to " + other.host() + ": " + failing.host() + " did not answer"
                                             : "Staying on " + failing.host() +
                                                   ": it did not answer, and the server list names no other server";
        EXPECT_TRUE(status_line_said(expected)) << recorded_text(ID_STATUS_LINE);
        EXPECT_STREQ(g_net.g_chat_server, (c.moves ? other : failing).host().c_str());
        EXPECT_EQ(g_app.g_get_server_list.load(), 0);
    }
}

TEST_F(failover_test, the_move_lasts_for_the_run_while_the_list_names_the_new_server) {
    g_app.g_task_online = TASK_ONLINE;
    for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(task_engine_pass());
    ASSERT_STREQ(g_net.g_chat_server, other.host().c_str());

    // "GetList": the list still names it, so the client stays where it moved.
    g_app.g_get_server_list = 1;
    ASSERT_TRUE(task_engine_pass());
    EXPECT_STREQ(g_net.g_chat_server, other.host().c_str());

    // A list without it: the user's choice again.
    serve_list({failing.host()});
    g_app.g_get_server_list = 1;
    ASSERT_TRUE(task_engine_pass());
    EXPECT_STREQ(g_net.g_chat_server, failing.host().c_str());
}

}  // namespace
