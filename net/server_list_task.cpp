// The server-list task: fetches the list of chat servers on channel tsk01 and chooses the chat
// server every later task talks to. A fetch that moves away from a server that did not answer
// goes to the master server and chooses the next server instead (net/server_failover.h).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/http_exchange.h"
#include "net/net_state.h"
#include "net/server_failover.h"
#include "net/status_markup.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/capped_files.h"
#include "store/debug_log.h"

namespace {

// Joins the lines of text into fields separated by separator, appending to destination (which
// is not emptied): breaks before the first other character are dropped, each later run of CR
// and LF adds one separator, and nothing is added once the text holds capacity - 3 characters.
void lines_to_fields(char* destination, const char* text, char separator, std::size_t capacity) {
    std::size_t length = std::strlen(destination);
    const std::size_t limit = capacity >= 3 ? capacity - 3 : 0;
    bool seen_other = false;
    bool in_break = false;
    for (const char* at = text; *at != '\0'; ++at) {
        const bool is_break = *at == '\r' || *at == '\n';
        if (is_break) {
            if (seen_other && !in_break && length < limit) destination[length++] = separator;
            in_break = seen_other;
            continue;
        }
        seen_other = true;
        in_break = false;
        if (length < limit) destination[length++] = *at;
    }
    destination[length] = '\0';
}

// Why the last fetch of the list was refused for its server's certificate (or TLS), without the
// step's opening and label; empty when it was not.
char g_list_refusal[STEP_LINE_CAPACITY + 1];

void note_list_refusal(bool refused) {
    g_list_refusal[0] = '\0';
    if (!refused) return;
    const char* reason = std::strstr(g_net.g_step_line, TLS_REFUSAL_TEXT);
    if (reason == nullptr) return;
    copy_bounded(g_list_refusal, reason + std::strlen(TLS_REFUSAL_TEXT), STEP_LINE_CAPACITY);
    strip_breaks(g_list_refusal);
    // The label ("Get-Server-Lists") after the reason's full stop is the step's, not the reason's.
    char* label = std::strstr(g_list_refusal, ". Get-Server-Lists");
    if (label != nullptr) label[0] = '\0';
}

}  // namespace

const char* server_list_refusal() { return g_list_refusal; }

void run_server_list_task() {
    g_app.g_get_server_list = 0;
    g_net.server_list_fetched_once = true;
    g_net.last_server_list_fetch = std::chrono::steady_clock::now();
    take_task_time();
    debug_log("\r\n=== Get Server List. Time: %s\r\n", g_net.g_task_time);
    set_task_label("Get-Server-Lists");

    // The chat server last used is the one that failed: the list comes from the master.
    const bool moving = failover_due();
    char master[PATH_CAP + 1];
    if (moving && failover_master_host(master, PATH_CAP)) copy_bounded(g_app.g_req_host, master, PATH_CAP);
    const exchange_result fetched = http_exchange(CHANNEL_TSK01);
    note_list_refusal(fetched == exchange_result::failed && last_exchange_failure() == exchange_failure::untrusted);
    if (fetched != exchange_result::done) {
        // The master is away too: the list held still names the other servers.
        if (moving) failover_move();
        return;
    }
    // A request for the list made during the fetch is served by this fetch.
    g_app.g_get_server_list = 0;
    read_status_markup(g_net.tsk01.body, CHANNEL_TSK01);

    const char* list_path = g_app.g_file_names.chat_serv_list;
    if (list_path[0] != '\0') write_capped_copy(list_path, g_net.tsk01.body, COPY_FILE_CAP);
    // A new list replaces the old one; a body of line breaks alone leaves the old list. (Appending
    // to the old list, as the conversion itself does, would keep a fetch from ever changing it.)
    if (std::strspn(g_net.tsk01.body, "\r\n") < std::strlen(g_net.tsk01.body)) g_net.g_server_list[0] = '\0';
    lines_to_fields(g_net.g_server_list, g_net.tsk01.body, ';', SERVER_LIST_CAPACITY);

    if (moving) {
        failover_move();
    } else if (!failover_keeps_chat_server()) {
        int server = 1;
        if (g_app.g_use_serv2.load() == 1) server = 2;
        if (g_app.g_use_serv3.load() == 1) server = 3;
        nth_field_trimmed(g_net.g_chat_server, g_net.g_server_list, server, ';', CHAT_SERVER_CAPACITY);
    }

    static constexpr int CAPTION_IDS[3] = {ID_USE_SERVER_1, ID_USE_SERVER_2, ID_USE_SERVER_3};
    for (int n = 1; n <= 3; ++n) {
        nth_field_trimmed(g_net.caption_field, g_net.g_server_list, n, ';', CAPTION_FIELD_CAPACITY);
        char caption[CAPTION_FIELD_CAPACITY + 32];
        std::snprintf(caption, sizeof caption, "Use Server %d: %s", n, g_net.caption_field);
        dlg_set_text(CAPTION_IDS[n - 1], caption);
    }
    complete_step8(CHANNEL_TSK01);
}
