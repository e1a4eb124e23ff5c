// Test support: the dialog procedure driven through the window-less recorder, with the state
// start-up leaves before the window opens.
#pragma once

#include <cstring>

#include "net/net_state.h"
#include "state/app_state.h"
#include "ui/main_dialog.h"
#include "ui/recorded_dialog.h"

inline void route_to_dialog(int id) { main_dialog_command(id); }

inline const dialog_workers NO_WORKERS = {nullptr, nullptr, nullptr, 0};

// Fresh state as start-up leaves it (partner not set), and the recorder with the dialog
// procedure behind its clicks.
inline void reset_as_after_startup() {
    reset_app_state();
    reset_net_state();
    std::lock_guard lock(g_app.chat_mutex);
    std::strcpy(g_app.g_chat_user_name, CHAT_USER_NAME_NOT_SET);
    std::strcpy(g_app.g_chat_user_key, CHAT_USER_KEY_NOT_SET);
    std::strcpy(g_app.g_chat_user_status, "Not Online");
}

inline void set_partner(const char* name, const char* key) {
    std::lock_guard lock(g_app.chat_mutex);
    std::strcpy(g_app.g_chat_user_name, name);
    std::strcpy(g_app.g_chat_user_key, key);
}

inline std::string chat_log() {
    std::lock_guard lock(g_app.chat_mutex);
    return g_app.g_chat_log;
}
