// The account tasks: register, unregister (and unregister-and-end), and the online check of
// the chat partner.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_state.h"
#include "net/retrieve_wait.h"
#include "net/sign_off.h"
#include "net/status_markup.h"
#include "net/task_engine.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"
#include "store/online_at_start.h"

namespace {

constexpr const char* WRONG_CREDENTIALS = "Your UserName or PW Incorrect";

// "I AM Online" was unchecked: the flag follows the box, so Send and polling stop too.
void register_refused() {
    dlg_set_check(ID_I_AM_ONLINE, 0);
    g_app.g_i_am_online = dlg_get_check(ID_I_AM_ONLINE);
    // An account the server refuses is not tried again by itself at the next start.
    remember_online(g_app.g_settings_dir, 0);
}

}  // namespace

// Builds the request only; react_register later reads the answer from gbuf7. The order matters:
// the log lines print g_task_time, the host and path, and g_regdata_log, so each comes after the
// call that prepares it.
void build_register() {
    g_net.g_current_task = TASK_REGISTER;
    take_task_time();
    debug_log("\r\n=== Register User. Time: %s \r\n", g_net.g_task_time);
    set_task_label("Registering");
    set_request_parts();
    debug_log("Register User. URL=%s  PATH=%s \r\n", g_app.g_req_host, g_app.g_req_path);
    build_regdata(lower_case_name::user, nullptr);
    debug_log("Register User. Data=%s \r\n", g_net.g_regdata_log);
    compose_task_request("a=register&regdata=", "");
}

void react_register() {
    const int fail1 = text_contains(g_net.gbuf7, "FailRegister1");
    const int fail2 = text_contains(g_net.gbuf7, "FailRegister2");
    const int fail3 = text_contains(g_net.gbuf7, "FailRegister3");
    if (fail1 == 1) {
        dlg_message(WRONG_CREDENTIALS, "Failure To Register", message_kind::information);
        register_refused();
    }
    if (fail2 == 1) {
        dlg_message("No Balance File Found", "Failure To Register", message_kind::information);
        register_refused();
    }
    if (fail3 == 1) {
        dlg_message("Balance is Zero", "Failure To Register", message_kind::information);
        register_refused();
    }
    read_balance();
    const std::size_t body_length = std::strlen(g_net.tsk02.body);
    note_register_reply(g_app.g_req_host,
                        g_net.tsk02.body + std::min(body_length, static_cast<std::size_t>(g_net.status_end) + 3));
    // A server that holds waits is asked at once for what waits, rather than at the heartbeat's
    // next arming and poll tick (up to 11 s): a backlog then arrives as the user comes online.
    // A server that does not offer the wait keeps the heartbeat's rhythm exactly.
    if (fail1 + fail2 + fail3 == 0 && g_app.g_i_am_online.load() == 1 && retrieve_by_wait(g_app.g_req_host) &&
        partner_chosen()) {
        g_app.g_partner_armed = 1;
        g_app.g_task_retrieve = TASK_RETRIEVE;
    }
    g_app.g_task_account = 0;
    g_net.g_current_task = 0;
}

// slot_value goes only into g_current_task and the log; the request itself is the same whichever
// unregister task asked for it.
void build_unregister(int slot_value) {
    g_net.g_current_task = slot_value;
    take_task_time();
    debug_log("\r\n=== UNregister User.  Setting Variables. t02b=%d Time=%s \r\n", slot_value, g_net.g_task_time);
    set_task_label("UnRegistering");
    set_request_parts();
    build_regdata(lower_case_name::user, nullptr);
    debug_log("UNregister User. Data=%s \r\n", g_net.g_regdata_log);
    compose_task_request("a=unregister&regdata=", "");
}

void react_unregister() {
    if (text_contains(g_net.gbuf7, "FailUnRegister") == 1) {
        dlg_message(WRONG_CREDENTIALS, "Failure To UnRegister", message_kind::information);
    }
    // Cleared after a refusal too, so a refused unregister does not stay pending.
    g_app.g_task_unregister = 0;
    g_net.g_current_task = 0;
}

void react_unregister_and_end() {
    // The program ends whatever the server answered.
    g_app.g_task_unregister = 0;
    g_net.g_current_task = 0;
    dlg_end(sign_off_result());
}

void build_online_check() {
    g_net.g_current_task = TASK_ONLINE;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Check Online Status.  Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Check Online Status of User");
    set_request_parts();
    // The partner's name is the one put in lower case here, whereas register and unregister pass
    // the user's.
    build_regdata(lower_case_name::partner, "namechat");
    debug_log("Check Online Status. Data=%s \r\n", g_net.g_regdata_log);
    compose_task_request("a=isuseronline&regdata=", "");
}

// The whole answer is taken as the partner's status, so a refusal text also lands in the status
// field before its message appears. The underscore comes and goes on alternate checks: "Online" is
// shown as "Online_" when g_online_mark is 1 and as "Online" on the next check, so an unchanged
// status still visibly refreshes.
void react_online_check() {
    const int refused = text_contains(g_net.gbuf7, "FailCheckIfUserOnLine");
    // Room for a full-length status, the underscore and the terminating zero.
    char shown[SETTINGS_TEXT_CAP + 2];
    {
        std::lock_guard lock(g_app.chat_mutex);
        // A status longer than the field is shown cut rather than leaving an old status in view.
        const std::size_t length = std::min(std::strlen(g_net.gbuf7), SETTINGS_TEXT_CAP);
        std::memcpy(g_app.g_chat_user_status, g_net.gbuf7, length);
        g_app.g_chat_user_status[length] = '\0';
        if (g_net.g_online_mark == 1) {
            std::snprintf(shown, sizeof shown, "%s_", g_app.g_chat_user_status);
        } else {
            std::snprintf(shown, sizeof shown, "%s", g_app.g_chat_user_status);
        }
    }
    g_net.g_online_mark = g_net.g_online_mark == 1 ? 0 : 1;
    // Uses the local copy, so the dialog calls run after chat_mutex is released.
    dlg_set_text(ID_CHAT_STATUS, shown);
    if (refused == 1) {
        dlg_message(WRONG_CREDENTIALS, "Failure To Check If Chat User OnLine", message_kind::information);
    }
    g_app.g_task_online = 0;
    g_net.g_current_task = 0;
}
