// The delivered check: asks the server which of the user's messages to one partner its
// program has fetched ("deliveredchattext", see docs/protocol.md) and marks their headings
// "delivered".
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "net/awaiting_delivery.h"
#include "net/conversation_history.h"
#include "net/net_state.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "store/debug_log.h"
#include "store/history_file.h"

namespace {

// The partner the check in flight asks about (only the engine's thread uses these).
std::string g_asked_partner;
char g_view[CHAT_LOG_CAPACITY + 1];

// The ids after the markup of a "Delivered" reply: decimal numbers separated by commas. Stops
// at the first character that is neither.
std::vector<std::int64_t> ids_after_markup(const char* body) {
    std::vector<std::int64_t> ids;
    const char* at = std::strstr(body, "]]");
    if (at == nullptr) return ids;
    at += 2;
    while (*at >= '0' && *at <= '9') {
        std::int64_t id = 0;
        int digits = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (++digits <= 18) id = id * 10 + (*at - '0');
        }
        if (digits <= 18) ids.push_back(id);
        if (*at != ',') break;
        ++at;
    }
    return ids;
}

void end_check() {
    g_app.g_task_delivered = 0;
    g_net.g_current_task = 0;
    g_net.g_show_steps = 1;
}

}  // namespace

void build_delivered_check() {
    delivered_question question;
    bool any = false;
    {
        std::lock_guard lock(g_app.chat_mutex);
        any = next_delivered_question(&question);
    }
    if (!any) {
        g_app.g_task_delivered = 0;  // every waiting message's heading is gone
        return;
    }
    g_net.g_current_task = TASK_DELIVERED;
    g_net.g_show_steps = 0;  // a background check: its steps stay off the status line
    take_task_time();
    set_task_label("Checking Which Messages Were Delivered");
    set_request_parts();
    g_asked_partner = question.partner;
    build_regdata_with_partner("chatwith", question.partner.c_str());
    std::string suffix = "&ids=";
    for (std::size_t i = 0; i < question.ids.size(); ++i) {
        if (i > 0) suffix += ",";
        suffix += std::to_string(question.ids[i]);
    }
    debug_log("\r\n=== Delivered Check. Time=%s Data=%s%s \r\n", g_net.g_task_time, g_net.g_regdata_log,
              suffix.c_str());
    if (compose_task_request("a=deliveredchattext&regdata=", suffix.c_str()) == 0) end_check();
}

void react_delivered_check() {
    // Any other answer (a refusal, or a server that does not know the action) marks nothing;
    // the next check asks again.
    if (std::strcmp(g_net.gbuf7, "Delivered") == 0) {
        const std::vector<std::int64_t> ids = ids_after_markup(g_net.tsk02.body);
        int changed = 0;
        std::vector<std::string> kept;
        {
            std::lock_guard lock(g_app.chat_mutex);
            changed = note_delivered(g_asked_partner, ids, &kept);
            if (changed > 0) std::memcpy(g_view, g_app.g_chat_log, std::strlen(g_app.g_chat_log) + 1);
        }
        if (changed > 0) {
            dlg_set_text(ID_CONVERSATION, g_view);
            dlg_scroll_to_end(ID_CONVERSATION);
        }
        // The screen first, then the disk; outside the conversation's lock, as every write of a
        // kept conversation.
        for (const std::string& id : kept) history_record_state(g_asked_partner.c_str(), id.c_str(), HISTORY_STATE_DELIVERED);
    }
    end_check();
}
