// The data folder on Windows: started in a folder it stays there; --folder takes a drive path,
// a share or a name below the current folder; --desktop is %APPDATA%\ZuviChat, and without an
// absolute APPDATA there is no place for it. Also that the desktop folder, when made, is the
// user's alone.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/launch_options.h"
#include "platform/file_system.h"
#include "platform/win32/owner_only_access.h"
#include "platform/win32/wide_text.h"
#include "tests/store/temp_work_folder.h"

namespace {

const char* g_app_data = nullptr;
const char* environment(const char* name) { return std::strcmp(name, "APPDATA") == 0 ? g_app_data : nullptr; }

launch_options parse(std::vector<std::string> words) {
    static std::vector<std::string> kept;
    kept = std::move(words);
    kept.insert(kept.begin(), "zuvichat.exe");
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& w : kept) argv.push_back(w.data());
    return parse_launch_options(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(windows_folders, each_rule_gives_its_folder_in_windows_terms) {
    struct folder_case {
        const char* what;
        std::vector<std::string> words;
        const char* app_data;
        const char* folder;  // "" when refused
    };
    const std::string current = "C:\\Users\\bob\\Desktop";
    const folder_case cases[] = {
        {"started in a folder", {}, nullptr, "C:\\Users\\bob\\Desktop"},
        {"a drive path", {"--folder", "D:\\chat\\"}, nullptr, "D:\\chat\\"},
        {"a drive path with slashes", {"--folder=D:/chat"}, nullptr, "D:/chat"},
        {"a share", {"--folder", "\\\\server\\home\\bob"}, nullptr, "\\\\server\\home\\bob"},
        {"a name below the current folder", {"--folder", "chat"}, nullptr, "C:\\Users\\bob\\Desktop/chat"},
        {"the Start-menu shortcut", {"--desktop"}, "C:\\Users\\bob\\AppData\\Roaming",
         "C:\\Users\\bob\\AppData\\Roaming\\ZuviChat"},
        {"no APPDATA", {"--desktop"}, nullptr, ""},
        {"an APPDATA that is not absolute", {"--desktop"}, "Roaming", ""},
    };
    for (const folder_case& c : cases) {
        g_app_data = c.app_data;
        const folder_choice choice = choose_data_folder(parse(c.words), environment, current);
        EXPECT_EQ(choice.path, c.folder) << c.what;
        EXPECT_EQ(choice.error.empty(), c.folder[0] != '\0') << c.what << ": " << choice.error;
    }
}

TEST(windows_folders, a_named_folder_is_made_with_its_missing_parents_whichever_the_separator) {
    temp_work_folder work;
    char here[1024];
    ASSERT_TRUE(fs_current_folder(here, sizeof here - 1));
    for (const char* below : {"\\a\\b\\c", "/d/e/f", "\\g/h\\i"}) {
        const std::string folder = std::string(here) + below;
        ASSERT_EQ(enter_data_folder({folder, ""}, folder_rule::named), "") << folder;
        char entered[1024];
        ASSERT_TRUE(fs_current_folder(entered, sizeof entered - 1));
        std::string expected = folder;
        for (char& c : expected) c = c == '/' ? '\\' : c;
        EXPECT_EQ(std::string(entered), expected);
        ASSERT_TRUE(fs_enter_folder(here));
    }
}

TEST(windows_folders, the_desktop_folder_is_made_for_the_user_alone_and_entered) {
    temp_work_folder work;
    char here[1024];
    ASSERT_TRUE(fs_current_folder(here, sizeof here - 1));
    const std::string app_data = here;  // an absolute drive path as wine gives it ("Z:\...")
    g_app_data = app_data.c_str();
    const folder_choice choice = choose_data_folder(parse({"--desktop"}), environment, here);
    ASSERT_EQ(choice.error, "");
    ASSERT_EQ(enter_data_folder(choice, folder_rule::desktop), "");
    char entered[1024];
    ASSERT_TRUE(fs_current_folder(entered, sizeof entered - 1));
    EXPECT_EQ(std::string(entered), app_data + "\\ZuviChat");
    EXPECT_TRUE(is_owner_only(wide_from_utf8(entered).c_str()));
    ASSERT_TRUE(fs_enter_folder(here));
}
