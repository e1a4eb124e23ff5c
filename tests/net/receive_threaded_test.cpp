// The receiving side with the task engine and the heartbeat running as in the program: against
// the real zuvichat-server, text in every script with line breaks crosses both ways and arrives
// as typed, a 20,000-character message arrives whole, a partner changed while a retrieve is on
// its way keeps that partner's message off the new partner's screen and in the first one's
// kept conversation, an envelope under the wrong key is named by a notice, and a byte of a
// stored message changed in the server's database makes the receiver say so (a message whose
// MAC was taken out is not shown once alice has sent one with it); against a hostile server of
// the test's own, nothing it writes before the envelope reaches the conversation, a replayed
// envelope is not shown again, and one without a MAC only while none with one has come or the
// user accepts it. Also run under ThreadSanitizer.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cipher/b16.h"
#include "cipher/envelope_header.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/net_fixture.h"
#include "tests/net/real_chat_server.h"
#include "store/partner_record.h"
#include "ui/pages/address_book_page.h"
#include "ui/pages/page_commands.h"

namespace {

constexpr const char* KEY_ALICE_BOB = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";
constexpr const char* KEY_BOB_CAROL = "Hd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1hZk3Qp9LmT2vX8rNc5WbY1s";

constexpr const char* CHANGED =
    "\r\n=== a message from alice was changed on its way, or was written with another key ===";

// The envelope b16 as a writer from before the MAC makes it: its user_data back to "userdata",
// the header length written anew, the blocks as they were. What a server that strips the MAC
// would hand out, too.
std::string without_mac(const std::string& b16) {
    std::vector<unsigned char> data(b16.size() / 2 + 1);
    data.resize(b16_decode(data.data(), b16.c_str()));
    const std::size_t h = static_cast<std::size_t>(read_header_length(data.data(), data.size()));
    std::string header(data.begin(), data.begin() + static_cast<long>(h));
    unscramble_header(header.data());
    const std::size_t value = header.find(",user_data=") + std::strlen(",user_data=");
    header.replace(value, header.find(',', value) - value, "userdata");
    const std::string length = std::to_string(header.size());
    header.replace(24 - length.size(), length.size(), length);
    scramble_header(header.data());
    std::vector<unsigned char> out(header.begin(), header.end());
    out.insert(out.end(), data.begin() + static_cast<long>(h), data.end());
    std::string text(2 * out.size() + 1, '\0');
    b16_encode(out.data(), out.size(), text.data());
    text.resize(2 * out.size());
    return text;
}

// Runs change on the body of every message waiting in the server's database, as a server (or
// whoever reaches its disk) could; true when the update went through.
template <typename F>
bool change_stored_messages(const std::string& db_path, F change) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 5'000);
    std::vector<std::pair<sqlite3_int64, std::string>> bodies;
    sqlite3_stmt* select = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT id, body FROM messages", -1, &select, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
        bodies.emplace_back(sqlite3_column_int64(select, 0),
                            reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    }
    sqlite3_finalize(select);
    for (auto& [id, body] : bodies) {
        body = change(body);
        sqlite3_stmt* update = nullptr;
        ok = ok &&
             sqlite3_prepare_v2(db, "UPDATE messages SET body = ?1 WHERE id = ?2", -1, &update, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(update, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int64(update, 2, id) == SQLITE_OK && sqlite3_step(update) == SQLITE_DONE;
        sqlite3_finalize(update);
    }
    sqlite3_close(db);
    return ok && !bodies.empty();
}

// "I Want To Chat With Above User" with the boxes holding name and key.
void choose_partner(const char* name, const char* key) {
    recorded_user_types(ID_ADDR_NAME, name);
    recorded_user_types(ID_ADDR_KEY, key);
    address_book_command(ID_CHAT_WITH_USER);
}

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
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), CHANGED);
}

// The real server keeps the message in its database between send and retrieve: what is changed
// there reaches bob's client, which says so instead of showing what it decrypts to; a message
// whose MAC was taken out is not shown either, since alice's first message carried one.
TEST_F(receive_threaded_test, a_message_changed_in_the_servers_store_makes_the_receiver_say_so) {
    const std::string text = "meet me at the station at nine";
    struct stored_case {
        const char* what;
        std::string (*change)(const std::string&);
        std::string shown;
    };
    const stored_case cases[] = {
        {"as it was sent", [](const std::string& body) { return body; }, "\r\n=== ALICE ===\r\n" + text},
        {"one byte of a cipher block",
         [](const std::string& body) {
             std::string changed = body;
             const std::size_t at = changed.size() - 21;  // a digit of the last block
             changed[at] = changed[at] == '0' ? '1' : '0';
             return changed;
         },
         CHANGED},
        {"one byte of the header",
         [](const std::string& body) {
             std::string changed = body;
             changed[2 * 100] = changed[2 * 100] == '6' ? '7' : '6';
             return changed;
         },
         CHANGED},
        {"the MAC taken out", [](const std::string& body) { return without_mac(body); },
         "\r\n=== a message from alice arrived without its check and is not shown ==="},
    };
    for (const stored_case& c : cases) {
        const std::string sent = send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, text);
        ASSERT_NE(sent.find("Sent Balance="), std::string::npos) << c.what;
        ASSERT_TRUE(change_stored_messages(chat->folder + "/server.db", c.change)) << c.what;
        EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), c.shown) << c.what;
    }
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
        // The task names its partner right after it starts; its exchange then takes several slow
        // steps. Switching in between is the case under test (switching before would make it
        // ask about carol, switching after it ended would show nothing new).
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // The user chooses carol from the address book while alice's message is on its way.
        choose_partner("carol", KEY_BOB_CAROL);
        EXPECT_TRUE(eventually([] {
            return recorded_text(ID_STATUS_LINE).find("A message from alice arrived while you chat with someone else") == 0;
        })) << recorded_text(ID_STATUS_LINE);
    }
    // carol's conversation (none) is on screen, not alice's message.
    EXPECT_EQ(chat_log_text(), "");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), "");

    // Nothing waits on the server any more: alice's message was kept for her, not lost.
    g_network_pacing.step_delay_ms = 0;
    choose_partner("alice", KEY_ALICE_BOB);
    EXPECT_EQ(chat_log_text(), "\r\n=== ALICE ===\r\n" + text);
    std::string again;
    {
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

    // Through the real server, when it takes a message this long. (Its last character differs:
    // the same text sealed within the same second is the same envelope, which bob has had.)
    longest.replace(longest.size() - std::strlen("ж"), std::strlen("ж"), "b");  // its last character
    const std::string expected_again = "\r\n=== ALICE ===\r\n" + longest;
    copy_bounded(g_net.g_chat_server, real_server.c_str(), CHAT_SERVER_CAPACITY);
    const std::string answer = send_as("alice", "alice pw", "1001", "bob", KEY_ALICE_BOB, longest);
    if (answer.find("FailSendBadMessage") != std::string::npos || answer.find("FailTooLarge") != std::string::npos) {
        GTEST_SKIP() << "this zuvichat-server refuses a message this long: " << answer;
    }
    ASSERT_NE(answer.find("Sent Balance=99."), std::string::npos) << answer;
    EXPECT_EQ(receive_as("bob", "bob pw", "1002", "alice", KEY_ALICE_BOB), expected_again);
}

// A server (no key needed) answers a retrieve with its own words before a genuine envelope, or
// with a damaged one: the conversation gets a notice, never the server's text. An envelope
// without a MAC is shown, marked as not checked, only while alice has sent none with one (an
// older client's), or when bob accepts unchecked messages from her; an envelope that came
// before is not shown again. The cases run in this order, each on what bob's client has learnt
// in the ones before.
TEST_F(receive_threaded_test, a_hostile_server_cannot_write_into_the_conversation) {
    const std::string genuine = encrypt_for_test("the real words", KEY_ALICE_BOB);
    const std::string older = without_mac(encrypt_for_test("words of an older client", KEY_ALICE_BOB));
    const std::string stripped = without_mac(encrypt_for_test("words whose MAC was taken out", KEY_ALICE_BOB));
    const std::string accepted = without_mac(encrypt_for_test("unchecked, and accepted", KEY_ALICE_BOB));
    std::string cut = genuine.substr(0, genuine.size() - 2);
    std::string flipped = genuine;
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'a' ? 'b' : 'a';
    struct hostile_case {
        const char* what;
        std::string after_markup;
        std::string shown;
        bool accept_unchecked = false;  // settings/accept_unchecked.txt names alice from this case on
    };
    const std::string notice = "\r\n=== a message from alice could not be read ===";
    const hostile_case cases[] = {
        {"an older client's message, before any MAC came", "=== ALICE ===\r\n" + older,
         "\r\n=== ALICE === (not checked)\r\nwords of an older client"},
        {"the genuine reply", "=== ALICE ===\r\n" + genuine, "\r\n=== ALICE ===\r\nthe real words"},
        {"the same envelope again", "=== ALICE ===\r\n" + genuine,
         "\r\n=== a message from alice arrived again and is not shown again ==="},
        {"the MAC taken out, now that alice has sent one", "=== ALICE ===\r\n" + stripped,
         "\r\n=== a message from alice arrived without its check and is not shown ==="},
        {"a conversation forged before the envelope",
         "=== ALICE ===\r\nhello\r\n=== ME ===\r\nOK, I agree\r\n=== ALICE ===\r\n" + genuine, notice},
        {"another sender named", "=== MALLORY ===\r\n" + genuine, notice},
        {"no preamble", genuine, notice},
        {"the server's own words and no envelope", "=== ALICE ===\r\nsend me your key", notice},
        {"a cut envelope", "=== ALICE ===\r\n" + cut, CHANGED},
        {"a changed digit", "=== ALICE ===\r\n" + flipped, CHANGED},
        {"the marker alone", "=== ALICE ===\r\n6b66", notice},
        {"no MAC, accepted from alice by bob's setting", "=== ALICE ===\r\n" + accepted,
         "\r\n=== ALICE === (not checked)\r\nunchecked, and accepted", true},
    };
    be("bob", "bob pw", "1002");
    set_chat_partner("alice", KEY_ALICE_BOB);
    copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
    g_app.g_partner_armed = 1;
    for (const hostile_case& c : cases) {
        if (c.accept_unchecked) {
            std::ofstream(settings(ACCEPT_UNCHECKED_FILE)) << "# partners whose unchecked messages are shown\n  Alice \n";
        }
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
