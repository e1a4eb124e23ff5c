// The sign-off request shared by the dialog thread (which asks), the engine (which serves it
// first and cuts every other exchange) and the heartbeat (which keeps its time limit).
#include "net/sign_off.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "net/net_pacing.h"
#include "net/tasks.h"
#include "state/app_state.h"

namespace {

std::atomic<bool> g_asked{false};
std::atomic<int> g_result{1};
std::atomic<long long> g_asked_at_ms{0};
std::atomic<bool> g_engine_ended{false};

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void begin_sign_off(int dialog_result) {
    // Only the dialog thread asks, so the check and the stores below cannot interleave.
    if (g_asked.load()) return;
    g_result = dialog_result;
    g_asked_at_ms = now_ms();
    g_asked = true;
    g_app.g_task_unregister = TASK_UNREGISTER_AND_END;
}

bool sign_off_asked() { return g_asked.load(); }

int sign_off_result() { return g_asked.load() ? g_result.load() : 1; }

bool sign_off_overdue() {
    return g_asked.load() && now_ms() - g_asked_at_ms.load() >= g_network_pacing.sign_off_limit_ms.load();
}

void sign_off_note_engine(bool running) { g_engine_ended = !running; }

void finish_sign_off() {
    while (g_asked.load() && !g_engine_ended.load() && !sign_off_overdue()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void reset_sign_off() {
    g_engine_ended = false;
    g_asked = false;
    g_result = 1;
    g_asked_at_ms = 0;
}
