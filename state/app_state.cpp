// The single instance of the process-wide state, in static storage (several megabytes of
// fixed buffers that are never allocated at run time).
#include "state/app_state.h"

#include <cstring>

app_state g_app;

namespace {

template <std::size_t N>
void clear_text(char (&text)[N]) {
    std::memset(text, 0, N);
}

}  // namespace

void reset_app_state() {
    for (std::atomic<int>* slot : {&g_app.g_get_server_list, &g_app.g_task_account, &g_app.g_task_unregister,
                                   &g_app.g_task_online, &g_app.g_task_send, &g_app.g_task_retrieve,
                                   &g_app.g_task_download, &g_app.g_task_list, &g_app.g_task_delivered,
                                   &g_app.g_key_request,
                                   &g_app.g_i_am_online, &g_app.g_partner_armed, &g_app.g_use_serv1,
                                   &g_app.g_use_serv2, &g_app.g_use_serv3, &g_app.g_update_enabled}) {
        slot->store(0);
    }
    {
        std::lock_guard lock(g_app.chat_mutex);
        clear_text(g_app.g_chat_user_name);
        clear_text(g_app.g_chat_user_key);
        clear_text(g_app.g_chat_user_status);
        g_app.g_chat_log[0] = '\0';
    }
    clear_text(g_app.g_my_user_name);
    clear_text(g_app.g_my_user_pw);
    clear_text(g_app.g_my_acct_num);
    g_app.g_addr_book[0] = '\0';
    g_app.g_addr_book_entries = 0;
    g_app.g_addr_book_length = 0;
    clear_text(g_app.g_addr_book_scan_text);
    clear_text(g_app.g_addr_book_totals);
    g_app.g_program_version = PROGRAM_VERSION;
    g_app.g_debug_mode = DEBUG_MODE;
    for (char* text : {g_app.g_work_dir, g_app.g_keys_dir, g_app.g_settings_dir, g_app.g_bin_dir,
                       g_app.g_debug_log_path, g_app.g_sock_stat_2_log, g_app.g_req_host, g_app.g_req_path,
                       g_app.g_req_method, g_app.g_req_ctype, g_app.g_req_clen, g_app.g_server_list_request}) {
        text[0] = '\0';
    }
    std::memset(&g_app.g_file_names, 0, sizeof g_app.g_file_names);
    std::lock_guard lock(g_app.crypt_mutex);
    std::memset(&g_app.crypt, 0, sizeof g_app.crypt);
}
