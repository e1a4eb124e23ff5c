// The task engine and the heartbeat: the slots set by the dialog and the heartbeat are served
// one tsk02 task per pass in a fixed priority order, after the server list when it is asked
// for; the sign-off goes ahead of them all. A failed exchange is tried again on the next passes
// and dropped after TASK_ATTEMPTS (a poll at once when a message waits to go out), except a send (the outgoing queue tries it again later, see
// net/send_chat_task.h) and the sign-off (which ends the program at once); a task asked for
// while no chat server is known waits for the list, which is fetched again. Every exchange with
// the chat server is reported to net/server_failover.h, which moves to another server after
// FAILOVER_FAILURES failures in a row, whichever tasks they were.
#include "net/task_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "net/awaiting_delivery.h"
#include "net/http_exchange.h"
#include "net/net_pacing.h"
#include "net/net_state.h"
#include "net/outgoing_queue.h"
#include "net/retrieve_wait.h"
#include "net/send_chat_task.h"
#include "net/server_failover.h"
#include "net/sign_off.h"
#include "net/status_markup.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"

namespace {

std::atomic<int>* slot_of(int task) {
    switch (task) {
        case TASK_REGISTER: return &g_app.g_task_account;
        case TASK_UNREGISTER:
        case TASK_UNREGISTER_AND_END: return &g_app.g_task_unregister;
        case TASK_ONLINE: return &g_app.g_task_online;
        case TASK_SEND: return &g_app.g_task_send;
        case TASK_RETRIEVE: return &g_app.g_task_retrieve;
        case TASK_DOWNLOAD: return &g_app.g_task_download;
        case TASK_LIST: return &g_app.g_task_list;
        case TASK_DELIVERED: return &g_app.g_task_delivered;
        default: return nullptr;
    }
}

bool any_task_asked() {
    for (int task : {TASK_REGISTER, TASK_UNREGISTER, TASK_ONLINE, TASK_SEND, TASK_RETRIEVE, TASK_DOWNLOAD, TASK_LIST,
                     TASK_DELIVERED}) {
        if (slot_of(task)->load() > 0) return true;
    }
    return false;
}

bool slot_holds(int task) { return slot_of(task)->load() == task; }

// Set when a failed poll gave way to a waiting message (engine thread only).
bool g_send_first = false;
bool serving(int task) { return g_net.g_current_task.load() == task; }

// Gives up on the task in g_current_task. Its slot is cleared only while it still asks for this
// task, so a request that replaced it meanwhile is served next. Gives false when the program
// is to end (a dropped "Quit ZuviChat").
bool drop_current_task() {
    const int task = g_net.g_current_task.load();
    int expected = task;
    slot_of(task)->compare_exchange_strong(expected, 0);
    g_net.g_current_task = 0;
    g_net.failed_attempts = 0;
    g_net.g_show_steps = 1;
    if (task == TASK_UNREGISTER_AND_END) {
        dlg_end(sign_off_result());
        return false;
    }
    return true;
}

bool after_failed_exchange() {
    const int task = g_net.g_current_task.load();
    // Signing off has no time for a second try.
    if (task == TASK_UNREGISTER_AND_END) return drop_current_task();
    if (task == TASK_SEND) {
        if (last_exchange_failure() == exchange_failure::cut) {
            send_chat_cut();
        } else {
            send_chat_failed();
        }
        return true;
    }
    // A poll the heartbeat asks for again soon never keeps a waiting message from going out.
    const bool poll = task == TASK_RETRIEVE || task == TASK_ONLINE || task == TASK_DELIVERED;
    if (poll && (g_app.g_task_send.load() == TASK_SEND || outgoing_oldest_due() == 1)) {
        // ...nor does the next poll the heartbeat asked for meanwhile: the message goes first.
        g_send_first = true;
        return drop_current_task();
    }
    if (last_exchange_failure() == exchange_failure::cut) {
        // Cut for the sign-off: the slot stays, the sign-off is built on the next pass.
        g_net.g_current_task = 0;
        g_net.failed_attempts = 0;
        g_net.g_show_steps = 1;
        return true;
    }
    if (++g_net.failed_attempts < TASK_ATTEMPTS) return true;
    char status[PATH_CAP + TASK_LABEL_CAPACITY + 100];
    std::snprintf(status, sizeof status, "Could not reach %s: \"%s\" was given up after %d attempts.",
                  g_app.g_req_host, g_net.g_task_label, TASK_ATTEMPTS);
    // A server refused for its certificate says why, which another attempt would not change.
    const char* refused = std::strstr(g_net.g_step_line, TLS_REFUSAL_TEXT);
    if (refused != nullptr) {
        append_bounded(status, " The server was refused: ", sizeof status - 1);
        char reason[sizeof status];
        copy_bounded(reason, refused + std::strlen(TLS_REFUSAL_TEXT), sizeof reason - 1);
        strip_breaks(reason);
        append_bounded(status, reason, sizeof status - 1);
    }
    dlg_set_text(ID_STATUS_LINE, status);
    return drop_current_task();
}

// A tsk02 task cannot go anywhere yet: say so, and ask for the list again, at most every
// server_list_refetch_ms. Gives false when the program is to end.
bool wait_for_chat_server() {
    if (g_app.g_task_unregister.load() == TASK_UNREGISTER_AND_END) {
        // Nobody to unregister from: "Quit ZuviChat" ends at once.
        g_app.g_task_unregister = 0;
        dlg_end(sign_off_result());
        return false;
    }
    // A master refused for its certificate stays named: the fetch again will not change it.
    const char* refusal = server_list_refusal();
    if (refusal[0] == '\0') {
        dlg_set_text(ID_STATUS_LINE, "No chat server is known yet: fetching the server list again.");
    } else {
        char status[STEP_LINE_CAPACITY + PATH_CAP + 200];
        std::snprintf(status, sizeof status,
                      "No chat server is known yet: the master server %s was refused: %s. Fetching the server list "
                      "again.",
                      g_app.g_req_host, refusal);
        dlg_set_text(ID_STATUS_LINE, status);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_net.last_server_list_fetch);
    if (!g_net.server_list_fetched_once || since.count() >= g_network_pacing.server_list_refetch_ms.load()) {
        g_app.g_get_server_list = 1;
    }
    return true;
}

void run_builders() {
    // The sign-off goes ahead of everything that waits.
    if (g_app.g_task_unregister.load() == TASK_UNREGISTER_AND_END && serving(0)) {
        build_unregister(TASK_UNREGISTER_AND_END);
    }
    // A message that a failed poll gave way to goes before the next poll.
    if (g_send_first && slot_holds(TASK_SEND) && serving(0)) build_send_chat();
    g_send_first = false;
    if (slot_holds(TASK_REGISTER) && serving(0)) build_register();
    const int unregister = g_app.g_task_unregister.load();
    if ((unregister == TASK_UNREGISTER || unregister == TASK_UNREGISTER_AND_END) && serving(0)) {
        build_unregister(unregister);
    }
    if (slot_holds(TASK_ONLINE) && serving(0)) build_online_check();
    if (slot_holds(TASK_SEND) && serving(0)) build_send_chat();
    // A wait would give way at once to any task asked besides it: that task goes first.
    const bool wait_yields = retrieve_by_wait(g_app.g_req_host) && another_task_asked();
    if (slot_holds(TASK_RETRIEVE) && serving(0) && !wait_yields) build_retrieve_chat();
    if (slot_holds(TASK_DOWNLOAD) && serving(0)) build_download();
    if (slot_holds(TASK_LIST) && serving(0)) build_list();
    if (slot_holds(TASK_DELIVERED) && serving(0)) build_delivered_check();
}

// Gives false when the program is to end.
bool run_reactions() {
    if (slot_holds(TASK_REGISTER) && serving(TASK_REGISTER)) react_register();
    if (slot_holds(TASK_UNREGISTER) && serving(TASK_UNREGISTER)) react_unregister();
    if (slot_holds(TASK_UNREGISTER_AND_END) && serving(TASK_UNREGISTER_AND_END)) {
        react_unregister_and_end();
        return false;
    }
    if (slot_holds(TASK_ONLINE) && serving(TASK_ONLINE)) react_online_check();
    if (slot_holds(TASK_SEND) && serving(TASK_SEND)) react_send_chat();
    if (slot_holds(TASK_RETRIEVE) && serving(TASK_RETRIEVE)) react_retrieve_chat();
    if (slot_holds(TASK_DOWNLOAD) && serving(TASK_DOWNLOAD)) react_download();
    if (slot_holds(TASK_LIST) && serving(TASK_LIST)) react_list();
    if (slot_holds(TASK_DELIVERED) && serving(TASK_DELIVERED)) react_delivered_check();
    // The slot was given another request while this one was served (an unregister turned into
    // "Quit ZuviChat"): no reaction matched, and the new request is built on the next pass.
    g_net.g_current_task = 0;
    return true;
}

// Gives false when the program is to end.
bool serve_task() {
    run_builders();
    const int task = g_net.g_current_task.load();
    if (task == 0) return true;
    if (slot_holds(TASK_DOWNLOAD) && task == TASK_DOWNLOAD) {
        dlg_message(
            "Your file will be downloaded now, when you close this Message Box.\r\n\r\nPlease be patient and wait "
            "for it to complete.\r\n\r\nWhen the download is complete, another Message Box will pop up.\r\n\r\n"
            "Please close this Message Box now to start the download.",
            "Please Be Patient", message_kind::information);
    }
    const exchange_result result = http_exchange(CHANNEL_TSK02);
    if (result != exchange_result::done) {
        failover_note_exchange(g_app.g_req_host, result == exchange_result::refused, last_exchange_failure());
    }
    switch (result) {
        case exchange_result::failed: return after_failed_exchange();
        case exchange_result::refused:
            if (task == TASK_SEND) {
                send_chat_unreadable();
                return true;
            }
            return drop_current_task();
        case exchange_result::done: break;
    }
    g_net.failed_attempts = 0;
    read_status_markup(g_net.tsk02.body, CHANNEL_TSK02);
    // Whatever the task, a reply that carries the balance sets the label.
    if (text_contains(g_net.gbuf7, "Balance=") == 1) read_balance();
    // A server that has lost its storage answers, but serves nothing: it counts as failing.
    failover_note_exchange(g_app.g_req_host, text_contains(g_net.gbuf7, "FailServerError") == 0,
                           exchange_failure::none);
    complete_step8(CHANNEL_TSK02);
    return run_reactions();
}

// The engine idles, and a task is asked for: the pause between passes ends for it.
bool task_waits_for_engine() { return serving(0) && any_task_asked(); }

bool delivered_check_due() {
    std::lock_guard lock(g_app.chat_mutex);
    return awaiting_delivery_any() == 1;
}

void show_number(int id, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    dlg_set_text(id, text);
}

}  // namespace

bool partner_chosen() {
    std::lock_guard lock(g_app.chat_mutex);
    return g_app.g_chat_user_name[0] != '\0' && strcasecmp(g_app.g_chat_user_name, CHAT_USER_NAME_NOT_SET) != 0;
}

bool task_engine_pass() {
    int pass = g_net.g_engine_pass.load() + 2;
    if (pass >= 10) pass = 1;
    g_net.g_engine_pass = pass;

    if (g_app.g_get_server_list.load() == 1 && !sign_off_asked()) run_server_list_task();

    ask_for_due_send();
    if (any_task_asked()) {
        const bool go_on = serving(0) && g_net.g_chat_server[0] == '\0' ? wait_for_chat_server() : serve_task();
        if (!go_on) return false;
    }
    failover_show_notice();
    show_number(ID_CURRENT_TASK, g_net.g_current_task.load());
    show_number(ID_ENGINE_PASS, g_net.g_engine_pass.load());
    return true;
}

void task_engine() {
    // Nothing has been built yet: the destination is still the master server start-up chose.
    failover_remember_master(g_app.g_req_host);
    sign_off_note_engine(true);
    while (!network_workers_stopping()) {
        if (!task_engine_pass()) break;
        pace_sleep_until(g_network_pacing.pass_delay_ms, task_waits_for_engine);
    }
    sign_off_note_engine(false);
}

void heartbeat_tick(heartbeat_counters& counters) {
    // The sign-off's time limit holds whatever the engine is doing.
    if (!counters.ended_overdue_sign_off && sign_off_overdue()) {
        counters.ended_overdue_sign_off = true;
        dlg_set_text(ID_STATUS_LINE, "Signing off took too long: ZuviChat ends without waiting for the server.");
        dlg_end(sign_off_result());
    }
    int blink = g_net.g_blink_count.load() + 1;
    if (blink == 3) blink = 0;
    g_net.g_blink_count = blink;
    dlg_set_text(ID_ACTIVITY_MARKER, blink == 0 ? "---" : " ");

    if (++counters.k == 7) {
        counters.k = 0;
        if (partner_chosen()) {
            g_app.g_partner_armed = 1;
            g_app.g_task_online = TASK_ONLINE;
        }
        // With the online check, and only while a sent message waits to be reported delivered.
        if (g_app.g_i_am_online.load() == 1 && !sign_off_asked() && delivered_check_due()) {
            g_app.g_task_delivered = TASK_DELIVERED;
        }
    }
    if (++counters.t == 13) counters.t = 1;
    if (g_app.g_i_am_online.load() == 1 && g_app.g_partner_armed.load() == 1) g_net.g_retrieve_wanted = 1;
    if (g_net.g_retrieve_wanted.load() == 1 && (counters.t == 1 || counters.t == 5 || counters.t == 9)) {
        g_app.g_task_retrieve = TASK_RETRIEVE;
        g_net.g_retrieve_wanted = 0;
    }
}

void heartbeat() {
    heartbeat_counters counters;
    while (!network_workers_stopping()) {
        heartbeat_tick(counters);
        // Short ticks while signing off, so its time limit is kept to the tick.
        const int tick = g_network_pacing.tick_ms.load();
        pace_sleep(sign_off_asked() ? std::min(tick, 100) : tick);
    }
}
