// The six settings files in settings/: the user's name, password and account number, and the
// three "Use Server" choices. Loaded once at start-up, rewritten together when the Settings
// page saves (ui/pages/settings_page.cpp). Each file holds its value and nothing else.
#include "store/settings_files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "state/app_state.h"
#include "state/text_utils.h"
#include "store/file_replace.h"
#include "store/file_utils.h"

namespace {

constexpr const char* USER_NAME_FILE = "my_username.txt";
constexpr const char* USER_PW_FILE = "my_userpw.txt";
constexpr const char* ACCT_NUM_FILE = "my_acctnum.txt";
constexpr const char* USE_SERV_FILES[3] = {"use_serv1.txt", "use_serv2.txt", "use_serv3.txt"};

std::atomic<int>* use_serv_flag(int index) {
    std::atomic<int>* flags[3] = {&g_app.g_use_serv1, &g_app.g_use_serv2, &g_app.g_use_serv3};
    return flags[index];
}

// The file's whole content into value, or "No data on disk" when it is missing or cannot be
// read (a value never holds a half-read file or the path the read left in its buffer).
void load_text(char (&value)[SETTINGS_TEXT_CAP + 1], const char* file_name) {
    char content[SETTINGS_TEXT_CAP + 1];
    if (path_exists(file_name, g_app.g_settings_dir) == 1 &&
        read_whole_file(content, file_name, g_app.g_settings_dir, SETTINGS_TEXT_CAP) == 0) {
        copy_bounded(value, content, SETTINGS_TEXT_CAP);
    } else {
        copy_bounded(value, NO_DATA_ON_DISK, SETTINGS_TEXT_CAP);
    }
}

// A decimal number as the standard conversion reads it (blanks, sign, digits), clamped to int;
// 0 when the file is missing or holds no leading digits.
int load_flag(const char* file_name) {
    char content[SETTINGS_TEXT_CAP + 1];
    if (path_exists(file_name, g_app.g_settings_dir) != 1 ||
        read_whole_file(content, file_name, g_app.g_settings_dir, SETTINGS_TEXT_CAP) != 0) {
        return 0;
    }
    const long number = std::strtol(content, nullptr, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// settings/ followed by the name; false when the path would not fit.
bool settings_path(char (&path)[PATH_CAP + 1], const char* file_name) {
    const int length = std::snprintf(path, sizeof path, "%s%s", g_app.g_settings_dir, file_name);
    return length >= 0 && static_cast<std::size_t>(length) <= PATH_CAP;
}

void write_setting(const char* file_name, const char* content) {
    char path[PATH_CAP + 1];
    if (!settings_path(path, file_name)) return;
    replace_text_file(path, content);
}

}  // namespace

void load_settings() {
    {
        std::lock_guard lock(g_app.settings_mutex);
        load_text(g_app.g_my_user_name, USER_NAME_FILE);
        load_text(g_app.g_my_user_pw, USER_PW_FILE);
        load_text(g_app.g_my_acct_num, ACCT_NUM_FILE);
    }
    for (int i = 0; i < 3; ++i) use_serv_flag(i)->store(load_flag(USE_SERV_FILES[i]));
}

void write_settings_files(const char* user_name, const char* user_pw, const char* acct_num) {
    for (int i = 0; i < 3; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", use_serv_flag(i)->load());
        write_setting(USE_SERV_FILES[i], number);
    }
    write_setting(USER_NAME_FILE, user_name);
    write_setting(USER_PW_FILE, user_pw);
    write_setting(ACCT_NUM_FILE, acct_num);
}
