// The process-wide state of the client: the one record every subsystem meets in.
//
// Plain integers and fixed-capacity texts (capacity + 1 for the terminator), all static and
// alive for the whole process. Task slots and request flags are atomics that are only stored
// and loaded whole. The texts with more than one writer (the conversation and the chat
// partner) and the crypt work area each have a mutex: copy under it, release it, then
// call a dialog operation, never the other way round.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "state/crypt_work_area.h"

inline constexpr int PROGRAM_VERSION = 17;
inline constexpr int DEBUG_MODE = 2;

inline constexpr std::size_t SETTINGS_TEXT_CAP = 2'000;
inline constexpr std::size_t PATH_CAP = 2'000;
inline constexpr std::size_t LONG_PATH_CAP = 3'000;
inline constexpr std::size_t DEBUG_LOG_PATH_CAP = 1'000;
inline constexpr std::size_t REQUEST_PART_CAP = 8'000;
inline constexpr std::size_t CHAT_LOG_CAPACITY = 200'000;
inline constexpr std::size_t TYPED_TEXT_CAPACITY = 20'000;  // characters the typing box takes
// Those characters as UTF-8: at most four bytes each.
inline constexpr std::size_t TYPED_TEXT_BYTES = 4 * TYPED_TEXT_CAPACITY;
inline constexpr std::size_t ADDR_BOOK_CAPACITY = 200'000;

inline constexpr const char* CHAT_USER_NAME_NOT_SET = "Chat UserName Not Set";
inline constexpr const char* CHAT_USER_KEY_NOT_SET = "Chat UserKey Not Set";
inline constexpr const char* NO_DATA_ON_DISK = "No data on disk";

// One full path per copy file of the exchanges and the server list, all inside settings/.
struct file_names {
    char chat_serv_list[LONG_PATH_CAP + 1];
    char http_total_post_str_tsk01[LONG_PATH_CAP + 1];
    char http_recv_msg_tsk01_head_body[PATH_CAP + 1];
    char http_recv_msg_tsk01_body[PATH_CAP + 1];
    char http_total_post_str_tsk02[LONG_PATH_CAP + 1];
    char http_recv_msg_tsk02_head_body[PATH_CAP + 1];
    char http_recv_msg_tsk02_body[PATH_CAP + 1];
};

struct app_state {
    // Requests to the worker threads.
    std::atomic<int> g_get_server_list{0};
    std::atomic<int> g_task_account{0};     // 1 register
    std::atomic<int> g_task_unregister{0};  // 2 unregister, 22 unregister and end
    std::atomic<int> g_task_online{0};      // 3
    std::atomic<int> g_task_send{0};        // 4
    std::atomic<int> g_task_retrieve{0};    // 5
    std::atomic<int> g_task_download{0};    // 6
    std::atomic<int> g_task_list{0};        // 7
    std::atomic<int> g_task_delivered{0};   // 8
    std::atomic<int> g_key_request{0};

    // Online state, chat partner and conversation.
    std::atomic<int> g_i_am_online{0};
    std::atomic<int> g_partner_armed{0};
    std::mutex chat_mutex;  // guards the four texts below and the outgoing queue's changes
    char g_chat_user_name[SETTINGS_TEXT_CAP + 1];
    char g_chat_user_key[SETTINGS_TEXT_CAP + 1];
    char g_chat_user_status[SETTINGS_TEXT_CAP + 1];
    char g_chat_log[CHAT_LOG_CAPACITY + 1];

    // The user's settings. The three texts are saved by the dialog while the task engine reads
    // (and lower-cases) them for a request: both sides hold settings_mutex.
    std::mutex settings_mutex;
    char g_my_user_name[SETTINGS_TEXT_CAP + 1];
    char g_my_user_pw[SETTINGS_TEXT_CAP + 1];
    char g_my_acct_num[SETTINGS_TEXT_CAP + 1];
    std::atomic<int> g_use_serv1{0};
    std::atomic<int> g_use_serv2{0};
    std::atomic<int> g_use_serv3{0};

    // Address book in memory.
    char g_addr_book[ADDR_BOOK_CAPACITY + 1];
    int g_addr_book_entries;
    int g_addr_book_length;
    char g_addr_book_scan_text[SETTINGS_TEXT_CAP + 1];
    char g_addr_book_totals[SETTINGS_TEXT_CAP + 1];

    // Program version and updates.
    int g_program_version;
    std::atomic<int> g_update_enabled{0};
    int g_debug_mode;

    // Folders, files and the request template.
    char g_work_dir[PATH_CAP + 1];
    char g_keys_dir[PATH_CAP + 1];
    char g_settings_dir[PATH_CAP + 1];
    char g_bin_dir[PATH_CAP + 1];
    char g_debug_log_path[DEBUG_LOG_PATH_CAP + 1];
    file_names g_file_names;
    char g_sock_stat_2_log[PATH_CAP + 1];
    char g_req_host[PATH_CAP + 1];
    char g_req_path[REQUEST_PART_CAP + 1];
    char g_req_method[REQUEST_PART_CAP + 1];
    char g_req_ctype[PATH_CAP + 1];
    char g_req_clen[PATH_CAP + 1];
    char g_server_list_request[REQUEST_PART_CAP + 1];

    // The crypt work area shared by the chat tasks and the self-test.
    std::mutex crypt_mutex;
    crypt_work_area crypt;
};

extern app_state g_app;

// Puts every member back to its value before start-up: slots 0, texts empty. Start-up and
// tests call it; it must not run while a worker is alive.
void reset_app_state();
