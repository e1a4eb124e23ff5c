// The debug log ./debug.txt and the socket status log: a new log at every start, one line at a
// time, each line on disk when the call returns, the log rotated once it reaches its cap.
//
// Lines come from start-up and the task engine. One formatting buffer serves every line; a mutex
// keeps two writers from sharing it, and a line longer than the buffer is cut, never overrun.
#include "store/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/text_utils.h"
#include "store/capped_files.h"
#include "store/file_utils.h"

namespace {

constexpr std::size_t LOG_LINE_CAPACITY = 1'003;
constexpr const char* DEBUG_LOG_PATH = "./debug.txt";

std::mutex g_log_mutex;
char g_log_line[LOG_LINE_CAPACITY + 1];

// Formats into g_log_line (cut at its capacity) and appends it; the append's result is not
// reported: a lost line never stops the caller.
void write_line(const char* format, std::va_list values) {
    std::lock_guard lock(g_log_mutex);
    std::vsnprintf(g_log_line, sizeof g_log_line, format, values);
    append_to_capped_log(g_app.g_debug_log_path, g_log_line, LOG_FILE_CAP);
}

bool level_allows(int level) {
    const int mode = g_app.g_debug_mode;
    return level == 2 ? mode == 2 : (mode == 1 || mode == 2);
}

}  // namespace

void start_debug_log() {
    copy_bounded(g_app.g_debug_log_path, DEBUG_LOG_PATH, DEBUG_LOG_PATH_CAP);
    if (path_exists(g_app.g_debug_log_path, "") == 1) fs_delete_file(g_app.g_debug_log_path);
    delete_rotated_log(g_app.g_debug_log_path);
    debug_log("Debug filename=%s\r\n", g_app.g_debug_log_path);
}

void debug_log(const char* format, ...) {
    if (!level_allows(1)) return;
    std::va_list values;
    va_start(values, format);
    write_line(format, values);
    va_end(values);
}

void debug_log_level2(const char* format, ...) {
    if (!level_allows(2)) return;
    std::va_list values;
    va_start(values, format);
    write_line(format, values);
    va_end(values);
}

void reset_socket_status_log() {
    if (g_app.g_sock_stat_2_log[0] == '\0') return;
    if (path_exists(g_app.g_sock_stat_2_log, "") == 1) fs_delete_file(g_app.g_sock_stat_2_log);
    delete_rotated_log(g_app.g_sock_stat_2_log);
}
