// The move to another chat server after FAILOVER_FAILURES failed exchanges in a row.
#include "net/server_failover.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "net/net_state.h"
#include "net/sign_off.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"

namespace {

constexpr std::size_t NOTICE_CAPACITY = 2 * PATH_CAP + 100;

struct failover_state {
    char master[PATH_CAP + 1] = "";
    int failures_in_a_row = 0;
    char failing_host[PATH_CAP + 1] = "";  // the host those failures were with
    bool due = false;
    bool moved_this_run = false;
    char notice[NOTICE_CAPACITY + 1] = "";
    char field[CHAT_SERVER_CAPACITY + 1] = "";
};

failover_state g_failover;

bool same_host(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int field_count(const char* list) { return list[0] == '\0' ? 0 : count_char(list, ';') + 1; }

// Field n of list, trimmed as the list task trims the chosen server.
const char* field_of(const char* list, int n) {
    return nth_field_trimmed(g_failover.field, list, n, ';', CHAT_SERVER_CAPACITY);
}

// The task in hand was built for the server left behind: it is built again on this pass.
void restart_task_in_hand() {
    const int task = g_net.g_current_task.load();
    if (task == 0 || task == TASK_UNREGISTER_AND_END) return;
    g_net.g_current_task = 0;
    g_net.failed_attempts = 0;
    g_net.g_show_steps = 1;
}

}  // namespace

void failover_note_exchange(const char* host, bool answered, exchange_failure failure) {
    if (answered) {
        g_failover.failures_in_a_row = 0;
        return;
    }
    // A server whose certificate cannot be verified did answer: its reason stays in the
    // status line for the user, who has a setting to fix, and nothing moves on it.
    if (failure == exchange_failure::cut || failure == exchange_failure::untrusted) return;
    if (!same_host(host, g_failover.failing_host)) {
        copy_bounded(g_failover.failing_host, host, PATH_CAP);
        g_failover.failures_in_a_row = 0;
    }
    if (++g_failover.failures_in_a_row < FAILOVER_FAILURES) return;
    g_failover.failures_in_a_row = 0;
    // A task built before the list changed the chosen server: the chosen one is not to blame.
    if (!same_host(host, g_net.g_chat_server)) return;
    g_failover.due = true;
    g_app.g_get_server_list = 1;
}

bool failover_due() { return g_failover.due; }

void failover_remember_master(const char* entry) { copy_bounded(g_failover.master, entry, PATH_CAP); }

bool failover_master_host(char* entry, std::size_t capacity) {
    entry[0] = '\0';
    if (g_failover.master[0] == '\0' || std::strlen(g_failover.master) > capacity) return false;
    copy_bounded(entry, g_failover.master, capacity);
    return true;
}

bool next_chat_server(const char* list, const char* failed, int choice, char* next, std::size_t capacity) {
    next[0] = '\0';
    const int count = field_count(list);
    int failed_at = 0;
    for (int n = 1; n <= count && failed_at == 0; ++n) {
        if (same_host(field_of(list, n), failed)) failed_at = n;
    }
    auto usable = [&](int n) {
        const char* field = field_of(list, n);
        return field[0] != '\0' && !same_host(field, failed);
    };
    int pick = 0;
    if (failed_at > 0) {
        for (int step = 1; step < count && pick == 0; ++step) {
            const int n = (failed_at - 1 + step) % count + 1;
            if (usable(n)) pick = n;
        }
    } else {
        if (choice >= 1 && choice <= count && usable(choice)) pick = choice;
        for (int n = 1; n <= count && pick == 0; ++n) {
            if (usable(n)) pick = n;
        }
    }
    if (pick == 0) return false;
    copy_bounded(next, field_of(list, pick), capacity);
    return true;
}

void failover_move() {
    g_failover.due = false;
    char failed[CHAT_SERVER_CAPACITY + 1];
    copy_bounded(failed, g_net.g_chat_server, CHAT_SERVER_CAPACITY);
    int choice = 1;
    if (g_app.g_use_serv2.load() == 1) choice = 2;
    if (g_app.g_use_serv3.load() == 1) choice = 3;
    char next[CHAT_SERVER_CAPACITY + 1];
    if (!next_chat_server(g_net.g_server_list, failed, choice, next, CHAT_SERVER_CAPACITY)) {
        std::snprintf(g_failover.notice, sizeof g_failover.notice,
                      "Staying on %.*s: it did not answer, and the server list names no other server",
                      static_cast<int>(PATH_CAP), failed);
        return;
    }
    copy_bounded(g_net.g_chat_server, next, CHAT_SERVER_CAPACITY);
    g_failover.moved_this_run = true;
    std::snprintf(g_failover.notice, sizeof g_failover.notice, "Moved to %.*s: %.*s did not answer",
                  static_cast<int>(PATH_CAP), next, static_cast<int>(PATH_CAP), failed);
    restart_task_in_hand();
    // Presence lives with the server the user registered on: the new one is told too.
    if (g_app.g_i_am_online.load() == 1 && !sign_off_asked()) g_app.g_task_account = TASK_REGISTER;
}

bool failover_keeps_chat_server() {
    if (!g_failover.moved_this_run || g_net.g_chat_server[0] == '\0') return false;
    const int count = field_count(g_net.g_server_list);
    for (int n = 1; n <= count; ++n) {
        if (same_host(field_of(g_net.g_server_list, n), g_net.g_chat_server)) return true;
    }
    return false;
}

void failover_show_notice() {
    if (g_failover.notice[0] == '\0') return;
    dlg_set_text(ID_STATUS_LINE, g_failover.notice);
    g_failover.notice[0] = '\0';
}

void reset_failover() { g_failover = failover_state{}; }
