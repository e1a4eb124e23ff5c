// The task engine, the heartbeat and a dialog thread together, as in the running program,
// against the double: register, online checks, a message sent and one received, then "Quit
// ZuviChat". Also run under ThreadSanitizer.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_fixture.h"
#include "ui/pages/page_commands.h"

namespace {

using workers_threaded_test = net_fixture;

TEST_F(workers_threaded_test, engine_heartbeat_and_dialog_thread_run_a_whole_session) {
    g_network_pacing.pass_delay_ms = 2;
    g_network_pacing.tick_ms = 2;
    g_net.g_chat_server[0] = '\0';  // as at start: the list names the chat server

    // The relay: what alice's client would send back for bob once bob's message has arrived.
    std::mutex relay_mutex;
    std::string waiting_envelope;
    bool delivered = false;
    const std::string host = server->host();
    server->script([&](const std::string& request) {
        const std::string action = form_field(request, "a");
        if (action == "serverlistplain") return double_reply{http_reply(host + "\r\n"), false};
        if (action == "register") return double_reply{markup_reply("Registered Balance=10.00"), false};
        if (action == "isuseronline") return double_reply{markup_reply("Online"), false};
        std::lock_guard lock(relay_mutex);
        if (action == "sendingchattext") {
            waiting_envelope = form_field(request, "chatmsg");
            return double_reply{markup_reply("Sent Balance=9.00"), false};
        }
        if (action == "retrievingchattext" && !waiting_envelope.empty() && !delivered) {
            delivered = true;
            return double_reply{markup_reply("YES", "=== ALICE ===\r\n" + waiting_envelope), false};
        }
        return double_reply{markup_reply(action == "unregister" ? "Bye" : "NO"), false};
    });

    std::thread engine(task_engine);
    std::thread beat(heartbeat);

    // The dialog thread: the window opens and asks for the list, then the user goes online,
    // and sends a line to the partner (same key both ways, so the echo decrypts).
    std::thread dialog([] {
        g_app.g_get_server_list = 1;
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        page_command(ID_I_AM_ONLINE);
        page_command(ID_CHECK_ONLINE);
        recorded_user_types(ID_TYPING, "see you at noon");
        send_command();
    });
    dialog.join();

    EXPECT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 9"; }));
    EXPECT_TRUE(eventually([] { return chat_log_text().find("\r\n=== ALICE ===\r\nsee you at noon") != std::string::npos; }));
    EXPECT_TRUE(eventually([] { return recorded_text(ID_CHAT_STATUS).rfind("Online", 0) == 0; }));

    std::thread quit([] { page_command(ID_QUIT); });
    quit.join();
    EXPECT_TRUE(eventually([] { return recorded_end_result() == 1; }));
    engine.join();  // the engine ends by itself after the unregister
    stop_network_workers();
    beat.join();

    EXPECT_EQ(chat_log_text().find("\r\n=== ME ===  [sent]\r\nsee you at noon"), 0u);
    const auto actions = server->actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.front(), "serverlistplain");
    EXPECT_EQ(actions.back(), "unregister");
}

TEST_F(workers_threaded_test, stopped_workers_end_promptly_even_mid_schedule) {
    g_network_pacing.pass_delay_ms = 700;  // the product's pauses: a stop must not wait them out
    g_network_pacing.tick_ms = 1'000;
    std::thread engine(task_engine);
    std::thread beat(heartbeat);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto asked = std::chrono::steady_clock::now();
    stop_network_workers();
    engine.join();
    beat.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

}  // namespace
