// The settings files: loading each kind of content, saving from the Settings page's controls,
// owner-only files, and the round trip through the next start.
#include "store/settings_files.h"
#include "ui/pages/settings_page.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "tests/store/temp_work_folder.h"
#include "ui/recorded_dialog.h"

namespace {

// The folder member is built before SetUp and destroyed after TearDown. It makes a temporary
// folder the current one, which is why the tests can name files relatively, as in
// settings/my_username.txt.
struct SettingsFilesTest : ::testing::Test {
    temp_work_folder folder;
    void SetUp() override {
        reset_app_state();
        ::mkdir("settings", 0700);
        // The folder name is set after the reset, so the reset cannot undo it. It must end in a
        // slash.
        std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%ssettings/", folder.slash().c_str());
        recorded_dialog_install();
    }
    void TearDown() override {
        recorded_dialog_uninstall();
        reset_app_state();
    }
};

TEST_F(SettingsFilesTest, FlagsReadAsLeadingDecimalNumbers) {
    struct flag_case {
        const char* content;  // nullptr: no file
        int expected;
    };
    // Reading stops at the first character that is no digit, so "+2x" gives 2. Text without a
    // leading number and a missing file both give 0, and twenty nines are held at 2147483647, the
    // largest 32-bit int.
    const flag_case cases[] = {
        {"1", 1}, {"1\n", 1}, {"1\r\n", 1}, {" 1", 1}, {"5", 5}, {"-3", -3}, {"+2x", 2},
        {"abc", 0}, {"x1", 0}, {"", 0}, {nullptr, 0}, {"99999999999999999999", 2147483647},
    };
    for (const flag_case& c : cases) {
        // Without this the nullptr case would read the file left by the case before it.
        std::remove("settings/use_serv2.txt");
        if (c.content != nullptr) write_file("settings/use_serv2.txt", c.content);
        // No case expects -99, so a load that leaves the flag untouched is noticed.
        g_app.g_use_serv2.store(-99);
        load_settings();
        EXPECT_EQ(g_app.g_use_serv2.load(), c.expected) << (c.content ? c.content : "(missing)");
        EXPECT_EQ(g_app.g_use_serv1.load(), 0);
    }
}

TEST_F(SettingsFilesTest, TextsAreTheWholeFileOrNoDataOnDisk) {
    write_file("settings/my_username.txt", "alice\r\n");
    // An empty file is a value and loads as the empty text, while the password, which has no file
    // here, gets the default text. Line breaks belong to the value and are kept.
    write_file("settings/my_acctnum.txt", "");
    load_settings();
    EXPECT_EQ(std::string(g_app.g_my_user_name), "alice\r\n");
    EXPECT_EQ(std::string(g_app.g_my_user_pw), "No data on disk");
    EXPECT_EQ(std::string(g_app.g_my_acct_num), "");

    // Longer than the value's capacity: the default, never a cut value or an overrun.
    write_file("settings/my_username.txt", std::string(SETTINGS_TEXT_CAP + 1, 'n'));
    load_settings();
    EXPECT_EQ(std::string(g_app.g_my_user_name), "No data on disk");
}

TEST_F(SettingsFilesTest, SaveWritesAllSixFilesFromTheControlsAndShowsNothing) {
    // With a umask of 0 the process takes no permission bits away, so the 0600 checked below has
    // to come from the saving code itself.
    scoped_umask permissive(0);
    // An old password file open to other readers (0644) shows that saving narrows the mode as well
    // as replacing the content.
    write_file("settings/my_userpw.txt", "old password");
    ::chmod("settings/my_userpw.txt", 0644);
    recorded_user_types(ID_MY_USER_NAME, "bob");
    recorded_user_types(ID_MY_PW, "s3cret pw");
    recorded_user_types(ID_MY_ACCT_NUM, "123-45");
    recorded_user_checks(ID_USE_SERVER_2, 1);

    save_settings();

    EXPECT_EQ(file_text("settings/use_serv1.txt"), "0");
    EXPECT_EQ(file_text("settings/use_serv2.txt"), "1");
    EXPECT_EQ(file_text("settings/use_serv3.txt"), "0");
    EXPECT_EQ(file_text("settings/my_username.txt"), "bob");
    EXPECT_EQ(file_text("settings/my_userpw.txt"), "s3cret pw");
    EXPECT_EQ(file_text("settings/my_acctnum.txt"), "123-45");
    EXPECT_EQ(file_mode("settings/my_userpw.txt"), 0600);
    EXPECT_EQ(file_mode("settings/my_username.txt"), 0600);
    // No file under the .new name may stay beside the finished one.
    EXPECT_FALSE(file_exists("settings/my_userpw.txt.new"));
    EXPECT_EQ(std::string(g_app.g_my_user_name), "bob");
    EXPECT_EQ(std::string(g_app.g_my_user_pw), "s3cret pw");
    EXPECT_EQ(g_app.g_use_serv2.load(), 1);
    EXPECT_TRUE(recorded_calls_of("message").empty());
    EXPECT_TRUE(recorded_calls_of("set_text").empty());

    // The next start reads back what was saved.
    reset_app_state();
    // The reset stands for a new start, so the settings folder has to be named again before
    // loading.
    std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%ssettings/", folder.slash().c_str());
    load_settings();
    EXPECT_EQ(std::string(g_app.g_my_user_name), "bob");
    EXPECT_EQ(std::string(g_app.g_my_user_pw), "s3cret pw");
    EXPECT_EQ(std::string(g_app.g_my_acct_num), "123-45");
    EXPECT_EQ(g_app.g_use_serv1.load(), 0);
    EXPECT_EQ(g_app.g_use_serv2.load(), 1);
    EXPECT_EQ(g_app.g_use_serv3.load(), 0);
}

// Nothing is typed into the boxes. The saved empty file must load as the empty text and not as "No
// data on disk", which is for a missing file.
TEST_F(SettingsFilesTest, EmptyBoxSavesAnEmptyFileThatLoadsAsEmpty) {
    save_settings();
    EXPECT_TRUE(file_exists("settings/my_username.txt"));
    EXPECT_EQ(file_text("settings/my_username.txt"), "");
    load_settings();
    EXPECT_EQ(std::string(g_app.g_my_user_name), "");
}

TEST_F(SettingsFilesTest, UnwritableFolderLeavesTheValuesInMemory) {
    std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%smissing/", folder.slash().c_str());
    recorded_user_types(ID_MY_USER_NAME, "carol");
    save_settings();
    EXPECT_EQ(std::string(g_app.g_my_user_name), "carol");
    // The working folder is the parent of missing/, so the relative name checks the very folder
    // that saving was pointed at: it must not be created.
    EXPECT_FALSE(file_exists("missing"));
    EXPECT_TRUE(recorded_calls_of("message").empty());
}

}  // namespace
