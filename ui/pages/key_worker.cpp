// The key worker: counts its passes into the hidden box 4014 and, on request, builds a new
// 62-character key from the secure random source, with progress in the status line.
#include "ui/pages/key_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sodium.h>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"

namespace {

constexpr auto PASS_PAUSE = std::chrono::milliseconds(700);

struct progress_step {
    int position;
    const char* text;
};

constexpr progress_step PROGRESS[] = {
    {0, "Key Create: 1% ="},           {6, "Key Create: 10% =="},          {12, "Key Create: 20% ==="},
    {18, "Key Create: 30% ===="},      {24, "Key Create: 40% ====="},      {30, "Key Create: 50% ======"},
    {36, "Key Create: 60% ======="},   {42, "Key Create: 70% ========"},   {48, "Key Create: 80% ========="},
    {54, "Key Create: 90% =========="}, {61, "Key Create: 100% ============"},
};

// The worker's own: the pass counter and the key being built.
int g_key_worker_tick = 0;
char g_new_key[KEY_LENGTH + 1];

std::mutex g_stop_mutex;
std::condition_variable g_stop_signal;
bool g_stop_requested = false;

const char* progress_text(int position) {
    for (const progress_step& step : PROGRESS) {
        if (step.position == position) return step.text;
    }
    return nullptr;
}

void show_progress(int position) {
    if (const char* text = progress_text(position)) dlg_set_text(ID_STATUS_LINE, text);
}

void generate_key() {
    if (!draw_random_key(g_new_key, secure_random_source, show_progress)) {
        dlg_set_text(ID_STATUS_LINE, "Key Create: failed, no secure random source.");
        return;
    }
    dlg_set_text(ID_ADDR_KEY, g_new_key);
    sodium_memzero(g_new_key, sizeof g_new_key);
}

}  // namespace

void key_worker_pass() {
    g_key_worker_tick = g_key_worker_tick + 1;
    if (g_key_worker_tick >= 10) g_key_worker_tick = 1;
    char tick[16];
    std::snprintf(tick, sizeof tick, "%d", g_key_worker_tick);
    dlg_set_text(ID_KEY_WORKER_TICK, tick);

    if (g_app.g_key_request.load() == 1) {
        generate_key();
        // Cleared after delivery: a press during the generation leaves no second request.
        g_app.g_key_request.store(0);
    }
}

void key_worker() {
    std::unique_lock lock(g_stop_mutex);
    while (!g_stop_requested) {
        lock.unlock();
        key_worker_pass();
        lock.lock();
        g_stop_signal.wait_for(lock, PASS_PAUSE, [] { return g_stop_requested; });
    }
    g_stop_requested = false;
}

void stop_key_worker() {
    {
        std::lock_guard lock(g_stop_mutex);
        g_stop_requested = true;
    }
    g_stop_signal.notify_all();
}
