// The words of the desktop notification for an arrived message, and the setting that lets the
// message itself be shown there.
#include "store/notification_text.h"

#include <cstdlib>

#include "state/app_state.h"
#include "store/file_utils.h"

namespace {

constexpr const char* WHERE_TO_READ = "Open ZuviChat to read it.";
constexpr const char* WHERE_TO_READ_THEM = "Open ZuviChat to read them.";

// The first limit bytes of text, cut after the last whole UTF-8 character, with "..." when
// something was left off.
std::string preview(const char* text, std::size_t limit) {
    std::string shown(text);
    if (shown.size() <= limit) return shown;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    return shown + "...";
}

}  // namespace

notice_text notice_for(const char* sender, const char* text, int unread, bool show_text) {
    notice_text notice;
    notice.summary = unread > 1 ? std::to_string(unread) + " new messages from " + sender
                                : std::string("New message from ") + sender;
    if (show_text) {
        notice.body = preview(text, NOTICE_TEXT_LIMIT);
    } else {
        notice.body = unread > 1 ? WHERE_TO_READ_THEM : WHERE_TO_READ;
    }
    return notice;
}

bool notices_show_text() {
    char content[SETTINGS_TEXT_CAP + 1];
    if (g_app.g_settings_dir[0] == '\0' || path_exists(NOTICE_TEXT_SETTING, g_app.g_settings_dir) != 1 ||
        read_whole_file(content, NOTICE_TEXT_SETTING, g_app.g_settings_dir, SETTINGS_TEXT_CAP) != 0) {
        return false;
    }
    return std::strtol(content, nullptr, 10) == 1;
}
