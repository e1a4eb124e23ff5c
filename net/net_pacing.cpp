// The pacing record and the stop request of the network workers.
#include "net/net_pacing.h"

#include <algorithm>
#include <chrono>
#include <thread>

// Holds the pacing values the network workers read and the flag that asks them to stop. The values
// are atomics, so one can be changed while a worker runs. A pause in pace_sleep ends at its
// deadline or soon after the flag is raised, and the flag stays up until allow_network_workers
// lowers it.
network_pacing g_network_pacing;

namespace {

std::atomic<bool> g_stop_requested{false};

// Short enough that a stop request ends a long pause promptly.
constexpr int SLEEP_SLICE_MS = 10;
// How soon the engine's pause sees a task asked for: a click on Send goes out within it.
constexpr int ASKED_SLICE_MS = 5;

}  // namespace

void restore_product_pacing() {
    const network_pacing product;
    g_network_pacing.step_delay_ms = product.step_delay_ms.load();
    g_network_pacing.download_delay_ms = product.download_delay_ms.load();
    g_network_pacing.pass_delay_ms = product.pass_delay_ms.load();
    g_network_pacing.tick_ms = product.tick_ms.load();
    g_network_pacing.connect_timeout_ms = product.connect_timeout_ms.load();
    g_network_pacing.receive_idle_timeout_ms = product.receive_idle_timeout_ms.load();
    g_network_pacing.server_list_refetch_ms = product.server_list_refetch_ms.load();
    g_network_pacing.exchange_deadline_ms = product.exchange_deadline_ms.load();
    g_network_pacing.poll_deadline_ms = product.poll_deadline_ms.load();
    g_network_pacing.transfer_deadline_ms = product.transfer_deadline_ms.load();
    g_network_pacing.slow_reply_window_ms = product.slow_reply_window_ms.load();
    g_network_pacing.slow_reply_least_bytes = product.slow_reply_least_bytes.load();
    g_network_pacing.retry_first_ms = product.retry_first_ms.load();
    g_network_pacing.retry_longest_ms = product.retry_longest_ms.load();
    g_network_pacing.sign_off_exchange_ms = product.sign_off_exchange_ms.load();
    g_network_pacing.sign_off_limit_ms = product.sign_off_limit_ms.load();
}

void stop_network_workers() { g_stop_requested = true; }
void allow_network_workers() { g_stop_requested = false; }
bool network_workers_stopping() { return g_stop_requested.load(); }

void pace_sleep(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop_requested.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // The cast drops fractions: with 0.4 ms left, left is 0, and the added 1 prevents a busy
        // loop of zero sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left + 1, SLEEP_SLICE_MS)));
    }
}

void pace_sleep_until(int ms, bool (*done)()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop_requested.load() && !done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left + 1, ASKED_SLICE_MS)));
    }
}
