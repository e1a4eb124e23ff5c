// The kept conversations: across a restart through the real start-up, Send and the retrieve
// task against the double; the newest part that fits; a cut last record and a damaged one; a
// changed key; the setting; "<- Clear Text" with and without deleting; names and file modes.
#include "net/conversation_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "net/task_engine.h"
#include "state/dialog_ops.h"
#include "store/address_book.h"
#include "store/history_file.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/net_fixture.h"
#include "ui/pages/address_book_page.h"
#include "ui/pages/page_commands.h"

namespace {

constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* OTHER_KEY = "K3yTheyAgreedOnLater";
const std::string FROM_ALICE = "=== ALICE ===\r\n";
const std::string ME = "\r\n=== ME ===\r\n";               // kept by a client from before the states
const std::string SENT = "\r\n=== ME ===  [sent]\r\n";       // kept with its state
const std::string ALICE = "\r\n=== ALICE ===\r\n";

std::string b16_of(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

struct conversation_history_test : net_fixture {
    std::string history_file() const { return folder + "/keys/history/alice.txt"; }

    // Engine passes until the task in slot is done (other tasks asked for may go first).
    static void serve(std::atomic<int>& slot, int value) {
        slot = value;
        for (int pass = 0; pass < 10 && slot.load() != 0; ++pass) ASSERT_TRUE(task_engine_pass());
        ASSERT_EQ(slot.load(), 0);
    }
    // The user, online, types text and presses Send; the server takes it.
    void send_and_deliver(const std::string& text) {
        server->answer("sendingchattext", markup_reply("Sent Balance=41.00"));
        g_app.g_i_am_online = 1;
        recorded_user_types(ID_TYPING, text);
        send_command();
        serve(g_app.g_task_send, g_app.g_task_send.load());
    }
    void receive(const std::string& text, const char* key = KEY) {
        server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + encrypt_for_test(text, key)));
        serve(g_app.g_task_retrieve, 5);
    }
    // "I Want To Chat With Above User" with the boxes holding name and key.
    static void choose(const char* name, const char* key) {
        recorded_user_types(ID_ADDR_NAME, name);
        recorded_user_types(ID_ADDR_KEY, key);
        address_book_command(ID_CHAT_WITH_USER);
    }
    // A record as it is kept; the user's own as a client from before the states kept it, without
    // its state.
    void keep(const char* text, char kind = HISTORY_PARTNER, const char* key = KEY) {
        if (kind == HISTORY_PARTNER) {
            history_record("alice", key, kind, encrypt_for_test(text, key).c_str());
            return;
        }
        char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
        history_key_fingerprint(key, std::strlen(key), fingerprint);
        ASSERT_EQ(history_append_record(history_file().c_str(), fingerprint, kind, encrypt_for_test(text, key).c_str()), 1);
    }
    // The program ends and starts again in the same folder: nothing in memory survives.
    void restart() {
        recorded_dialog_uninstall();
        reset_app_state();
        reset_net_state();
        ASSERT_EQ(run_startup([] { return 7; }), 7);
        reset_net_state();
        recorded_dialog_install();
        {
            std::lock_guard lock(g_app.settings_mutex);
            copy_bounded(g_app.g_my_user_name, "Bob", SETTINGS_TEXT_CAP);
            copy_bounded(g_app.g_my_user_pw, "s3cret&%pw", SETTINGS_TEXT_CAP);
            copy_bounded(g_app.g_my_acct_num, "12", SETTINGS_TEXT_CAP);
        }
        copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
    }
};

TEST_F(conversation_history_test, the_conversation_comes_back_after_a_restart_and_the_file_holds_no_clear_text) {
    choose("Alice", KEY);
    send_and_deliver("hello alice");
    receive("hi bob \xF0\x9F\x99\x82");
    send_and_deliver("=== ALICE ===\r\nnot a heading");
    const std::string kept = file_text(history_file());
    for (const std::string clear : {"hello alice", "hi bob", "not a heading"}) {
        EXPECT_EQ(kept.find(clear), std::string::npos) << clear;
        EXPECT_EQ(kept.find(b16_of(clear)), std::string::npos) << clear;
    }

    restart();
    EXPECT_EQ(chat_log_text(), "");
    choose("Alice", KEY);
    const std::string earlier =
        SENT + "hello alice" + ALICE + "hi bob \xF0\x9F\x99\x82" + SENT + "> === ALICE ===\r\nnot a heading";
    EXPECT_EQ(chat_log_text(), earlier);
    EXPECT_EQ(recorded_text(ID_CONVERSATION), earlier);

    // The conversation goes on after it, with its marks, and is kept in the same file.
    send_and_deliver("and again");
    EXPECT_EQ(chat_log_text(), earlier + "\r\n=== ME ===  [sent]\r\nand again");
    // Choosing her again mid-conversation keeps the conversation and its marks as they are.
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), earlier + "\r\n=== ME ===  [sent]\r\nand again");
    restart();
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), earlier + SENT + "and again");

    // Another partner with no kept conversation: none of alice's lines stay on screen; alice's
    // come back when she is chosen again.
    choose("carol", KEY);
    EXPECT_EQ(chat_log_text(), "");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), "");
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), earlier + SENT + "and again");
}

TEST_F(conversation_history_test, only_the_newest_part_that_fits_comes_back_in_whole_messages) {
    const std::string filler(9'000, 'x');
    for (int i = 0; i < 30; ++i) keep((std::to_string(100 + i) + filler).c_str(), i % 2 == 0 ? HISTORY_OWN : HISTORY_PARTNER);
    choose("alice", KEY);
    const std::string log = chat_log_text();
    EXPECT_LE(log.size(), CHAT_LOG_CAPACITY);
    EXPECT_GT(log.size(), CHAT_LOG_CAPACITY - 20'000);
    // Ends with the newest, starts with a whole message's heading, and none is missing between.
    EXPECT_EQ(log.substr(log.size() - filler.size() - 3 - ALICE.size()), ALICE + "129" + filler);
    ASSERT_EQ(log.compare(0, 4, "\r\n=="), 0);
    const int first = std::stoi(log.substr(log.find("===\r\n") + 5, 3));
    for (int i = first; i < 130; ++i) EXPECT_NE(log.find(std::to_string(i) + "x"), std::string::npos) << i;
    EXPECT_EQ(log.find(std::to_string(first - 1) + "x"), std::string::npos);
}

TEST_F(conversation_history_test, a_cut_last_record_is_dropped_and_a_damaged_one_named_never_the_rest) {
    keep("one", HISTORY_OWN);
    keep("two");
    keep("three");
    const auto whole = std::filesystem::file_size(history_file());
    // The crash came in the middle of the last append.
    std::filesystem::resize_file(history_file(), whole - 20);
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), ME + "one" + ALICE + "two");

    // The next record stands on its own line after the cut one.
    keep("four");
    ASSERT_EQ(show_kept_conversation("alice", KEY), 1);
    EXPECT_EQ(chat_log_text(), ME + "one" + ALICE + "two" + ALICE + "four");

    // A changed byte inside a record: that record alone is left out, and said to be.
    std::string text = file_text(history_file());
    const std::size_t second = text.find("\np ") + 40;
    text[second] = text[second] == 'a' ? 'b' : 'a';
    write_file(history_file(), text);
    ASSERT_EQ(show_kept_conversation("alice", KEY), 1);
    EXPECT_EQ(chat_log_text(), "\r\n=== 1 damaged line of the earlier conversation with alice could not be shown ===" +
                                   ME + "one" + ALICE + "four");

    // A file whose first line is not a history file's is named, not shown, and kept aside.
    write_file(history_file(), "garbage\n" + text);
    ASSERT_EQ(show_kept_conversation("alice", KEY), 1);
    EXPECT_EQ(chat_log_text(), "\r\n=== the earlier conversation with alice could not be read ===");
    keep("five");
    EXPECT_EQ(file_text(folder + "/keys/history/alice.unreadable.txt"), "garbage\n" + text);
    ASSERT_EQ(show_kept_conversation("alice", KEY), 1);
    EXPECT_EQ(chat_log_text(), ALICE + "five");
}

TEST_F(conversation_history_test, a_record_rewritten_without_the_key_is_named_not_shown) {
    keep("before");
    std::string changed = encrypt_for_test("tampered", KEY);
    char& last = changed.back();
    last = last == '0' ? '1' : '0';
    // The line's own check is made anew, as whoever rewrote the file could.
    char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
    history_key_fingerprint(KEY, std::strlen(KEY), fingerprint);
    ASSERT_EQ(history_append_record(history_file().c_str(), fingerprint, HISTORY_PARTNER, changed.c_str()), 1);
    keep("after", HISTORY_OWN);
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), ALICE + "before" +
                                   "\r\n=== a message from alice was changed on its way, or was written with another key ===" +
                                   ME + "after");
}

TEST_F(conversation_history_test, a_line_longer_than_the_reading_buffer_is_left_out_and_never_read_past_it) {
    const std::string short_one = encrypt_for_test("fits", KEY);
    const std::string long_one = encrypt_for_test(std::string(200, 'y'), KEY);
    keep("fits");
    keep(std::string(200, 'y').c_str());
    // Room for the short envelope's line exactly, as the contract asks.
    std::vector<char> buffer(short_one.size() + HISTORY_RECORD_OVERHEAD + 1);
    std::vector<std::string> seen;
    const int damaged = history_read_newest_first(
        history_file().c_str(), buffer.data(), short_one.size(),
        [](char, const char* envelope, const char*, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(envelope);
            return true;
        },
        &seen);
    EXPECT_EQ(damaged, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(decrypt_for_test(seen[0], KEY), "fits");
    EXPECT_GT(long_one.size(), short_one.size());
}

TEST_F(conversation_history_test, a_changed_key_is_said_plainly_and_the_old_file_is_kept_aside) {
    choose("alice", KEY);
    receive("under the first key");
    send_and_deliver("me too");
    const std::string old_file = file_text(history_file());

    restart();
    choose("alice", OTHER_KEY);
    const std::string notice = "\r\n=== the earlier conversation with alice was kept under another key and cannot be shown ===";
    EXPECT_EQ(chat_log_text(), notice);
    EXPECT_EQ(recorded_text(ID_CONVERSATION), notice);

    receive("under the new key", OTHER_KEY);
    char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
    history_key_fingerprint(KEY, std::strlen(KEY), fingerprint);
    EXPECT_EQ(file_text(folder + "/keys/history/alice." + std::string(fingerprint) + ".txt"), old_file);
    EXPECT_EQ(file_text(history_file()).find(fingerprint), std::string::npos);
    EXPECT_EQ(file_text(history_file()).find(KEY), std::string::npos);

    restart();
    choose("alice", OTHER_KEY);
    EXPECT_EQ(chat_log_text(), ALICE + "under the new key");
}

TEST_F(conversation_history_test, the_setting_turns_keeping_and_bringing_back_off) {
    struct setting_case {
        const char* content;  // nullptr: no file
        bool on;
    };
    const setting_case cases[] = {{nullptr, true}, {"1", true}, {"", true}, {"off", true},
                                  {"0", false},    {"0\n", false}, {" 0\r\n", false}};
    for (const setting_case& c : cases) {
        std::remove(settings(HISTORY_SETTING_FILE).c_str());
        if (c.content != nullptr) write_file(settings(HISTORY_SETTING_FILE), c.content);
        EXPECT_EQ(history_enabled(), c.on) << (c.content != nullptr ? c.content : "(no file)");
    }
    std::remove(settings(HISTORY_SETTING_FILE).c_str());

    keep("kept while on");
    write_file(settings(HISTORY_SETTING_FILE), "0");
    const std::string before = file_text(history_file());
    choose("alice", KEY);
    send_and_deliver("not kept");
    receive("nor this");
    EXPECT_EQ(file_text(history_file()), before);
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [sent]\r\nnot kept" + ALICE + "nor this");
    // Nothing is kept, and another partner's screen shows none of it.
    choose("carol", KEY);
    EXPECT_EQ(chat_log_text(), "");
    restart();
    choose("alice", KEY);
    EXPECT_EQ(chat_log_text(), "");
}

TEST_F(conversation_history_test, clear_text_asks_whether_to_delete_the_kept_conversation) {
    keep("kept");
    choose("alice", KEY);
    // No (and the default) keeps the file.
    recorded_answer_messages({MESSAGE_ANSWER_NO});
    page_command(ID_CLEAR_CONVERSATION);
    EXPECT_EQ(chat_log_text(), "");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), "");
    auto boxes = message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].value, static_cast<long>(message_kind::question));
    EXPECT_NE(boxes[0].text.find("conversation with alice"), std::string::npos);
    EXPECT_TRUE(file_exists(history_file()));

    recorded_answer_messages({MESSAGE_ANSWER_YES});
    page_command(ID_CLEAR_CONVERSATION);
    EXPECT_FALSE(file_exists(history_file()));
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "The conversation with alice kept on this computer was deleted.");

    // Nothing kept: nothing asked.
    recorded_clear_calls();
    page_command(ID_CLEAR_CONVERSATION);
    EXPECT_TRUE(message_boxes().empty());
}

TEST_F(conversation_history_test, files_are_owner_only_and_named_only_from_names_the_address_book_allows) {
    scoped_umask permissive(0);
    keep("private");
    EXPECT_EQ(file_mode(folder + "/keys/history"), 0700);
    EXPECT_EQ(file_mode(history_file()), 0600);

    const std::string too_long(MAX_USER_NAME_LEN + 1, 'a');
    for (const std::string& name : {std::string("../settings/x"), std::string("a/b"), std::string("bob.txt"),
                                   std::string(""), std::string("b\xC3\xB6"), too_long}) {
        char path[HISTORY_PATH_CAP + 1];
        EXPECT_FALSE(history_file_path(g_app.g_keys_dir, name.c_str(), path)) << name;
        history_record(name.c_str(), KEY, HISTORY_PARTNER, encrypt_for_test("x", KEY).c_str());
    }
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/keys/history")) {
        EXPECT_EQ(entry.path().filename(), "alice.txt");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(file_exists(folder + "/settings/x.txt"));
}

}  // namespace
