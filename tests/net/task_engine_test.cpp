// The task engine pass by pass and the heartbeat tick by tick: priority order, the pass
// indicator, retries and dropping, the wait for a chat server, and the poll schedule.
#include <string>

#include "net/task_engine.h"
#include "net/outgoing_queue.h"
#include "net/send_chat_task.h"
#include "net/sign_off.h"
#include "net/tasks.h"
#include "platform/sockets.h"
#include "tests/net/net_fixture.h"

namespace {

using task_engine_test = net_fixture;

// A host on which nothing listens.
std::string unreachable_host() {
    // The port comes from a real listener that is closed again before the address is handed out,
    // so it was free a moment ago and nobody accepts on it.
    int port = 0;
    const int fd = sock_listen_loopback(&port, 1);
    sock_close(fd);
    return "127.0.0.1:" + std::to_string(port);
}

// The slots are raised in exactly the reverse of the order expected at the double, so the order of
// raising cannot produce the result. The first pass makes two exchanges because fetching the
// server list does not use up a pass: the register follows in the same one. The other five tasks
// take one pass each, 2 + 5 = 7 requests.
TEST_F(task_engine_test, one_task_per_pass_in_the_fixed_order_after_the_server_list) {
    server->answer("serverlistplain", http_reply(server->host()));
    g_app.g_task_list = 7;
    g_app.g_task_retrieve = 5;
    static char sealed[SEALED_CAPACITY + 1];
    ASSERT_EQ(seal_chat_text("hi", 2, "k", sealed), 1);
    ASSERT_EQ(outgoing_add("alice", sealed), 1);
    g_app.g_task_send = 4;
    g_app.g_task_online = 3;
    g_app.g_task_unregister = 2;
    g_app.g_task_account = 1;
    g_app.g_get_server_list = 1;

    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"serverlistplain", "register"}));
    for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"serverlistplain", "register", "unregister", "isuseronline",
                                                           "sendingchattext", "retrievingchattext",
                                                           "getzuvichatbinlist2"}));
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions().size(), 7u);  // nothing left
}

// No task is waiting, so the current task reads 0 throughout. The indicator goes up by 2 each pass
// and starts again at 1 once it would exceed 9: 8 is followed by 1, and so is 9.
TEST_F(task_engine_test, pass_indicator_and_current_task_are_shown_every_pass) {
    for (int pass = 0; pass < 10; ++pass) ASSERT_TRUE(task_engine_pass());
    std::vector<std::string> passes;
    for (const recorded_call& call : recorded_calls_of("set_text")) {
        if (call.id == ID_ENGINE_PASS) passes.push_back(call.text);
        if (call.id == ID_CURRENT_TASK) {
            EXPECT_EQ(call.text, "0");
        }
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"2", "4", "6", "8", "1", "3", "5", "7", "9", "1"}));
}

TEST_F(task_engine_test, a_failing_task_is_tried_three_times_then_dropped_with_a_status_line) {
    const std::string nowhere = unreachable_host();
    copy_bounded(g_net.g_chat_server, nowhere.c_str(), CHAT_SERVER_CAPACITY);
    g_app.g_task_account = 1;
    // After the first two failures the slot and the current task both stay set, which makes the
    // next pass take up the same task again; the third failure clears both.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(task_engine_pass());
        EXPECT_EQ(g_app.g_task_account.load(), 1) << attempt;
        EXPECT_EQ(g_net.g_current_task.load(), 1) << attempt;
    }
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(g_app.g_task_account.load(), 0);
    EXPECT_EQ(g_net.g_current_task.load(), 0);
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "Could not reach " + nowhere + ": \"Registering\" was given up after 3 attempts.");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(task_engine_test, a_retry_that_reaches_the_server_completes_the_task) {
    copy_bounded(g_net.g_chat_server, unreachable_host().c_str(), CHAT_SERVER_CAPACITY);
    server->answer("register", markup_reply("Registered Balance=3.0"));
    g_app.g_task_account = 1;
    ASSERT_TRUE(task_engine_pass());
    ASSERT_EQ(g_net.g_current_task.load(), 1);
    // The retry goes to the host left in g_req_host by the first attempt and does not take it from
    // g_chat_server again, so the working address has to be put here; g_chat_server still names
    // the dead port.
    copy_bounded(g_app.g_req_host, server->host().c_str(), PATH_CAP);  // the server is back
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions(), std::vector<std::string>{"register"});
    EXPECT_EQ(recorded_text(ID_BALANCE), "Bal: 3");
    EXPECT_EQ(g_app.g_task_account.load(), 0);
    EXPECT_EQ(g_net.g_current_task.load(), 0);
}

TEST_F(task_engine_test, a_failed_quit_ends_the_program_with_1_at_once) {
    copy_bounded(g_net.g_chat_server, unreachable_host().c_str(), CHAT_SERVER_CAPACITY);
    // In this slot 2 is a plain unregister and 22 one that ends the program. A quit gets a single
    // attempt: the first failure already makes the pass return false.
    g_app.g_task_unregister = 22;
    EXPECT_FALSE(task_engine_pass());
    EXPECT_EQ(recorded_end_result(), 1);
}

TEST_F(task_engine_test, the_sign_off_goes_ahead_of_every_waiting_task_and_ends_with_its_result) {
    g_app.g_task_account = 1;
    g_app.g_task_online = 3;
    g_app.g_get_server_list = 1;
    // The sign-off comes even before the server list, which otherwise precedes the tasks, hence
    // the single request. Its argument becomes the program's result, 0 here against the 1 of a
    // quit through the slot.
    begin_sign_off(0);  // the close box
    EXPECT_FALSE(task_engine_pass());
    EXPECT_EQ(server->actions(), std::vector<std::string>{"unregister"});
    EXPECT_EQ(recorded_end_result(), 0);
}

TEST_F(task_engine_test, without_a_chat_server_tasks_wait_for_the_list_which_is_fetched_again) {
    g_net.g_chat_server[0] = '\0';
    server->answer("serverlistplain", http_reply(""));  // a list without servers
    g_app.g_task_online = 3;

    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "No chat server is known yet: fetching the server list again.");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(g_app.g_get_server_list.load(), 1);
    for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(task_engine_pass());
    // Fetched once, then not again within the refetch interval; the task still waits.
    EXPECT_EQ(server->actions(), std::vector<std::string>{"serverlistplain"});
    EXPECT_EQ(g_app.g_task_online.load(), 3);

    server->answer("serverlistplain", http_reply(server->host() + "\r\n"));
    g_network_pacing.server_list_refetch_ms = 0;
    ASSERT_TRUE(task_engine_pass());  // asks for the list again
    ASSERT_TRUE(task_engine_pass());  // fetches it and serves the waiting task
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"serverlistplain", "serverlistplain", "isuseronline"}));
    EXPECT_EQ(g_app.g_task_online.load(), 0);
}

TEST_F(task_engine_test, quit_without_a_chat_server_ends_at_once_with_1) {
    g_net.g_chat_server[0] = '\0';
    // An ordinary task would stay waiting for a list here; a quit must not, or the program would
    // go on running until a server is known.
    g_app.g_task_unregister = 22;
    EXPECT_FALSE(task_engine_pass());
    EXPECT_EQ(recorded_end_result(), 1);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(task_engine_test, an_unregister_turned_into_quit_while_served_is_not_lost) {
    // The double runs this while the engine waits for its reply, so the slot changes from 2 to 22
    // in mid-exchange. The engine may therefore clear the slot only if it still holds the value it
    // served; storing 0 regardless would lose the quit. The first pass returns true because it
    // finishes the 2, and the next one serves the 22.
    server->script([](const std::string&) {
        g_app.g_task_unregister = 22;  // "Quit ZuviChat" pressed during the exchange
        return double_reply{markup_reply("Bye"), false};
    });
    g_app.g_task_unregister = 2;
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(g_net.g_current_task.load(), 0);
    EXPECT_EQ(g_app.g_task_unregister.load(), 22);
    EXPECT_FALSE(task_engine_pass());
    EXPECT_EQ(recorded_end_result(), 1);
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"unregister", "unregister"}));
}

// Ticks (from 1) on which the heartbeat asked for a task in slot, over ticks ticks.
std::vector<int> ticks_asking(std::atomic<int>& slot, int ticks, heartbeat_counters& counters) {
    std::vector<int> asked;
    for (int tick = 1; tick <= ticks; ++tick) {
        heartbeat_tick(counters);
        // Taking the request out, as serving it would, lets a later tick raise it anew and counts
        // each raise once.
        if (slot.exchange(0) != 0) asked.push_back(tick);
    }
    return asked;
}

TEST_F(task_engine_test, heartbeat_asks_nothing_before_a_partner_is_chosen) {
    for (const char* name : {"Chat UserName Not Set", "chat username not set", ""}) {
        set_chat_partner(name, "k");
        // The user is marked online so that the missing partner alone holds the heartbeat back; 30
        // ticks would cover four online checks, at 7, 14, 21 and 28.
        g_app.g_i_am_online = 1;
        heartbeat_counters counters;
        EXPECT_TRUE(ticks_asking(g_app.g_task_online, 30, counters).empty()) << name;
        EXPECT_EQ(g_app.g_task_retrieve.load(), 0);
        EXPECT_EQ(g_app.g_partner_armed.load(), 0);
    }
}

TEST_F(task_engine_test, heartbeat_checks_the_partner_every_7_ticks_and_retrieves_every_4) {
    heartbeat_counters counters;
    EXPECT_EQ(ticks_asking(g_app.g_task_online, 21, counters), (std::vector<int>{7, 14, 21}));
    // The retrieval part below relies on the partner having been armed during these 21 ticks.
    EXPECT_EQ(g_app.g_partner_armed.load(), 1);

    // Online with an armed partner: a retrieval on poll ticks 1, 5 and 9 of every 12.
    heartbeat_counters fresh;
    g_net.g_retrieve_wanted = 0;
    g_app.g_i_am_online = 1;
    EXPECT_EQ(ticks_asking(g_app.g_task_retrieve, 25, fresh), (std::vector<int>{1, 5, 9, 13, 17, 21, 25}));

    // Not online: no retrievals.
    g_app.g_i_am_online = 0;
    g_net.g_retrieve_wanted = 0;
    heartbeat_counters offline;
    EXPECT_TRUE(ticks_asking(g_app.g_task_retrieve, 25, offline).empty());
}

// Two rounds of three ticks: the marker is written on each tick, even when its text does not
// change, and the third tick of a round shows it.
TEST_F(task_engine_test, heartbeat_blinks_the_marker_one_tick_in_three) {
    heartbeat_counters counters;
    for (int tick = 0; tick < 6; ++tick) heartbeat_tick(counters);
    std::vector<std::string> marks;
    for (const recorded_call& call : recorded_calls_of("set_text")) {
        if (call.id == ID_ACTIVITY_MARKER) marks.push_back(call.text);
    }
    EXPECT_EQ(marks, (std::vector<std::string>{" ", " ", "---", " ", " ", "---"}));
}

}  // namespace
