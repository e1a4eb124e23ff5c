// Delivery of the user's messages with the real engine and heartbeat threads against the real
// zuvichat-server program: messages sent in quick succession arrive in order and exactly once,
// a refused Send changes nothing, a server that is away and back gets the waiting message, a
// refusal (no credit) is marked with its reason while the next message goes on, the longest text
// goes whole or is marked refused, messages waiting at a crash go out at the next start, and
// Quit or the close box end the program within their limit against a server that drips its
// answer one byte at a time; and bob's messages stay marked sent until alice's fetch of each is
// confirmed, then turn delivered, one by one. Also run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/outgoing_queue.h"
#include "net/sign_off.h"
#include "net/task_engine.h"
#include "platform/sockets.h"
#include "store/online_at_start.h"
#include "store/outgoing_file.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_fixture.h"
#include "tests/net/chat_server_double.h"
#include "tests/net/real_chat_server.h"
#include "ui/main_dialog.h"
#include "ui/pages/address_book_page.h"
#include "ui/pages/page_commands.h"

namespace {

constexpr const char* KEY = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";
constexpr const char* BOB_PW = "b0b-secret";
constexpr const char* ALICE_PW = "alice-pw";

std::string own(const std::string& mark, const std::string& text) { return "\r\n=== ME ===  [" + mark + "]\r\n" + text; }

// A server that takes the request and then answers one byte every drip_ms, never finishing.
struct dripping_server {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::vector<std::thread> drips;

    explicit dripping_server(int drip_ms) {
        listen_fd = sock_listen_loopback(&port, 8);
        acceptor = std::thread([this, drip_ms] {
            while (!stopping.load()) {
                const int fd = sock_accept(listen_fd, 20);
                if (fd < 0) continue;
                ++connections;
                drips.emplace_back([this, fd, drip_ms] {
                    static thread_local char request[1 << 16];
                    sock_receive(fd, request, sizeof request, 200);
                    while (!stopping.load() && sock_send_all(fd, "H", 1, 1'000)) {
                        for (int waited = 0; waited < drip_ms && !stopping.load(); waited += 5) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }
                    }
                    sock_close(fd);
                });
            }
        });
    }
    ~dripping_server() {
        stopping = true;
        acceptor.join();
        for (std::thread& t : drips) t.join();
        sock_close(listen_fd);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// The reply of the real server at host to a request, as it came (empty when it did not answer).
std::string forwarded(const std::string& host, const std::string& request) {
    const int port = std::stoi(host.substr(host.find(':') + 1));
    std::uint32_t address = 0;
    const int fd = sock_open_tcp();
    std::string reply;
    if (fd >= 0 && sock_resolve_ipv4("127.0.0.1", &address) && sock_connect(fd, address, port, 2'000) &&
        sock_send_all(fd, request.data(), request.size(), 2'000)) {
        char chunk[65536];
        for (long got; (got = sock_receive(fd, chunk, sizeof chunk, 5'000)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
    }
    sock_close(fd);
    return reply;
}

struct delivery_test : ::testing::Test {
    temp_work_folder work;
    std::unique_ptr<real_chat_server> server;
    std::thread engine;
    std::thread beat;

    void SetUp() override {
        server = std::make_unique<real_chat_server>(work.path);
        ASSERT_TRUE(server->add_user("bob", BOB_PW, "1002", 50));
        ASSERT_TRUE(server->add_user("alice", ALICE_PW, "1001", 50));
        ASSERT_TRUE(server->start());
        start_client();
    }

    void TearDown() override {
        stop_client();
        server->stop();
        recorded_dialog_uninstall();
        restore_product_pacing();
        ::unsetenv("ZUVICHAT_SERVER_HOST");
    }

    // The program as it starts in the working folder: start-up (which loads what waits to go
    // out), the user's settings, bob's partner alice, and the two workers.
    void start_client(const char* password = BOB_PW) {
        reset_net_state();
        ::setenv("ZUVICHAT_SERVER_HOST", server->host().c_str(), 1);
        ASSERT_EQ(run_startup([] { return 7; }), 7);
        recorded_dialog_install();
        use_test_pacing();
        g_network_pacing.retry_first_ms = 20;
        g_network_pacing.retry_longest_ms = 200;
        allow_network_workers();
        be("bob", password, "1002");
        set_chat_partner("Alice", KEY);
        copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
        start_workers();
    }

    // The program as it opens its window: start-up, then the window's opening (which fetches
    // the list and, when the user was online at the end of the last run, goes online again),
    // with the workers started here.
    void start_client_program() {
        reset_net_state();
        ::setenv("ZUVICHAT_SERVER_HOST", server->host().c_str(), 1);
        ASSERT_EQ(run_startup([] { return 7; }), 7);
        recorded_dialog_install();
        use_test_pacing();
        be("bob", BOB_PW, "1002");
        set_chat_partner("Alice", KEY);
        main_dialog_open(dialog_workers{nullptr, nullptr, nullptr, 0});
        start_workers();
    }

    void start_workers() {
        allow_network_workers();
        engine = std::thread(task_engine);
        beat = std::thread(heartbeat);
    }

    void stop_client() {
        stop_network_workers();
        if (engine.joinable()) engine.join();
        if (beat.joinable()) beat.join();
    }

    static void go_online() {
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        page_command(ID_I_AM_ONLINE);
    }

    static void type_and_send(const std::string& text) {
        recorded_user_types(ID_TYPING, text);
        send_command();
    }

    std::vector<std::string> alices_messages() const {
        return fetch_messages(server->host(), "alice", ALICE_PW, "1001", "bob", KEY);
    }

    std::string queue_file() const { return work.path + "/settings/" + OUTGOING_FILE_NAME; }
};

TEST_F(delivery_test, quick_sends_and_a_second_enter_arrive_exactly_once_in_order) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    type_and_send("one");
    type_and_send("two");
    type_and_send("");  // Enter again on the emptied box: refused, nothing changes
    EXPECT_EQ(recorded_calls_of("message").back().extra, "No Text Input");

    ASSERT_TRUE(eventually([] { return chat_log_text() == own("sent", "one") + own("sent", "two"); })) << chat_log_text();
    EXPECT_EQ(outgoing_count(), 0);
    EXPECT_EQ(alices_messages(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 48"; }));
    EXPECT_FALSE(file_exists(queue_file()));
}

TEST_F(delivery_test, each_message_turns_delivered_once_the_partners_fetch_of_it_is_confirmed_and_not_before) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    type_and_send("one");
    type_and_send("two");
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("sent", "one") + own("sent", "two"); })) << chat_log_text();
    // bob's program asks, and is told of nothing while alice has fetched nothing.
    const std::vector<std::string> asked = {"deliveredchattext bob Delivered"};
    ASSERT_TRUE(eventually([&] { return server_log_lines_with(*server, asked) >= 3; }));
    EXPECT_EQ(chat_log_text(), own("sent", "one") + own("sent", "two"));

    ASSERT_EQ(fetch_messages(server->host(), "alice", ALICE_PW, "1001", "bob", KEY, 1), std::vector<std::string>{"one"});
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("delivered", "one") + own("sent", "two"); }))
        << chat_log_text();
    ASSERT_EQ(alices_messages(), std::vector<std::string>{"two"});
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("delivered", "one") + own("delivered", "two"); }))
        << chat_log_text();
    EXPECT_EQ(recorded_text(ID_CONVERSATION), chat_log_text());

    // Nothing waits any more: the online checks go on, the delivered checks have stopped. (The
    // server logs an exchange when the client has closed it, after the client took the reply:
    // the count is taken once later exchanges have been logged.)
    const std::vector<std::string> online = {"isuseronline bob"};
    const int online_then = server_log_lines_with(*server, online);
    ASSERT_TRUE(eventually([&] { return server_log_lines_with(*server, online) >= online_then + 2; }));
    const int checks_then = server_log_lines_with(*server, asked);
    ASSERT_TRUE(eventually([&] { return server_log_lines_with(*server, online) >= online_then + 10; }));
    EXPECT_EQ(server_log_lines_with(*server, asked), checks_then);
}

TEST_F(delivery_test, a_message_waits_while_the_server_is_away_and_goes_once_it_is_back) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    const int port = server->port;
    server->stop();
    type_and_send("are you there?");
    ASSERT_TRUE(eventually([] {
        return chat_log_text() == own("not sent yet: cannot reach the server, retrying", "are you there?");
    })) << chat_log_text();

    // A refused Send while it waits changes neither the queue nor the conversation.
    const std::string before = chat_log_text();
    type_and_send("");
    EXPECT_EQ(outgoing_count(), 1);
    EXPECT_EQ(chat_log_text().find("are you there?"), before.find("are you there?"));

    ASSERT_TRUE(server->start(port));
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("sent", "are you there?"); })) << chat_log_text();
    EXPECT_EQ(alices_messages(), std::vector<std::string>{"are you there?"});
}

TEST_F(delivery_test, without_credit_a_message_is_marked_not_sent_and_the_next_goes_on) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    ASSERT_TRUE(server->set_balance("bob", 0));
    type_and_send("costly");
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("not sent: no credit left", "costly"); }))
        << chat_log_text();
    // The balance box is set by an update of its own, after the mark.
    EXPECT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 0"; })) << recorded_text(ID_BALANCE);
    EXPECT_EQ(outgoing_count(), 0);

    ASSERT_TRUE(server->set_balance("bob", 5));
    type_and_send("cheap");
    ASSERT_TRUE(eventually([] { return chat_log_text().find(own("sent", "cheap")) != std::string::npos; }));
    EXPECT_EQ(alices_messages(), std::vector<std::string>{"cheap"});
    EXPECT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 4"; })) << recorded_text(ID_BALANCE);
}

TEST_F(delivery_test, the_longest_text_arrives_whole_or_is_marked_refused_with_the_reason) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    std::string longest(TYPED_TEXT_CAPACITY, ' ');
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char>('!' + i % 90);
    type_and_send(longest);
    const std::string sent = own("sent", longest);
    const std::string refused = own("not sent: the server refused a message this long", longest);
    ASSERT_TRUE(eventually([&] { return chat_log_text() == sent || chat_log_text() == refused; }))
        << chat_log_text().substr(0, 80);
    // Whichever way this server takes it, the partner gets it whole or not at all.
    const auto arrived = alices_messages();
    if (chat_log_text() == sent) {
        EXPECT_EQ(arrived, std::vector<std::string>{longest});
    } else {
        EXPECT_TRUE(arrived.empty());
    }
}

// Messages waiting when the program crashed, with the user online: at the next start the
// window opens online again, registers, and the queue goes on by itself; with the setting off,
// nothing goes out before the user is online again.
TEST_F(delivery_test, messages_waiting_at_a_crash_go_out_in_order_at_the_next_start) {
    struct start_case {
        const char* setting;  // settings/online_at_start.txt, nullptr: none
        bool online_at_start;
    };
    const start_case cases[] = {{nullptr, true}, {"0\r\n", false}};
    for (const start_case& c : cases) {
        const char* what = c.setting == nullptr ? "without the setting" : "with the setting off";
        stop_client();
        start_client();
        go_online();
        ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE).rfind("Bal: ", 0) == 0; })) << what;
        const int port = server->port;
        server->stop();
        type_and_send("kept one");
        type_and_send("kept two");
        ASSERT_EQ(outgoing_count(), 2) << what;
        // On disk at once, owner-only, and without the clear text.
        const std::string kept = file_text(queue_file());
        EXPECT_EQ(kept.rfind(OUTGOING_FILE_FIRST_LINE, 0), 0u) << what;
        EXPECT_EQ(kept.find("kept one"), std::string::npos) << what;
#ifndef _WIN32  // an access list there, checked by the Windows platform test
        EXPECT_EQ(file_mode(queue_file()), 0600) << what;
#endif
        if (c.setting != nullptr) write_file(work.path + "/settings/" + ONLINE_AT_START_SETTING_FILE, c.setting);

        stop_client();  // the process is gone without a Quit
        ASSERT_TRUE(server->start(port));
        start_client_program();
        EXPECT_EQ(recorded_check(ID_I_AM_ONLINE), c.online_at_start ? 1 : 0) << what;
        if (c.online_at_start) {
            ASSERT_TRUE(eventually([] { return outgoing_count() == 0; })) << what;
        } else {
            // The online checks had lower-cased the partner's name before the messages were written.
            EXPECT_EQ(chat_log_text(), own("waiting", "(written to alice before ZuviChat last ended)") +
                                           own("waiting", "(written to alice before ZuviChat last ended)"))
                << what;
            // Nothing goes out before the user is online again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(outgoing_count(), 2) << what;
            go_online();
            ASSERT_TRUE(eventually([] { return outgoing_count() == 0; })) << what;
        }
        EXPECT_EQ(alices_messages(), (std::vector<std::string>{"kept one", "kept two"})) << what;
        EXPECT_FALSE(file_exists(queue_file())) << what;
        std::remove((work.path + "/settings/" + ONLINE_AT_START_SETTING_FILE).c_str());
    }
}

// The kept conversation keeps each message's state: after a restart, choosing alice shows each
// of bob's messages as it went, a refused one as refused with its reason and the one still
// queued as waiting.
TEST_F(delivery_test, after_a_restart_each_kept_message_shows_the_state_it_reached) {
    go_online();
    ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; }));
    type_and_send("delivered one");
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("sent", "delivered one"); })) << chat_log_text();
    ASSERT_EQ(alices_messages(), std::vector<std::string>{"delivered one"});
    ASSERT_TRUE(eventually([] { return chat_log_text() == own("delivered", "delivered one"); })) << chat_log_text();
    type_and_send("sent one");
    ASSERT_TRUE(eventually([] { return chat_log_text().find(own("sent", "sent one")) != std::string::npos; }));
    ASSERT_TRUE(server->set_balance("bob", 0));
    type_and_send("refused one");
    ASSERT_TRUE(eventually([] {
        return chat_log_text().find(own("not sent: no credit left", "refused one")) != std::string::npos;
    })) << chat_log_text();
    const int port = server->port;
    server->stop();
    type_and_send("waiting one");
    ASSERT_TRUE(eventually([] { return chat_log_text().find("retrying]\r\nwaiting one") != std::string::npos; }));

    stop_client();  // ended or crashed: nothing in memory survives
    start_client();
    set_chat_partner(CHAT_USER_NAME_NOT_SET, CHAT_USER_KEY_NOT_SET);  // as at every start
    recorded_user_types(ID_ADDR_NAME, "alice");
    recorded_user_types(ID_ADDR_KEY, KEY);
    address_book_command(ID_CHAT_WITH_USER);
    const std::string kept = own("delivered", "delivered one") + own("sent", "sent one") +
                             own("not sent: no credit left", "refused one") + own("waiting", "waiting one");
    EXPECT_EQ(chat_log_text(), kept);
    ASSERT_TRUE(server->start(port));
    ASSERT_TRUE(server->set_balance("bob", 5));
    go_online();
    // The waiting one goes on from there, and its heading follows.
    ASSERT_TRUE(eventually([] { return chat_log_text().find(own("sent", "waiting one")) != std::string::npos; }))
        << chat_log_text();
    EXPECT_EQ(alices_messages(), (std::vector<std::string>{"sent one", "waiting one"}));
}

TEST_F(delivery_test, a_refused_register_leaves_the_user_offline_in_the_box_and_the_flag) {
    stop_client();
    start_client("not the password");
    go_online();
    ASSERT_TRUE(eventually([] { return g_app.g_i_am_online.load() == 0; }));
    EXPECT_EQ(recorded_check(ID_I_AM_ONLINE), 0);
    EXPECT_EQ(recorded_calls_of("message").front().extra, "Failure To Register");
    type_and_send("hello?");
    EXPECT_EQ(recorded_calls_of("message").back().extra, "You Are Not On Line");
    EXPECT_EQ(outgoing_count(), 0);
}

// A relay in front of the real server drips its answer to one action a byte at a time (a
// whole answer would take minutes) and passes every other request on: the dripping exchange is
// cut once a window brings too few bytes, well before its deadline. A dripping retrieve or online
// check keeps no message from going out; a dripping send costs that message one window, and it
// goes once the relay stops dripping.
TEST_F(delivery_test, a_dripping_answer_is_cut_by_its_slowness_and_holds_no_message_back) {
    struct drip_case {
        const char* dripped;
        const char* mark_while_dripping;  // the message's mark once the dripping exchange was cut
    };
    const drip_case cases[] = {
        {"retrievingchattext", "sent"},
        // Asked for again all the time, and served before a send in the engine's order.
        {"isuseronline", "sent"},
        {"sendingchattext", "not sent yet: the server answered too slowly, retrying"},
    };
    for (const drip_case& c : cases) {
        stop_client();
        start_client();
        g_network_pacing.exchange_deadline_ms = 600'000;  // only the slowness can end an exchange
        g_network_pacing.poll_deadline_ms = 600'000;
        g_network_pacing.receive_idle_timeout_ms = 5'000;
        // A window long enough for a whole forwarded answer on a loaded machine (a short answer
        // that took longer would be cut too, and its send tried again), short enough that the
        // drip, 50 bytes a second, is cut within it.
        g_network_pacing.slow_reply_window_ms = 5'000;
        g_network_pacing.slow_reply_least_bytes = 1'024;
        chat_server_double relay;
        std::atomic<bool> dripping{true};
        std::atomic<int> dripped{0};
        const std::string real = server->host();
        relay.script([&](const std::string& request) {
            // The client's retrieve is a wait where the server offers one, as the real one does.
            const std::string action = form_field(request, "a");
            const bool retrieve = action == "retrievingchattext" || action == "waitchattext";
            if (dripping.load() && (action == c.dripped || (retrieve && std::string(c.dripped) == "retrievingchattext"))) {
                ++dripped;
                double_reply slow{markup_reply("YES", std::string(4'000, '6')), false};
                slow.drip_ms = 20;
                return slow;
            }
            return double_reply{forwarded(real, request), false};
        });
        stop_client();
        copy_bounded(g_net.g_chat_server, relay.host().c_str(), CHAT_SERVER_CAPACITY);
        start_workers();
        go_online();
        ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE).rfind("Bal: ", 0) == 0; })) << c.dripped;
        g_app.g_partner_armed = 1;
        if (std::string(c.dripped) != "sendingchattext") {
            ASSERT_TRUE(eventually([&] { return dripped.load() >= 1; })) << c.dripped;
        }
        type_and_send("through the drip");
        const std::string cut = "Step 7 rec=failed: less than 1024 bytes came in 5 s";
        ASSERT_TRUE(eventually([&] {
            for (const std::string& line : status_lines()) {
                if (line.find(cut) == 0) return true;
            }
            return false;
        })) << c.dripped;
        ASSERT_TRUE(eventually([&] { return chat_log_text() == own(c.mark_while_dripping, "through the drip"); }))
            << c.dripped << ": " << chat_log_text();
        dripping = false;
        ASSERT_TRUE(eventually([&] { return chat_log_text() == own("sent", "through the drip"); }))
            << c.dripped << ": " << chat_log_text();
        EXPECT_EQ(alices_messages(), std::vector<std::string>{"through the drip"}) << c.dripped;
        stop_client();
        relay.stop();
        restore_product_pacing();
    }
}

// Quit and the close box while an exchange hangs on a server that drips its answer: it is cut,
// the sign-off is tried with its own short deadline, and the dialog ends within the limit with
// the command's result; the waiting message is kept (the question's default).
TEST_F(delivery_test, quit_and_close_end_within_their_limit_against_a_dripping_server) {
    struct ending_case {
        const char* name;
        bool close_box;
        int result;
    };
    const ending_case cases[] = {{"quit", false, 1}, {"close box", true, 0}};
    for (const ending_case& c : cases) {
        stop_client();
        start_client();
        go_online();
        ASSERT_TRUE(eventually([] { return recorded_text(ID_BALANCE) == "Bal: 50"; })) << c.name;
        g_network_pacing.receive_idle_timeout_ms = 5'000;  // the drip keeps inside it
        g_network_pacing.exchange_deadline_ms = 600'000;   // only the sign-off can end the send
        g_network_pacing.sign_off_exchange_ms = 500;
        g_network_pacing.sign_off_limit_ms = 2'000;
        dripping_server drip(100);
        // The chat server changes under the engine's feet only while it is stopped.
        stop_client();
        copy_bounded(g_net.g_chat_server, drip.host().c_str(), CHAT_SERVER_CAPACITY);
        start_workers();
        type_and_send("stuck");
        // Whichever exchange holds the engine now (the send, or an online check the heartbeat
        // asked for) would hold it for good.
        ASSERT_TRUE(eventually([&] { return drip.connections.load() >= 1; })) << c.name;

        if (c.close_box) {
            main_dialog_close();
            EXPECT_EQ(recorded_end_result(), 0) << c.name;
            finish_sign_off();  // as the program's main does after the window is gone
        }
        if (!c.close_box) page_command(ID_QUIT);
        ASSERT_TRUE(eventually([] { return recorded_end_result() != -1; }, 20'000)) << c.name;
        EXPECT_EQ(recorded_end_result(), c.result) << c.name;
        EXPECT_EQ(recorded_calls_of("message").back().extra, "Messages Not Sent Yet") << c.name;
        // The sign-off went to the server too (a second connection), and its deadline is named.
        EXPECT_TRUE(eventually([&] { return drip.connections.load() >= 2; })) << c.name;
        stop_client();
        EXPECT_NE(std::string(g_net.g_step_line).find("within its deadline of 500 ms. UnRegistering"), std::string::npos)
            << c.name << ": " << g_net.g_step_line;
        EXPECT_EQ(outgoing_count(), 1) << c.name;
        EXPECT_TRUE(file_exists(queue_file())) << c.name;
        outgoing_discard_all();
        recorded_dialog_uninstall();
        restore_product_pacing();
    }
}

}  // namespace
