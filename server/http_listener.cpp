// The chat server's listener (see http_listener.h): the listening addresses, the threads that
// accept on them and the I/O threads the connections live on, and the start and stop of it all.
// The listener's own files are the only ones that include Boost.Asio and Boost.Beast: this one,
// listener_core, connection, connection_stream and request_reader.
#include "server/http_listener.h"

#include <boost/asio/post.hpp>

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/connection_log.h"
#include "server/http_reply.h"
#include "server/listener_core.h"
#include "server/tls_context.h"
#include "server/usable_cores.h"

using namespace listener_io;

namespace {

constexpr int LISTEN_BACKLOG = 4096;
// Open files kept for everything but connections: the database and its journal, the log,
// the I/O threads' event descriptors.
constexpr rlim_t FILES_RESERVED = 256;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// From an eighth below the cap of open connections, the ones that have not sent a whole head
// within FULL_HEAD_TIMEOUT of their accept are cut, at most every SHED_INTERVAL, so that idle
// and dripping connections cannot keep a real request out. At the cap, the accept that asks
// for it waits up to SHED_INTERVAL for the room this makes.
constexpr auto FULL_HEAD_TIMEOUT = std::chrono::milliseconds(1'000);
constexpr auto SHED_INTERVAL = std::chrono::milliseconds(100);
// Every TRIM_INTERVAL, once a burst that held TRIM_AFTER_PEAK of bodies and replies is over
// (less than a sixteenth of that held now), the allocator gives its free memory back to the
// system: glibc keeps what a burst freed in its arenas otherwise.
constexpr auto TRIM_INTERVAL = std::chrono::seconds(2);
constexpr std::size_t TRIM_AFTER_PEAK = 16 * 1024 * 1024;
// The same after a burst of TLS connections, whose state (some tens of KB each) the budget does
// not count: once TRIM_AFTER_TLS_STATES of them were open at a tick and a sixteenth of that is now.
constexpr int TRIM_AFTER_TLS_STATES = 256;
// malloc_trim gives back the free chunks inside each arena, but the free top of the arenas of
// threads other than the first only when it passes the trim threshold, which glibc raises to
// twice the largest mmapped chunk freed so far (up to 64 MB): after a burst every I/O thread's
// arena kept some 10 MB resident. Fixed thresholds end that rise: a free top above TOP_KEPT goes
// back as it forms, and a chunk of MMAP_FROM or more (a megabyte reply, not a request's body)
// is a mapping of its own, gone when freed.
constexpr int TOP_KEPT = 1024 * 1024;
constexpr int MMAP_FROM = 512 * 1024;

// Answers at once on the accepting thread, without reading the request: there is no room left
// to hold the connection while the client reads. What the client sent
// is discarded before and after, so that the close does not reset the reply away.
void refuse_at_accept(listener_core& core, int fd, const std::string& address, int status, const char* word) {
    count_refused_connection(&core.state->metrics, word);
    char scratch[4096];
    for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    std::string reply = refusal_reply(status);
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
    log_entry e;
    e.address = address;
    e.http_status = status;
    e.outcome = word;
    e.end = "refused";
    core.log(log_line(e));
}

// Raises the soft limit of open files towards what max_connections need. Gives how many
// connections the limit leaves room for, at most max_connections.
int room_for_connections(int max_connections) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return max_connections;
    rlim_t need = static_cast<rlim_t>(max_connections) + FILES_RESERVED;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
        rlimit raised = r;
        raised.rlim_cur = (r.rlim_max == RLIM_INFINITY || r.rlim_max >= need) ? need : r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need) return max_connections;
    return static_cast<int>(r.rlim_cur > 2 * FILES_RESERVED ? r.rlim_cur - FILES_RESERVED : r.rlim_cur / 2);
}

bool is_out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Threads accepting on one address: on many cores, a single thread handing every connection
// out would be the first to run out of time under load. The plain address beside TLS has one.
int accept_threads_for(const http_listener_options& options, bool listen_address) {
    if (!listen_address) return 1;
    return options.accept_threads > 0 ? options.accept_threads : std::clamp(usable_cores() / 4, 1, 4);
}

}  // namespace

// Runs an I/O thread's context until it is out of work (the listener stops). After a burst of
// TLS connections the thread is asked to retire: it hands the context, with every handler and
// wait it holds, to a new thread and ends. A thread's own cache of small freed blocks (glibc's
// tcache) and OpenSSL's state of the thread are given back only when it ends, and no trim
// reaches them before: after a burst of TLS handshakes they held some megabytes over the I/O
// threads, scattered so that whole pages of their arenas stayed resident.
void run_io_thread(io_thread* io, listener_core* core) {
    ::pthread_setname_np(::pthread_self(), "zuvi-io");
    for (;;) {
        io->context.run();
        std::lock_guard<std::mutex> lock(io->thread_mutex);
        if (!io->retiring) return;
        io->retiring = false;
        io->context.restart();
        // A listener that stops joins the thread it finds: this one goes on instead.
        if (core->stopping) continue;
        std::thread self = std::move(io->thread);
        io->thread = std::thread([io, core, self = std::move(self)]() mutable {
            self.join();
            run_io_thread(io, core);
        });
        return;
    }
}

// One listening address, TLS or plain. The socket is never registered with an I/O thread's
// reactor: threads of its own accept on it, blocking, so that the kernel wakes one of them per
// connection, and hand each connection to an I/O thread in turn.
struct accept_point {
    int fd = -1;
    bool tls;
    int port = 0;
    std::vector<std::thread> threads;
    explicit accept_point(bool t) : tls(t) {}
    ~accept_point() {
        if (fd >= 0) ::close(fd);
    }
    accept_point(const accept_point&) = delete;
    accept_point& operator=(const accept_point&) = delete;
};

struct http_listener {
    listener_core core;
    std::vector<std::unique_ptr<accept_point>> points;  // the listen address first
    std::atomic<std::size_t> next_io{0};
    std::atomic<steady::rep> last_shed{0};  // steady ticks of the last shed asked for
    std::unique_ptr<timer_type> trim_timer;  // on the first I/O thread
    std::size_t burst_peak = 0;              // on the first I/O thread: the most held since the last trim
    int tls_burst_peak = 0;                  // on the first I/O thread: the most TLS states at a tick since then
    bool trim_after_retire = false;          // on the first I/O thread: trim at the next tick

    // Each I/O thread hands its context to a new thread and ends (see run_io_thread).
    void retire_io_threads() {
        for (auto& t : core.io) {
            io_thread* io = t.get();
            asio::post(io->context, [io] {
                {
                    std::lock_guard<std::mutex> lock(io->thread_mutex);
                    io->retiring = true;
                }
                io->context.stop();
            });
        }
    }

    void watch_for_quiet() {
        trim_timer->expires_after(TRIM_INTERVAL);
        trim_timer->async_wait([this](const error_code& ec) {
            if (ec || core.stopping) return;
            burst_peak = std::max(burst_peak, core.budget.take_peak());
            const int tls_now = core.tls_states.load(std::memory_order_relaxed);
            tls_burst_peak = std::max(tls_burst_peak, tls_now);
            const bool bodies_over = burst_peak >= TRIM_AFTER_PEAK && core.budget.in_use() < burst_peak / 16;
            const bool tls_over = tls_burst_peak >= TRIM_AFTER_TLS_STATES && tls_now < tls_burst_peak / 16;
            if (bodies_over || tls_over || trim_after_retire) {
                ::malloc_trim(0);
                burst_peak = 0;
                tls_burst_peak = 0;
                trim_after_retire = false;
            }
            if (tls_over) {
                retire_io_threads();
                trim_after_retire = true;  // what the ended threads kept goes back at the next tick
            }
            watch_for_quiet();
        });
    }

    // Asks each I/O thread to cut its connections whose head is late, unless that was asked
    // for within SHED_INTERVAL. Gives whether it asked now.
    bool shed_late_heads() {
        const steady::time_point now = steady::now();
        const steady::rep interval = std::chrono::duration_cast<steady::duration>(SHED_INTERVAL).count();
        steady::rep last = last_shed.load(std::memory_order_relaxed);
        if (now.time_since_epoch().count() - last < interval ||
            !last_shed.compare_exchange_strong(last, now.time_since_epoch().count(), std::memory_order_relaxed)) {
            return false;
        }
        const steady::time_point cutoff = now - FULL_HEAD_TIMEOUT;
        for (auto& t : core.io) {
            io_thread* io = t.get();
            asio::post(io->context, [io, cutoff] { shed_pending_heads(*io, cutoff); });
        }
        return true;
    }

    http_listener(server_state* state, const http_listener_options& options, int max_open)
        : core(state, options, max_open) {}

    // On an accept thread of point, until the listener stops.
    void accept_loop(accept_point& point) {
        steady::time_point last_descriptor_log{};
        while (!core.stopping) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(point.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (core.stopping) return;
                if (!is_out_of_descriptors(err)) continue;  // a connection reset while it waited, a signal
                steady::time_point now = steady::now();
                if (now - last_descriptor_log >= std::chrono::seconds(1)) {
                    last_descriptor_log = now;
                    core.log(std::string("zuvichat-server: cannot accept a connection: ") + std::strerror(err));
                }
                std::this_thread::sleep_for(ACCEPT_RETRY);
                continue;
            }
            if (core.stopping) {
                ::close(fd);
                return;
            }
            accepted(point, fd, peer, length);
        }
    }

    void accepted(accept_point& point, int fd, const sockaddr_storage& peer, socklen_t length) {
        tcp::endpoint endpoint;
        // An address of the listening socket's own family (IPv4 or IPv6) fits the endpoint.
        const std::size_t size = std::min<std::size_t>(length, endpoint.capacity());
        std::memcpy(endpoint.data(), &peer, size);
        endpoint.resize(size);
        std::string address = endpoint.address().to_string();
        const int open = core.open_now();
        if (open >= core.max_connections - core.max_connections / 8) {
            if (shed_late_heads() && open >= core.max_connections) core.wait_for_room(SHED_INTERVAL);
        }
        listener_core::admission a = core.admit(address);
        if (a == listener_core::admission::over_total) {
            // No room for a handshake either: a TLS client sees the connection closed.
            refuse_at_accept(core, fd, address, 503, "too-many-connections");
            return;
        }
        io_thread& target = *core.io[next_io.fetch_add(1, std::memory_order_relaxed) % core.io.size()];
        error_code ec;
        socket_type socket(target.context);
        socket.assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            core.closed(address, a == listener_core::admission::admitted);
            return;
        }
        serve_connection(core, target, std::move(socket), std::move(address), steady::now(),
                         a == listener_core::admission::over_address, point.tls ? core.current_tls() : nullptr);
    }
};

namespace {

// Binds point to host:port and listens. Gives false with the reason in error.
bool bind_point(accept_point& point, const std::string& host, int port, std::string* error) {
    const std::string where = host + ":" + std::to_string(port);
    error_code ec;
    tcp::endpoint endpoint;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        asio::io_context resolving;
        tcp::resolver resolver(resolving);
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
        if (ec || found.empty()) {
            *error = "cannot listen on " + where + ": " + (ec ? ec.message() : "no address");
            return false;
        }
        endpoint = found.begin()->endpoint();
    }
    auto fail = [&](const char* what) {
        *error = "cannot listen on " + where + ": " + what + std::strerror(errno);
        return false;
    };
    point.fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (point.fd < 0) return fail("");
    // SO_REUSEADDR lets a restart bind past the old connections' TIME_WAIT; it never lets two
    // servers share a listening address (SO_REUSEPORT would).
    int on = 1;
    if (::setsockopt(point.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("");
    if (::bind(point.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail("");
    if (::listen(point.fd, LISTEN_BACKLOG) != 0) return fail("");
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(point.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail("");
    tcp::endpoint local;
    const std::size_t size = std::min<std::size_t>(length, local.capacity());
    std::memcpy(local.data(), &bound, size);
    local.resize(size);
    point.port = local.port();
    return true;
}

// The pair of the options as a context for the stream, or nullptr with the reason in error.
std::shared_ptr<asio::ssl::context> tls_pair(const http_listener_options& options, std::string* error) {
    SSL_CTX* native = load_tls_server_context(options.tls_cert, options.tls_key, error);
    if (native == nullptr) return nullptr;
    return std::make_shared<asio::ssl::context>(native);
}

}  // namespace

http_listener* start_http_listener(server_state* state, const http_listener_options& options, std::string* error) {
    ::mallopt(M_TRIM_THRESHOLD, TOP_KEPT);
    ::mallopt(M_MMAP_THRESHOLD, MMAP_FROM);
    int room = room_for_connections(std::max(1, options.max_connections));
    auto listener = std::make_unique<http_listener>(state, options, room);
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls) {
        // OpenSSL writes TLS replies with write(), which raises SIGPIPE on a connection the client
        // reset; the reset is seen in the write's result, and the process must not end for it.
        ::signal(SIGPIPE, SIG_IGN);
        listener->core.tls = tls_pair(options, error);
        if (!listener->core.tls) return nullptr;
    }
    listener->points.push_back(std::make_unique<accept_point>(tls));
    if (!bind_point(*listener->points.back(), options.host, options.port, error)) return nullptr;
    if (options.plain_port >= 0) {
        listener->points.push_back(std::make_unique<accept_point>(false));
        if (!bind_point(*listener->points.back(), options.plain_host, options.plain_port, error)) return nullptr;
    }
    state->waits.start();
    state->program_files_in_pieces = true;  // connections write them from the store as they go
    http_listener* l = listener.release();
    l->trim_timer = std::make_unique<timer_type>(l->core.io.front()->context);
    l->watch_for_quiet();
    for (auto& t : l->core.io) {
        io_thread* io = t.get();
        std::lock_guard<std::mutex> lock(io->thread_mutex);
        io->thread = std::thread([io, core = &l->core] { run_io_thread(io, core); });
    }
    for (std::size_t i = 0; i < l->points.size(); ++i) {
        accept_point* point = l->points[i].get();
        for (int k = accept_threads_for(l->core.options, i == 0); k > 0; --k) {
            point->threads.emplace_back([l, point] {
                ::pthread_setname_np(::pthread_self(), "zuvi-accept");
                l->accept_loop(*point);
            });
        }
    }
    return l;
}

int http_listener_port(const http_listener* listener) { return listener->points.front()->port; }

int http_listener_plain_port(const http_listener* listener) {
    return listener->points.size() > 1 ? listener->points[1]->port : -1;
}

bool reload_http_listener_tls(http_listener* listener, std::string* error) {
    listener_core& core = listener->core;
    if (!core.current_tls()) {
        *error = "this server serves no TLS";
        return false;
    }
    std::shared_ptr<asio::ssl::context> fresh = tls_pair(core.options, error);
    if (!fresh) return false;
    std::lock_guard<std::mutex> lock(core.tls_mutex);
    core.tls = std::move(fresh);
    return true;
}

int http_listener_max_connections(const http_listener* listener) { return listener->core.max_connections; }

std::size_t http_listener_memory_held(const http_listener* listener) { return listener->core.budget.in_use(); }

std::size_t http_listener_memory_budget(const http_listener* listener) { return listener->core.budget.limit(); }

int http_listener_tls_states(const http_listener* listener) {
    return listener->core.tls_states.load(std::memory_order_relaxed);
}

void stop_http_listener(http_listener* listener) {
    listener_core& core = listener->core;
    core.stopping = true;
    // Shutting a listening socket's reading side wakes the threads blocked in its accept.
    for (auto& point : listener->points) {
        ::shutdown(point->fd, SHUT_RD);
        for (std::thread& t : point->threads) t.join();
    }
    for (auto& t : core.io) {
        io_thread* io = t.get();
        asio::post(io->context, [io] { stop_connections(*io); });
    }
    core.state->waits.stop();  // held waits are answered now
    {
        std::unique_lock<std::mutex> lock(core.count_mutex);
        core.all_closed.wait(lock, [&core] { return core.open_count == 0; });
    }
    asio::post(core.io.front()->context, [listener] { listener->trim_timer->cancel(); });
    for (auto& t : core.io) t->work.reset();
    for (auto& t : core.io) {
        std::thread running;
        {
            std::lock_guard<std::mutex> lock(t->thread_mutex);
            running = std::move(t->thread);
        }
        running.join();
    }
    core.hash.shut_down();
    core.fast.shut_down();
    delete listener;
}
