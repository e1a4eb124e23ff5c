// The words the window shows outside itself: its caption (program, user, partner, unread
// count) and the desktop notification for a message, with the setting that lets its text out.
#include <gtest/gtest.h>

#include <string>

#include "state/app_state.h"
#include "store/notification_text.h"
#include "tests/store/temp_work_folder.h"
#include "ui/window_title.h"

namespace {

const std::string DASH = "\xE2\x80\x93";

TEST(window_title, names_the_program_the_user_and_the_partner_once_chosen) {
    struct title_case {
        const char* user;
        const char* partner;
        std::string title;
    };
    const title_case cases[] = {
        {"alice", "bob", "ZuviChat " + DASH + " alice, chatting with bob"},
        {"alice", CHAT_USER_NAME_NOT_SET, "ZuviChat " + DASH + " alice"},
        {"alice", "chat username not set", "ZuviChat " + DASH + " alice"},  // lower-cased by a request
        {"alice", "", "ZuviChat " + DASH + " alice"},
        {NO_DATA_ON_DISK, "bob", "ZuviChat " + DASH + " chatting with bob"},
        {"", CHAT_USER_NAME_NOT_SET, "ZuviChat"},
        {NO_DATA_ON_DISK, CHAT_USER_NAME_NOT_SET, "ZuviChat"},
    };
    for (const title_case& c : cases) {
        EXPECT_EQ(window_title(c.user, c.partner), c.title) << c.user << " / " << c.partner;
    }
}

TEST(window_title, counts_unread_messages_in_front) {
    const std::string title = "ZuviChat " + DASH + " alice";
    EXPECT_EQ(title_with_unread(title, 0), title);
    EXPECT_EQ(title_with_unread(title, 1), "(1) " + title);
    EXPECT_EQ(title_with_unread(title, 12), "(12) " + title);
}

TEST(notice_text, names_the_sender_and_shows_the_text_only_when_allowed) {
    const notice_text hidden = notice_for("bob", "the PIN is 4711", 1, false);
    EXPECT_EQ(hidden.summary, "New message from bob");
    EXPECT_EQ(hidden.body.find("4711"), std::string::npos);
    EXPECT_EQ(hidden.summary.find("4711"), std::string::npos);
    EXPECT_EQ(notice_for("bob", "the PIN is 4711", 3, false).summary, "3 new messages from bob");

    EXPECT_EQ(notice_for("bob", "the PIN is 4711", 1, true).body, "the PIN is 4711");
    // A long text is cut at a whole character; "é" is two bytes and does not fit at the cut.
    const std::string text = std::string(NOTICE_TEXT_LIMIT - 1, 'a') + "\xC3\xA9" + "rest";
    EXPECT_EQ(notice_for("bob", text.c_str(), 1, true).body, std::string(NOTICE_TEXT_LIMIT - 1, 'a') + "...");
}

TEST(notice_text, the_setting_allows_the_text_only_with_a_one) {
    temp_work_folder work;
    reset_app_state();
    EXPECT_FALSE(notices_show_text());  // no settings folder known yet
    std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%s/", work.path.c_str());
    const std::string file = work.path + "/" + NOTICE_TEXT_SETTING;
    EXPECT_FALSE(notices_show_text());  // missing: the default keeps texts in
    struct setting_case {
        const char* content;
        bool allows;
    };
    for (const setting_case& c : {setting_case{"1", true}, setting_case{"1\r\n", true}, setting_case{"0", false},
                                  setting_case{"yes", false}, setting_case{"", false}, setting_case{"11", false}}) {
        write_file(file, c.content);
        EXPECT_EQ(notices_show_text(), c.allows) << '"' << c.content << '"';
    }
    reset_app_state();
}

}  // namespace
