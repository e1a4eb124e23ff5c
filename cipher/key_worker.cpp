// The key worker: counts its passes into the hidden box 4014 and, on request, builds a new
// 62-character key from the secure random source, with progress in the status line.
#include "cipher/key_worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sodium.h>

#include "state/app_state.h"
#include "platform/secure_random.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"

namespace {

constexpr auto PASS_PAUSE = std::chrono::milliseconds(700);
// A working source rejects a draw for 62 with probability 4 / 2^32; this many in a row means
// it is broken.
constexpr int MAX_REJECTED_DRAWS = 64;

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

bool os_random_u32(std::uint32_t* value) { return secure_random_fill(value, sizeof *value); }

const char* progress_text(int position) {
    for (const progress_step& step : PROGRESS) {
        if (step.position == position) return step.text;
    }
    return nullptr;
}

void generate_key() {
    g_new_key[0] = '\0';
    for (int p = 0; p < KEY_LENGTH; ++p) {
        const int value = uniform_draw(KEY_LENGTH, os_random_u32);
        if (value < 0) {
            // Without a secure source no key is made at all: a weak one would be worse.
            sodium_memzero(g_new_key, sizeof g_new_key);
            dlg_set_text(ID_STATUS_LINE, "Key Create: failed, no secure random source.");
            return;
        }
        g_new_key[p] = KEY_ALPHABET[value];
        g_new_key[p + 1] = '\0';
        if (const char* text = progress_text(p)) dlg_set_text(ID_STATUS_LINE, text);
    }
    dlg_set_text(ID_ADDR_KEY, g_new_key);
    sodium_memzero(g_new_key, sizeof g_new_key);
}

}  // namespace

int uniform_draw(int bound, random_source source) {
    if (bound < 1) return -1;
    const auto span = static_cast<std::uint64_t>(bound);
    // The largest whole multiple of bound that 32 bits can hold.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / span * span;
    for (int attempt = 0; attempt < MAX_REJECTED_DRAWS; ++attempt) {
        std::uint32_t raw = 0;
        if (!source(&raw)) return -1;
        if (raw < limit) return static_cast<int>(raw % span);
    }
    return -1;
}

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
