// The single instance of the server client's state, in static storage.
#include "net/net_state.h"

#include <cstring>
#include <mutex>

#include "net/awaiting_delivery.h"
#include "net/outgoing_queue.h"
#include "net/retrieve_wait.h"
#include "net/server_failover.h"
#include "net/sign_off.h"
#include "state/app_state.h"

// Defines the one record the network client works in and brings it back to its starting state
// between runs. The reset clears counters and texts here, then hands over to the queue, delivery,
// sign-off and failover modules for the state they keep themselves.
net_state g_net;

void reset_net_state() {
    g_net.g_current_task = 0;
    reset_retrieve_wait();
    g_net.g_show_steps = 1;
    g_net.g_engine_pass = 0;
    g_net.g_blink_count = 0;
    g_net.g_retrieve_wanted = 0;
    g_net.g_online_mark = 0;
    g_net.failed_attempts = 0;
    g_net.connect_attempts = 0;
    g_net.server_list_fetched_once = false;
    g_net.last_server_list_fetch = {};
    for (char* text : {g_net.g_task_label, g_net.g_task_time, g_net.g_sock_stat, g_net.g_step_line,
                       g_net.g_task_request, g_net.task_request_copy, g_net.g_req_body, g_net.g_regdata,
                       g_net.regdata_without_pw, g_net.g_regdata_log, g_net.tsk01.head_body, g_net.tsk01.body,
                       g_net.tsk02.head_body, g_net.tsk02.body, g_net.gbuf7, g_net.gbuf9, g_net.g_server_list,
                       g_net.g_chat_server, g_net.g_chatmsg, g_net.gbuf8, g_net.g_preamble, g_net.g_update_file_name,
                       g_net.update_list_text}) {
        text[0] = '\0';
    }
    g_net.status_end = 0;
    g_net.balance_start = 0;
    g_net.balance_end = 0;
    g_net.download_size = 0;
    reset_outgoing_queue();
    {
        std::lock_guard lock(g_app.chat_mutex);
        reset_awaiting_delivery();
    }
    reset_sign_off();
    reset_failover();
}
