// Start-up of the client: the request template, the working folders and their paths, the
// debug log, the address book, the settings and the chat partner's defaults, then the main
// dialog, whose result is the exit code.
//
// Every path is built (and checked to fit its buffer) before anything is made or deleted, so
// a current folder too deep for the buffers refuses to start and leaves the folder untouched.
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/exchange_link.h"
#include "net/message_marks.h"
#include "net/outgoing_queue.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/text_utils.h"
#include "store/address_book.h"
#include "store/debug_log.h"
#include "store/file_utils.h"
#include "store/settings_files.h"

#ifndef ZUVICHAT_DEFAULT_SERVER_HOST
#error "ZUVICHAT_DEFAULT_SERVER_HOST must be defined by the build"
#endif

namespace {

constexpr const char* DEFAULT_SERVER_HOST = ZUVICHAT_DEFAULT_SERVER_HOST;
constexpr const char* SERVER_HOST_VARIABLE = "ZUVICHAT_SERVER_HOST";
constexpr const char* SERVER_LIST_BODY = "a=serverlistplain";
constexpr unsigned KEYS_FOLDER_MODE = 0700;      // the keys are the secrets of the system
constexpr unsigned SETTINGS_FOLDER_MODE = 0700;  // password, request copies, socket log
constexpr unsigned BIN_FOLDER_MODE = 0755;       // program files: never writable by others

// A host text usable in the request's Host line: not empty, fits, and only visible characters
// (a blank, CR or LF would change the request).
bool valid_host(const char* host) {
    if (host == nullptr || host[0] == '\0' || std::strlen(host) > PATH_CAP) return false;
    for (const char* p = host; *p != '\0'; ++p) {
        if (*p < '!' || *p > '~') return false;
    }
    return true;
}

void fill_request_template() {
    const char* host = DEFAULT_SERVER_HOST;
    const char* from_environment = std::getenv(SERVER_HOST_VARIABLE);
    if (from_environment != nullptr) {
        if (valid_host(from_environment)) {
            host = from_environment;
        } else {
            std::fprintf(stderr, "zuvichat: %s is empty, too long or holds blanks or line ends; using %s\n",
                         SERVER_HOST_VARIABLE, DEFAULT_SERVER_HOST);
        }
    }
    copy_bounded(g_app.g_req_host, host, PATH_CAP);
    copy_bounded(g_app.g_req_path, "/chat/chatserv.php ", REQUEST_PART_CAP);
    copy_bounded(g_app.g_req_method, "POST ", REQUEST_PART_CAP);
    copy_bounded(g_app.g_req_ctype, "Content-Type: application/x-www-form-urlencoded", PATH_CAP);
    std::snprintf(g_app.g_req_clen, PATH_CAP + 1, "Content-Length: %d", static_cast<int>(std::strlen(SERVER_LIST_BODY)));
    // The host is at most PATH_CAP characters, so the whole request fits its buffer.
    const int length = std::snprintf(g_app.g_server_list_request, REQUEST_PART_CAP + 1, "%s%sHTTP/1.0\r\nHost: %s\r\n%s\r\n%s\r\n\r\n%s\r\n\r\n",
                  g_app.g_req_method, g_app.g_req_path, entry_without_scheme(g_app.g_req_host), g_app.g_req_ctype,
                  g_app.g_req_clen, SERVER_LIST_BODY);
    if (length < 0 || static_cast<std::size_t>(length) > REQUEST_PART_CAP) g_app.g_server_list_request[0] = '\0';
}

// destination = folder + name when it fits capacity; false (destination empty) otherwise.
bool join(char* destination, std::size_t capacity, const char* folder, const char* name) {
    const int length = std::snprintf(destination, capacity + 1, "%s%s", folder, name);
    if (length < 0 || static_cast<std::size_t>(length) > capacity) {
        destination[0] = '\0';
        return false;
    }
    return true;
}

// Every path of the run, in the order they are listed; false when one does not fit.
bool build_paths() {
    const std::size_t length = std::strlen(g_app.g_work_dir);
    if (length == 0) return false;
    if (g_app.g_work_dir[length - 1] != '/') {
        if (length + 1 > PATH_CAP) return false;
        append_bounded(g_app.g_work_dir, "/", PATH_CAP);
    }
    file_names& f = g_app.g_file_names;
    const char* settings = g_app.g_settings_dir;
    return join(g_app.g_keys_dir, PATH_CAP, g_app.g_work_dir, "keys/") &&
           join(g_app.g_settings_dir, PATH_CAP, g_app.g_work_dir, "settings/") &&
           join(g_app.g_bin_dir, PATH_CAP, g_app.g_work_dir, "bin/") &&
           join(f.chat_serv_list, LONG_PATH_CAP, settings, "g_chat_serv_list.txt") &&
           join(f.http_total_post_str_tsk01, LONG_PATH_CAP, settings, "g_http_total_post_str_tsk01.txt") &&
           join(f.http_recv_msg_tsk01_head_body, PATH_CAP, settings, "g_http_recv_msg_tsk01_head_body.htm") &&
           join(f.http_recv_msg_tsk01_body, PATH_CAP, settings, "g_http_recv_msg_tsk01_body.htm") &&
           join(f.http_total_post_str_tsk02, LONG_PATH_CAP, settings, "g_http_total_post_str_tsk02.txt") &&
           join(f.http_recv_msg_tsk02_head_body, PATH_CAP, settings, "g_http_recv_msg_tsk02_head_body.htm") &&
           join(f.http_recv_msg_tsk02_body, PATH_CAP, settings, "g_http_recv_msg_tsk02_body.htm") &&
           join(g_app.g_sock_stat_2_log, PATH_CAP, settings, "g_sock_stat_2_log.txt");
}

// Makes the folder when "nul" inside it cannot be opened; the outcome is not checked here:
// later file operations in a missing folder report in their own words.
void make_folder_if_missing(const char* folder, unsigned mode) {
    if (path_exists("nul", folder) == -1) fs_make_folder(folder, mode);
}

void load_address_book_at_start() {
    int count = 0;
    scan_keys_folder(g_app.g_keys_dir, &count);
    std::snprintf(g_app.g_addr_book_scan_text, SETTINGS_TEXT_CAP + 1, "AddrBk Scan. Found: %d files.", count);
    load_address_book(g_app.g_keys_dir);
    char totals[SETTINGS_TEXT_CAP + 1];
    const int length = std::snprintf(totals, sizeof totals, "%s  AddrBk Tot Entries: %d   Tot Leng: %d",
                                     g_app.g_addr_book_scan_text, g_app.g_addr_book_entries, g_app.g_addr_book_length);
    if (length >= 0) copy_bounded(g_app.g_addr_book_totals, totals, SETTINGS_TEXT_CAP);
}

// The messages kept from the last run go out again once the user is online; the conversation
// shows one waiting heading for each (their clear text was never kept).
void load_outgoing_messages() {
    reset_outgoing_queue();
    const int loaded = outgoing_load();
    std::lock_guard lock(g_app.chat_mutex);
    if (loaded < 0) {
        append_bounded(g_app.g_chat_log,
                       "\r\n(The messages kept from the last run could not be read. The file is kept as "
                       "settings/outgoing_messages.txt.damaged.)",
                       CHAT_LOG_CAPACITY);
    }
    char partner[SETTINGS_TEXT_CAP + 1];
    char line[SETTINGS_TEXT_CAP + 100];
    for (int i = 0; i < loaded; ++i) {
        if (outgoing_partner_at(i, partner, SETTINGS_TEXT_CAP) == 0) break;
        std::snprintf(line, sizeof line, "(written to %s before ZuviChat last ended)", partner);
        append_own_message(line);
    }
}

}  // namespace

int run_startup(int (*open_dialog)()) {
    reset_app_state();
    fill_request_template();

    if (!fs_current_folder(g_app.g_work_dir, PATH_CAP) || !build_paths()) {
        std::fprintf(stderr,
                     "zuvichat: cannot start here: the current folder cannot be read or its path is too long "
                     "for the folders and files under it (at most %zu characters)\n",
                     PATH_CAP - std::strlen("/settings/g_http_recv_msg_tsk01_head_body.htm"));
        reset_app_state();
        return 0;
    }

    start_debug_log();
    make_folder_if_missing(g_app.g_keys_dir, KEYS_FOLDER_MODE);
    load_address_book_at_start();
    make_folder_if_missing(g_app.g_settings_dir, SETTINGS_FOLDER_MODE);
    make_folder_if_missing(g_app.g_bin_dir, BIN_FOLDER_MODE);
    reset_socket_status_log();
    load_settings();
    {
        std::lock_guard lock(g_app.chat_mutex);
        copy_bounded(g_app.g_chat_user_name, CHAT_USER_NAME_NOT_SET, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_key, CHAT_USER_KEY_NOT_SET, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_status, CHAT_USER_STATUS_NOT_ONLINE, SETTINGS_TEXT_CAP);
    }
    load_outgoing_messages();
    return open_dialog();
}
