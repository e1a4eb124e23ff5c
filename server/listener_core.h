// What the chat server's listener shares between its threads: the Asio types it is built on,
// the I/O threads with their open connections, and the core every connection refers to (the
// options, the worker pools, the TLS pair of new connections, the counts of open connections).
// Included only by the listener's own files, which are the only ones that include Boost.Asio.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/http_listener.h"
#include "server/memory_budget.h"
#include "server/round_robin_pool.h"
#include "server/worker_pool.h"

namespace listener_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;
// Bound to one io_context, which spares them the executor's type erasure.
using socket_type = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using timer_type = asio::basic_waitable_timer<steady, asio::wait_traits<steady>, asio::io_context::executor_type>;

// What one read of a socket takes at most, into its I/O thread's scratch buffer.
inline constexpr std::size_t SCRATCH_SIZE = 64 * 1024;

class connection;

struct io_thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::mutex connections_mutex;  // guards connections
    std::unordered_set<connection*> connections;  // the open ones
    std::vector<char> scratch = std::vector<char>(SCRATCH_SIZE);
    std::mutex thread_mutex;  // guards thread and retiring
    std::thread thread;       // the one running context now
    bool retiring = false;    // context was stopped for thread to hand it to a new thread
};

struct listener_core {
    server_state* state;
    http_listener_options options;
    int max_connections;
    std::vector<std::unique_ptr<io_thread>> io;
    worker_pool fast;
    round_robin_pool hash;  // by client address
    memory_budget budget;
    std::atomic<int> tls_states{0};  // connections holding TLS state now
    std::atomic<steady::rep> last_slow_cut{0};  // steady ticks of the last cut of slow holders asked for
    std::atomic<bool> stopping{false};

    std::mutex tls_mutex;  // guards tls
    std::shared_ptr<asio::ssl::context> tls;  // the pair new TLS connections are served with

    std::mutex count_mutex;  // guards open_count and per_address
    std::condition_variable all_closed;
    std::condition_variable room;  // a connection closed while the listener was full
    int open_count = 0;
    std::unordered_map<std::string, int> per_address;
    std::unordered_map<std::string, int> held_waits_per_address;  // also guarded by count_mutex

    listener_core(server_state* s, const http_listener_options& o, int max_open);

    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    std::shared_ptr<asio::ssl::context> current_tls();

    enum class admission { admitted, over_address, over_total };

    // Counts a new connection from address in. One over its address's limit is counted in
    // all only, for the time its 429 takes; one over the limit in all is not counted.
    admission admit(const std::string& address);

    void closed(const std::string& address, bool counted_for_address);

    int open_now() {
        std::lock_guard<std::mutex> lock(count_mutex);
        return open_count;
    }

    // Waits at most for until fewer than max_connections are open; gives whether they are.
    bool wait_for_room(std::chrono::milliseconds most);

    // An authenticated wait from address is held open: its connection moves from the address's
    // count to that of its held waits, which has an allowance of its own, so that the users of
    // one office behind one address can each hold one. False when that allowance is used up.
    bool hold_wait_for_address(const std::string& address);
    // A connection moved so closes (before closed, which then leaves the address's count alone).
    void held_wait_closed(const std::string& address);
};

}  // namespace listener_io
