// What the listener's threads share (see listener_core.h): how many I/O threads and awake
// workers it runs, and the counts of open connections.
#include "server/listener_core.h"

#include <algorithm>

#include "server/usable_cores.h"

namespace listener_io {

namespace {

// I/O threads by default. In plain HTTP their work per request is a few system calls, and with
// one per core each of them woke for about one event at a time; with one per three cores each
// wake takes several, and under ApacheBench on 15 cores the server answered about a tenth more
// polls a second. A TLS handshake is CPU work on the I/O thread, so with TLS there is one per
// core.
int io_threads_for(const http_listener_options& options) {
    if (options.io_threads > 0) return options.io_threads;
    if (!options.tls_cert.empty()) return usable_cores();
    return std::max(2, usable_cores() / 3);
}

// Workers of the request pool kept awake at most (see worker_pool.h). With the database in the
// process a poll is CPU work, and half the cores' worth of awake workers kept them busy: under
// ApacheBench on 15 cores, 7 awake of the 64 answered about an eighth more polls a second than 64
// woken freely. A database elsewhere keeps workers waiting on round trips, which the pool cannot see,
// so they are not held back then.
int awake_workers_for(const http_listener_options& options, const chat_store& store) {
    if (options.awake_workers > 0) return options.awake_workers;
    if (store.ops == nullptr || store.ops->reads_wait_on_network) return 0;
    return std::max(2, usable_cores() / 2);
}

}  // namespace

listener_core::listener_core(server_state* s, const http_listener_options& o, int max_open)
    : state(s),
      options(o),
      max_connections(max_open),
      fast("zuvi-work", std::max(1, o.threads), static_cast<std::size_t>(std::max(1, o.max_waiting)),
           awake_workers_for(o, s->store)),
      hash("zuvi-hash", o.hash_threads > 0 ? o.hash_threads : usable_cores(),
           static_cast<std::size_t>(std::max(1, o.max_waiting)),
           round_robin_pool::share_of(static_cast<std::size_t>(std::max(1, o.max_waiting)))),
      budget(o.memory_budget > 0 ? o.memory_budget : default_memory_budget()) {
    const int n = io_threads_for(options);
    for (int i = 0; i < n; ++i) io.push_back(std::make_unique<io_thread>());
}

std::shared_ptr<asio::ssl::context> listener_core::current_tls() {
    std::lock_guard<std::mutex> lock(tls_mutex);
    return tls;
}

listener_core::admission listener_core::admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(count_mutex);
    if (open_count >= max_connections) return admission::over_total;
    ++open_count;
    state->metrics.connections_open.store(open_count, std::memory_order_relaxed);
    auto it = per_address.find(address);
    if (it != per_address.end() && it->second >= options.max_connections_per_address) {
        return admission::over_address;
    }
    ++per_address[address];
    return admission::admitted;
}

void listener_core::closed(const std::string& address, bool counted_for_address) {
    std::lock_guard<std::mutex> lock(count_mutex);
    auto it = counted_for_address ? per_address.find(address) : per_address.end();
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
    state->metrics.connections_open.store(--open_count, std::memory_order_relaxed);
    if (open_count == max_connections - 1) room.notify_all();
    if (open_count == 0) all_closed.notify_all();
}

bool listener_core::wait_for_room(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(count_mutex);
    return room.wait_for(lock, most, [this] { return open_count < max_connections; });
}

}  // namespace listener_io

namespace listener_io {

bool listener_core::hold_wait_for_address(const std::string& address) {
    std::lock_guard<std::mutex> lock(count_mutex);
    int& held = held_waits_per_address[address];
    if (held >= options.max_held_waits_per_address) {
        if (held == 0) held_waits_per_address.erase(address);
        return false;
    }
    ++held;
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
    return true;
}

void listener_core::held_wait_closed(const std::string& address) {
    std::lock_guard<std::mutex> lock(count_mutex);
    auto it = held_waits_per_address.find(address);
    if (it != held_waits_per_address.end() && --it->second <= 0) held_waits_per_address.erase(it);
}

}  // namespace listener_io
