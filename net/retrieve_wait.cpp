// Which retrieve the chat server in use takes, learned from its answers (see retrieve_wait.h).
#include "net/retrieve_wait.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "net/net_pacing.h"
#include "net/net_state.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/text_utils.h"

namespace {

constexpr int WAIT_SECONDS = 25;
constexpr const char* OFFER = "waitchattext=";

enum class support { unknown, present, absent };

constexpr std::size_t SHOWN_IDS_KEPT = 256;

struct learned {
    char host[CHAT_SERVER_CAPACITY + 1] = {};
    support state = support::unknown;
    long long shown[SHOWN_IDS_KEPT] = {};
    std::size_t shown_next = 0;
};
learned g_learned;
std::atomic<bool> g_waiting{false};

// What is known of host; a change of server starts again from unknown.
learned& about(const char* host) {
    if (std::strcmp(g_learned.host, host) != 0) {
        g_learned = learned{};
        copy_bounded(g_learned.host, host, CHAT_SERVER_CAPACITY);
    }
    return g_learned;
}

}  // namespace

int wait_seconds_to_ask() {
    // Half the receive's idle limit; the exchange's deadline is the wait's plus a poll's.
    const int within = g_network_pacing.receive_idle_timeout_ms.load() / 2'000;
    if (within < 1) return 1;
    return within < WAIT_SECONDS ? within : WAIT_SECONDS;
}

void note_register_reply(const char* host, const char* after_markup) {
    learned& l = about(host);
    if (std::strncmp(after_markup, OFFER, std::strlen(OFFER)) == 0) l.state = support::present;
}

bool retrieve_by_wait(const char* host) { return about(host).state == support::present; }

bool note_wait_answer(const char* host, wait_answer answer, std::chrono::milliseconds elapsed, int asked_seconds,
                      bool stopping) {
    learned& l = about(host);
    const bool at_once = !stopping && elapsed < std::chrono::milliseconds(asked_seconds * 1'000 / 2);
    if (answer == wait_answer::unknown || (answer == wait_answer::no && at_once)) {
        l.state = support::absent;
    } else if (answer == wait_answer::messages || answer == wait_answer::no) {
        l.state = support::present;
    }
    return l.state == support::present;
}

bool first_showing(const char* host, long long id) {
    learned& l = about(host);
    for (long long seen : l.shown) {
        if (seen == id) return false;
    }
    l.shown[l.shown_next] = id;
    l.shown_next = (l.shown_next + 1) % SHOWN_IDS_KEPT;
    return true;
}

void mark_retrieve_waiting(bool waiting) { g_waiting = waiting; }
bool retrieve_is_waiting() { return g_waiting.load(); }

bool wait_gives_way() {
    if (!g_waiting.load() || g_net.g_current_task.load() != TASK_RETRIEVE) return false;
    if (another_task_asked()) return true;
    // A wait for a partner the user no longer chats with, or under a key since replaced: what
    // it brought would be read with the old one.
    std::lock_guard lock(g_app.chat_mutex);
    return strcasecmp(g_app.g_chat_user_name, g_net.retrieve_partner_name) != 0 ||
           std::strncmp(g_app.g_chat_user_key, g_net.retrieve_partner_key, sizeof g_net.retrieve_partner_key) != 0;
}

bool another_task_asked() {
    // Every other task, the heartbeat's online and delivery checks included: a message that
    // comes meanwhile is answered at once by the next wait, so giving way costs no delay.
    for (const std::atomic<int>* slot : {&g_app.g_task_send, &g_app.g_task_account, &g_app.g_task_unregister,
                                         &g_app.g_task_online, &g_app.g_task_download, &g_app.g_task_list,
                                         &g_app.g_task_delivered}) {
        if (slot->load() > 0) return true;
    }
    return false;
}

void reset_retrieve_wait() {
    g_learned = learned{};
    g_waiting = false;
}
