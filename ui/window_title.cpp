// The caption of the main window, made from the user's settings and the chat partner.
#include "ui/window_title.h"

#include <cstring>
#include <mutex>

#include "state/app_state.h"
#include "state/dialog_ops.h"
#include "ui/pages/page_commands.h"

namespace {

constexpr const char* EN_DASH = "\xE2\x80\x93";

bool user_named(const char* name) { return name[0] != '\0' && std::strcmp(name, NO_DATA_ON_DISK) != 0; }

}  // namespace

std::string window_title(const char* user_name, const char* partner_name) {
    const bool user = user_named(user_name);
    const bool partner = !chat_partner_missing(partner_name);
    std::string title = PROGRAM_TITLE;
    if (!user && !partner) return title;
    title += std::string(" ") + EN_DASH + " ";
    if (user) title += user_name;
    if (user && partner) title += ", ";
    if (partner) title += std::string("chatting with ") + partner_name;
    return title;
}

std::string title_with_unread(const std::string& title, int unread) {
    if (unread <= 0) return title;
    return "(" + std::to_string(unread) + ") " + title;
}

void refresh_window_title() {
    char user[SETTINGS_TEXT_CAP + 1];
    char partner[SETTINGS_TEXT_CAP + 1];
    {
        std::lock_guard lock(g_app.settings_mutex);
        std::memcpy(user, g_app.g_my_user_name, sizeof user);
    }
    {
        std::lock_guard lock(g_app.chat_mutex);
        std::memcpy(partner, g_app.g_chat_user_name, sizeof partner);
    }
    dlg_set_title(window_title(user, partner).c_str());
}
