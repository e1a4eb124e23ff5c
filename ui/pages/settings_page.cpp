// The Settings page's save button (4012): reads the page's controls into the settings and
// writes them to their files.
#include "ui/pages/settings_page.h"

#include <cstddef>
#include <mutex>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/settings_files.h"

namespace {

constexpr int USE_SERV_BOXES[3] = {ID_USE_SERVER_1, ID_USE_SERVER_2, ID_USE_SERVER_3};

std::atomic<int>* use_serv_flag(int index) {
    std::atomic<int>* flags[3] = {&g_app.g_use_serv1, &g_app.g_use_serv2, &g_app.g_use_serv3};
    return flags[index];
}

}  // namespace

void save_settings() {
    for (int i = 0; i < 3; ++i) use_serv_flag(i)->store(dlg_get_check(USE_SERV_BOXES[i]) == 1 ? 1 : 0);

    // The boxes are read without the lock (a dialog call waits for the dialog thread), then
    // the values change in one step under it.
    char user_name[SETTINGS_TEXT_CAP + 1];
    char user_pw[SETTINGS_TEXT_CAP + 1];
    char acct_num[SETTINGS_TEXT_CAP + 1];
    dlg_get_text(ID_MY_USER_NAME, user_name, static_cast<int>(SETTINGS_TEXT_CAP));
    dlg_get_text(ID_MY_PW, user_pw, static_cast<int>(SETTINGS_TEXT_CAP));
    dlg_get_text(ID_MY_ACCT_NUM, acct_num, static_cast<int>(SETTINGS_TEXT_CAP));
    {
        std::lock_guard lock(g_app.settings_mutex);
        copy_bounded(g_app.g_my_user_name, user_name, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_my_user_pw, user_pw, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_my_acct_num, acct_num, SETTINGS_TEXT_CAP);
    }

    write_settings_files(user_name, user_pw, acct_num);
    // The password's copy on the stack is not needed any more.
    volatile char* wipe = user_pw;
    for (std::size_t i = 0; i < sizeof user_pw; ++i) wipe[i] = '\0';
}
