// The user's online choice kept across runs, and the setting that lets the program act on it
// at start (see the header).
#include "store/online_at_start.h"

#include <cstdlib>
#include <string>

#include "store/file_replace.h"
#include "store/file_utils.h"

namespace {

constexpr std::size_t SETTING_CAPACITY = 100;

// The number a small settings file holds, or fallback when it is missing, unreadable or holds
// no number.
long number_in(const char* settings_folder, const char* name, long fallback) {
    char content[SETTING_CAPACITY + 1];
    if (path_exists(name, settings_folder) != 1 || read_whole_file(content, name, settings_folder, SETTING_CAPACITY) != 0) {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(content, &end, 10);
    return end == content ? fallback : value;
}

}  // namespace

int remember_online(const char* settings_folder, int online) {
    // No folder yet (before start-up made it): nothing to keep, and nothing written elsewhere.
    if (settings_folder[0] == '\0') return 0;
    const std::string path = std::string(settings_folder) + ONLINE_STATE_FILE;
    return replace_text_file(path.c_str(), online == 1 ? "1\r\n" : "0\r\n") >= 0 ? 1 : 0;
}

bool online_at_start(const char* settings_folder) {
    return settings_folder[0] != '\0' && number_in(settings_folder, ONLINE_AT_START_SETTING_FILE, 1) != 0 &&
           number_in(settings_folder, ONLINE_STATE_FILE, 0) == 1;
}
