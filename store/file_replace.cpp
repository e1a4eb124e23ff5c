// Whole-content replacement of the settings and address-book files: write beside, then swap.
#include "store/file_replace.h"

#include <cstring>

#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/text_utils.h"
#include "store/file_utils.h"

namespace {

constexpr const char* NEW_SUFFIX = ".new";
constexpr std::size_t NEW_PATH_CAP = LONG_PATH_CAP + 8;

}  // namespace

int replace_text_file(const char* path, const char* text) {
    char new_path[NEW_PATH_CAP + 1] = "";
    copy_bounded(new_path, path, NEW_PATH_CAP);
    if (new_path[0] == '\0' || std::strlen(new_path) + std::strlen(NEW_SUFFIX) > NEW_PATH_CAP) return -1;
    append_bounded(new_path, NEW_SUFFIX, NEW_PATH_CAP);
    // A leftover from an interrupted run would otherwise be appended to.
    fs_delete_file(new_path);
    const int written = append_text_file(new_path, text);
    if (written < 0) {
        fs_delete_file(new_path);
        return written;
    }
    if (!fs_replace_file(new_path, path)) {
        fs_delete_file(new_path);
        return -1;
    }
    return written;
}
