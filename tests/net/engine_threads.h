// Test support for the threaded client tests: waiting (bounded) for what the engine and the
// heartbeat threads do, and running both threads for the life of a record.
#pragma once

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/net_pacing.h"
#include "net/task_engine.h"
#include "state/app_state.h"
#include "state/text_utils.h"

// Waits until done() holds, at most limit_ms; gives whether it did.
template <typename F>
bool eventually(F done, int limit_ms = 30'000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The engine and the heartbeat, from construction to destruction.
struct running_workers {
    std::thread engine{task_engine};
    std::thread beat{heartbeat};
    ~running_workers() {
        stop_network_workers();
        engine.join();
        beat.join();
        allow_network_workers();
    }
};

// The user's settings as the settings page saves them.
inline void be(const char* name, const char* password, const char* account) {
    std::lock_guard lock(g_app.settings_mutex);
    copy_bounded(g_app.g_my_user_name, name, SETTINGS_TEXT_CAP);
    copy_bounded(g_app.g_my_user_pw, password, SETTINGS_TEXT_CAP);
    copy_bounded(g_app.g_my_acct_num, account, SETTINGS_TEXT_CAP);
}
