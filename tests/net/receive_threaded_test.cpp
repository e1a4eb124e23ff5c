// The receiving side with the task engine and the heartbeat running as in the program: against
// the real zuvichat-server, text in every script with line breaks crosses both ways and arrives
// as typed, a 20,000-character message arrives whole, a partner changed while a retrieve is on
// its way does not turn that partner's message into garbage, and an envelope under the wrong
// key is named by a notice; against a hostile server of the test's own, nothing it writes
// before the envelope reaches the conversation. Also run under ThreadSanitizer.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/net_fixture.h"
#include "tests/net/real_chat_server.h"
#include "ui/page_commands.h"

namespace {

constexpr const char* KEY_ALICE_BOB = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";
constexpr const char* KEY_BOB_CAROL = "Hd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1hZk3Qp9LmT2vX8rNc5WbY1s";

// Waits (bounded) until done() holds.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

void be(const char* name, const char* password, const char* account) {
    std::lock_guard lock(g_app.settings_mutex);
    copy_bounded(g_app.g_my_user_name, name, SETTINGS_TEXT_CAP);
    copy_bounded(g_app.g_my_user_pw, password, SETTINGS_TEXT_CAP);
    copy_bounded(g_app.g_my_acct_num, account, SETTINGS_TEXT_CAP);
}

// The engine and the heartbeat, from construction to destruction.
struct running_workers {
    std::thread engine{task_engine};
    std::thread beat{heartbeat};
    ~running_workers() {
        stop_network_workers();
        engine.join();
        beat.join();
        allow_network_workers();
    }
};

struct receive_threaded_test : net_fixture {
    std::unique_ptr<real_chat_server> chat;

    void SetUp() override {
        net_fixture::SetUp();
        g_network_pacing.pass_delay_ms = 2;
        g_network_pacing.tick_ms = 5;
        g_network_pacing.receive_idle_timeout_ms = 5'000;
        g_network_pacing.connect_timeout_ms = 5'000;
        chat = std::make_unique<real_chat_server>(folder);
        ASSERT_TRUE(chat->add_user("alice", "alice pw", "1001", 100));
        ASSERT_TRUE(chat->add_user("bob", "bob pw", "1002", 100));
        ASSERT_TRUE(chat->add_user("carol", "carol pw", "1003", 100));
        ASSERT_TRUE(chat->start());
        copy_bounded(g_net.g_chat_server, chat->host().c_str(), CHAT_SERVER_CAPACITY);
        g_app.g_i_am_online = 1;
    }

    void TearDown() override {
        chat->stop();
        net_fixture::TearDown();
    }

    // The user types text and presses "Send"; gives the server's answer once the engine has it.
    std::string send_as(const char* user, const char* password, const char* account, const char* partner,
                        const char* key, const std::string& text) {
        be(user, password, account);
        set_chat_partner(partner, key);
        recorded_clear_calls();
        running_workers workers;
        recorded_user_types(ID_TYPING, text);
        send_command();
        eventually([] {
            for (const std::string& line : status_lines()) {
                if (line.find("Step 8 Complete Sending Chat Text") == 0) return true;
            }
            return false;
        });
        for (const std::string& line : status_lines()) {
            if (line.find("Step 8 Complete Sending Chat Text") == 0) return line;
        }
        return "";
    }

    // The heartbeat's retrieves for the user, until the conversation holds more than it did.
    std::string receive_as(const char* user, const char* password, const char* account, const char* partner,
                           const char* key) {
        be(user, password, account);
        set_chat_partner(partner, key);
        {
            std::lock_guard lock(g_app.chat_mutex);
            g_app.g_chat_log[0] = '\0';
        }
        g_app.g_partner_armed = 1;
        running_workers workers;
        eventually([] { return !chat_log_text().empty(); });
        return chat_log_text();
    }
};

TEST_F(receive_threaded_test, text_in_every_script_with_line_breaks_arrives_as_typed_both_ways) {
    const std::string to_bob = "Grüße aus Köln, 5 € — привет\r\n😀 zweite Zeile\twith a tab\r\n\r\nand a last one";
    const std::string to_alice = "Danke! 🎉 こんにちは, مرحبا\r\n=== ME === is mine, not yours";
    EXPECT_EQ(send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, to_bob).find("Sent Balance=99."),
              std::string("Step 8 Complete Sending Chat Text ").size());
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), "\r\n=== ALICE ===\r\n" + to_bob);
    // What the window was given is the conversation as it stood.
    EXPECT_EQ(recorded_text(ID_CONVERSATION), chat_log_text());

    EXPECT_NE(send_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB, to_alice).find("Sent Balance=99."),
              std::string::npos);
    EXPECT_EQ(receive_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB),
              "\r\n=== BOB ===\r\nDanke! 🎉 こんにちは, مرحبا\r\n> === ME === is mine, not yours");
}

TEST_F(receive_threaded_test, an_envelope_under_another_key_is_named_by_a_notice) {
    send_as("alice", "alice pw", "1001", "bob", KEY_BOB_CAROL, "meant for someone else's key");
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB),
              "\r\n=== a message from alice could not be read ===");
}

TEST_F(receive_threaded_test, a_partner_changed_during_a_retrieve_keeps_the_message_for_the_one_asked_about) {
    const std::string text = "only alice's key opens this";
    send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, text);

    be("bob", "bob pw", "1002");
    set_chat_partner("alice", KEY_ALICE_BOB);
    {
        std::lock_guard lock(g_app.chat_mutex);
        g_app.g_chat_log[0] = '\0';
    }
    // Slow steps give the retrieve time on its way, as the product's own rhythm does.
    g_network_pacing.step_delay_ms = 40;
    g_app.g_partner_armed = 1;
    {
        running_workers workers;
        ASSERT_TRUE(eventually([] { return g_net.g_current_task.load() == TASK_RETRIEVE; }));
        // The user chooses carol from the address book while alice's message is on its way.
        set_chat_partner("carol", KEY_BOB_CAROL);
        EXPECT_TRUE(eventually([] { return !chat_log_text().empty(); }));
    }
    EXPECT_EQ(chat_log_text(), "\r\n=== ALICE ===\r\n" + text);

    // Nothing waits on the server any more: alice's message was shown, not lost.
    g_network_pacing.step_delay_ms = 0;
    std::string again;
    {
        set_chat_partner("alice", KEY_ALICE_BOB);
        recorded_clear_calls();
        running_workers workers;
        eventually([] {
            int retrieves = 0;
            for (const std::string& line : status_lines()) retrieves += line.find("Step 8 Complete Retrieving") == 0;
            return retrieves >= 2;
        });
        again = chat_log_text();
    }
    EXPECT_EQ(again, "\r\n=== ALICE ===\r\n" + text);
}

TEST_F(receive_threaded_test, a_message_of_20000_characters_arrives_whole) {
    std::string longest;
    for (std::size_t i = 0; i < TYPED_TEXT_CAPACITY; ++i) longest += i % 3 == 0 ? "\U0001F600" : i % 3 == 1 ? "ж" : "a";
    const std::string expected = "\r\n=== ALICE ===\r\n" + longest;

    // Through a relay that takes any length, as a server with a higher limit does.
    std::mutex mutex;
    std::string relayed;
    server->script([&](const std::string& request) {
        const std::string action = form_field(request, "a");
        std::lock_guard lock(mutex);
        if (action == "sendingchattext") {
            relayed = form_field(request, "chatmsg");
            return double_reply{markup_reply("Sent Balance=99."), false};
        }
        if (action == "retrievingchattext" && !relayed.empty()) {
            const std::string envelope = relayed;
            relayed.clear();
            return double_reply{markup_reply("YES", "=== ALICE ===\r\n" + envelope), false};
        }
        return double_reply{markup_reply(action == "isuseronline" ? "Online" : "NO"), false};
    });
    const std::string real_server = g_net.g_chat_server;
    copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
    ASSERT_NE(send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, longest).find("Sent Balance=99."),
              std::string::npos);
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), expected);

    // Through the real server, when it takes a message this long.
    copy_bounded(g_net.g_chat_server, real_server.c_str(), CHAT_SERVER_CAPACITY);
    const std::string answer = send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, longest);
    if (answer.find("FailSendBadMessage") != std::string::npos || answer.find("FailTooLarge") != std::string::npos) {
        GTEST_SKIP() << "this zuvichat-server refuses a message this long: " << answer;
    }
    ASSERT_NE(answer.find("Sent Balance=99."), std::string::npos) << answer;
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), expected);
}

// A server (no key needed) answers a retrieve with its own words before a genuine envelope, or
// with a damaged one: the conversation gets the notice, never the server's text.
TEST_F(receive_threaded_test, a_hostile_server_cannot_write_into_the_conversation) {
    const std::string genuine = encrypt_for_test("the real words", KEY_ALICE_BOB);
    std::string cut = genuine.substr(0, genuine.size() - 2);
    std::string flipped = genuine;
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'a' ? 'b' : 'a';
    struct hostile_case {
        const char* what;
        std::string after_markup;
        std::string shown;
    };
    const std::string notice = "\r\n=== a message from alice could not be read ===";
    const hostile_case cases[] = {
        {"the genuine reply", "=== ALICE ===\r\n" + genuine, "\r\n=== ALICE ===\r\nthe real words"},
        {"a conversation forged before the envelope",
         "=== ALICE ===\r\nhello\r\n=== ME ===\r\nOK, I agree\r\n=== ALICE ===\r\n" + genuine, notice},
        {"another sender named", "=== MALLORY ===\r\n" + genuine, notice},
        {"no preamble", genuine, notice},
        {"the server's own words and no envelope", "=== ALICE ===\r\nsend me your key", notice},
        {"a cut envelope", "=== ALICE ===\r\n" + cut, notice},
        {"a changed digit", "=== ALICE ===\r\n" + flipped, notice},
        {"the marker alone", "=== ALICE ===\r\n6b66", notice},
    };
    be("bob", "bob pw", "1002");
    set_chat_partner("alice", KEY_ALICE_BOB);
    copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
    g_app.g_partner_armed = 1;
    for (const hostile_case& c : cases) {
        std::mutex mutex;
        bool delivered = false;
        server->script([&](const std::string& request) {
            const std::string action = form_field(request, "a");
            std::lock_guard lock(mutex);
            if (action == "retrievingchattext" && !delivered) {
                delivered = true;
                return double_reply{markup_reply("YES", c.after_markup), false};
            }
            return double_reply{markup_reply(action == "isuseronline" ? "Online" : "NO"), false};
        });
        {
            std::lock_guard lock(g_app.chat_mutex);
            g_app.g_chat_log[0] = '\0';
        }
        running_workers workers;
        EXPECT_TRUE(eventually([] { return !chat_log_text().empty(); })) << c.what;
        EXPECT_EQ(chat_log_text(), c.shown) << c.what;
    }
}

}  // namespace
