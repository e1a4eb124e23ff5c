// The chat server's HTTP side (see http_listener.h). The only file that includes Boost.Asio and
// Boost.Beast.
//
// Each I/O thread runs an io_context of its own, and a connection lives on the thread the
// accepting thread gave it to, so its state needs no lock: the accepting thread starts it
// before any of its handlers can run, and the worker answering its request touches only the
// reply and its outcome, handed over through one atomic mark (see answer_on_worker). A socket waiting for input holds no buffer: readiness is awaited without
// one, and what arrives is read into its thread's scratch buffer. Only the bytes of a head not
// yet whole are kept, and the body once its length is known. Beast's parser reads head and
// body; the limits it has not (header lines, one Content-Length of digits only, no
// Transfer-Encoding, 404 and 405 before 413) are added through its callbacks.
//
// A TLS connection runs the same state machine over Asio's SSL stream: its first byte tells a
// handshake from plain HTTP, the request is read through the stream, and once it is whole the
// socket beneath is watched and drained as a plain one is, since nothing more is read in TLS.
// After the reply the server's close_notify goes out alone (the client's is not waited for in
// TLS but seen on the socket, as its FIN is), so the ending is judged exactly as in plain HTTP.
#include "server/http_listener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/tls_context.h"
#include "server/usable_cores.h"
#include "server/worker_pool.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;
// Bound to one io_context, which spares them the executor's type erasure.
using socket_type = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using timer_type = asio::basic_waitable_timer<steady, asio::wait_traits<steady>, asio::io_context::executor_type>;
using tls_stream = asio::ssl::stream<socket_type>;

constexpr std::string_view CHAT_PATH = "/chat/chatserv.php";
// Input discarded after a request (the client's CR LF CR LF, the rest of a refused body)
// before the connection is cut.
constexpr std::size_t DRAIN_MAX = 1024 * 1024;
constexpr std::size_t SCRATCH_SIZE = 64 * 1024;
constexpr int LISTEN_BACKLOG = 4096;
// Open files kept for everything but connections: the database and its journal, the log,
// the I/O threads' event descriptors.
constexpr rlim_t FILES_RESERVED = 256;
constexpr auto STOP_LINGER = std::chrono::seconds(1);
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// A TLS record of the handshake begins with this byte; plain HTTP with a letter.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;
// What one read of a TLS connection's request takes: a whole record.
constexpr std::size_t TLS_READ_SIZE = 16 * 1024;

// ---------------------------------------------------------------------------------------------
// Replies and log lines

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The status text of a reply the listener gives on its own.
const char* status_text_of(int status) {
    switch (status) {
        case 404: return "FailNotFound";
        case 405: return "FailMethodNotAllowed";
        case 408: return "FailRequestTimeout";
        case 413: return "FailTooLarge";
        case 429: return "FailTooManyConnections";
        case 431: return "FailHeadTooLarge";
        case 503: return "FailServerBusy";
        case 400: return "FailBadRequest";
        default: return "FailServerError";
    }
}

std::string reply_text(int status, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n";
    if (status == 405) r += "Allow: POST\r\n";
    r += "\r\n";
    r += body;
    return r;
}

std::string refusal_reply(int status) {
    return reply_text(status, std::string("[[http_status=") + status_text_of(status) + "]]");
}

// One line per connection: time, address, HTTP status, action, user, outcome, the server's
// own work (request whole to reply written), how the connection ended and how long after the
// reply. "-" for what a connection did not come to.
struct log_entry {
    std::string address;
    int http_status = 0;
    std::string action = "-", user = "-", outcome = "-";
    double work_ms = -1;
    const char* end = "-";
    double after_ms = -1;
};

std::string log_line(const log_entry& e) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char status[8] = "-", work[32] = "-", after[32] = "-";
    if (e.http_status != 0) std::snprintf(status, sizeof status, "%d", e.http_status);
    if (e.work_ms >= 0) std::snprintf(work, sizeof work, "%.2fms", e.work_ms);
    if (e.after_ms >= 0) std::snprintf(after, sizeof after, "%.2fms", e.after_ms);
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %s %s %s %s %s %s %s", when, e.address.c_str(), status, e.action.c_str(),
                  e.user.c_str(), e.outcome.c_str(), work, e.end, after);
    return line;
}

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---------------------------------------------------------------------------------------------
// The request parser: Beast's, with this server's framing rules.

enum class refusal { none, bad_framing, not_found, method_not_allowed, no_length, body_too_large };

class request_parser : public http::basic_parser<true> {
public:
    request_parser() {
        header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_MAX));
        // on_header_impl checks the length, after 404 and 405. (An empty limit would refuse
        // every body: Beast compares the length with it as it stands.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }

    refusal why = refusal::none;  // set when a callback stopped the parse
    std::string body;

private:
    void on_request_impl(http::verb method, boost::beast::string_view, boost::beast::string_view target, int,
                         error_code&) override {
        std::string_view path(target.data(), target.size());
        path = path.substr(0, path.find('?'));
        chat_path_ = path == CHAT_PATH;
        post_ = method == http::verb::post;
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }

    // Beast has already refused a length it cannot read ("+17", "1 7", an overflow); it takes
    // a repeated equal length and a list ("17, 17"), which are refused here.
    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                       error_code& ec) override {
        if (name == http::field::transfer_encoding) {
            why = refusal::bad_framing;
            ec = http::error::bad_transfer_encoding;
        } else if (name == http::field::content_length) {
            bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (++length_fields_ > 1 || !digits) {
                why = refusal::bad_framing;
                ec = http::error::bad_content_length;
            }
        }
    }

    void on_header_impl(error_code& ec) override {
        if (!chat_path_) {
            why = refusal::not_found;
        } else if (!post_) {
            why = refusal::method_not_allowed;
        } else if (length_fields_ == 0) {
            why = refusal::no_length;
        } else if (content_length().value_or(0) > REQUEST_BODY_MAX) {
            why = refusal::body_too_large;
        }
        if (why != refusal::none) ec = http::error::bad_value;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) body.reserve(static_cast<std::size_t>(*length));
    }

    std::size_t on_body_impl(boost::beast::string_view part, error_code&) override {
        body.append(part.data(), part.size());
        return part.size();
    }

    // Transfer-Encoding is refused in on_field_impl, so no chunk ever comes.
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding;
        return 0;
    }

    void on_finish_impl(error_code&) override {}

    bool chat_path_ = false;
    bool post_ = false;
    int length_fields_ = 0;
};

// Measures a head as its bytes arrive, from where the last call stopped. Beast's own limit
// leaves the request line out when the head comes in one piece, so the size is checked here.
struct head_measure {
    std::size_t scanned = 0;
    int lines = 0;  // ended lines before the empty one, the request line included
    bool ended = false;

    // Gives 431's log word once the head is over REQUEST_HEAD_MAX bytes, its empty line
    // included, or holds more than the request line and REQUEST_HEAD_LINES_MAX header lines;
    // nullptr while it is within both.
    const char* take(const std::string& head) {
        for (; !ended && scanned < head.size(); ++scanned) {
            if (head[scanned] != '\n') continue;
            if (scanned >= 3 && head.compare(scanned - 3, 4, "\r\n\r\n") == 0) {
                ended = true;
                break;
            }
            ++lines;
        }
        if (lines > 1 + REQUEST_HEAD_LINES_MAX) return "too-many-header-lines";
        std::size_t size = ended ? scanned + 1 : head.size();
        if (size > REQUEST_HEAD_MAX) return "head-too-large";
        return nullptr;
    }
};

// ---------------------------------------------------------------------------------------------
// Worker pools

// ---------------------------------------------------------------------------------------------
// What the connections share

class connection;

struct io_thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::mutex connections_mutex;  // guards connections
    std::unordered_set<connection*> connections;  // the open ones
    std::vector<char> scratch = std::vector<char>(SCRATCH_SIZE);
    std::thread thread;
};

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

struct listener_core {
    server_state* state;
    http_listener_options options;
    int max_connections;
    std::vector<std::unique_ptr<io_thread>> io;
    worker_pool fast;
    worker_pool hash;
    std::atomic<bool> stopping{false};

    std::mutex tls_mutex;  // guards tls
    std::shared_ptr<asio::ssl::context> tls;  // the pair new TLS connections are served with

    std::mutex count_mutex;  // guards open_count and per_address
    std::condition_variable all_closed;
    int open_count = 0;
    std::unordered_map<std::string, int> per_address;

    listener_core(server_state* s, const http_listener_options& o, int max_open)
        : state(s),
          options(o),
          max_connections(max_open),
          fast("zuvi-work", std::max(1, o.threads), static_cast<std::size_t>(std::max(1, o.max_waiting)),
               awake_workers_for(o, s->store)),
          hash("zuvi-hash", o.hash_threads > 0 ? o.hash_threads : usable_cores(), static_cast<std::size_t>(std::max(1, o.max_waiting))) {
        const int n = io_threads_for(options);
        for (int i = 0; i < n; ++i) io.push_back(std::make_unique<io_thread>());
    }

    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    std::shared_ptr<asio::ssl::context> current_tls() {
        std::lock_guard<std::mutex> lock(tls_mutex);
        return tls;
    }

    enum class admission { admitted, over_address, over_total };

    // Counts a new connection from address in. One over its address's limit is counted in
    // all only, for the time its 429 takes; one over the limit in all is not counted.
    admission admit(const std::string& address) {
        std::lock_guard<std::mutex> lock(count_mutex);
        if (open_count >= max_connections) return admission::over_total;
        ++open_count;
        auto it = per_address.find(address);
        if (it != per_address.end() && it->second >= options.max_connections_per_address) {
            return admission::over_address;
        }
        ++per_address[address];
        return admission::admitted;
    }

    void closed(const std::string& address, bool counted_for_address) {
        std::lock_guard<std::mutex> lock(count_mutex);
        auto it = counted_for_address ? per_address.find(address) : per_address.end();
        if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
        if (--open_count == 0) all_closed.notify_all();
    }
};

// Sends what the socket takes of text at once; gives how many bytes that was (the rest, and an
// error, are left to a write of the home thread).
std::size_t send_now(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return sent;
}

// Whether the client has neither closed nor reset its side yet.
bool still_open(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// Whether the client closed only after its system had taken the whole reply and our close:
// its FIN acknowledged ours, which takes our side from FIN_WAIT2 through TIME_WAIT to CLOSE,
// and no reset followed. A client that closed before the reply reached it leaves CLOSING or
// LAST_ACK here (its FIN crossed ours), or a reset once the reply found its socket gone.
bool closed_after_reply(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    int pending_error = 0;
    length = sizeof pending_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending_error, &length) != 0 || pending_error != 0) return false;
    return info.tcpi_state == TCP_CLOSE;
}

// ---------------------------------------------------------------------------------------------
// One connection, from the accept to the close

class connection : public std::enable_shared_from_this<connection> {
public:
    // over_address: the connection is answered 429 at once, without its request being read.
    // tls: the pair to serve this connection with in TLS; nullptr for plain HTTP.
    connection(listener_core& core, io_thread& home, socket_type socket, std::string address,
               steady::time_point accepted, bool over_address, std::shared_ptr<asio::ssl::context> tls)
        : core_(core),
          home_(home),
          tls_context_(std::move(tls)),
          tls_(tls_context_ ? std::make_unique<tls_stream>(std::move(socket), *tls_context_) : nullptr),
          plain_(tls_context_ ? std::nullopt : std::optional<socket_type>(std::move(socket))),
          socket_(tls_ ? tls_->next_layer() : *plain_),
          timer_(home.context),
          address_(std::move(address)),
          accepted_(accepted),
          over_address_(over_address) {}

    // Once: on the home thread, or on the accepting thread before any of the connection's
    // handlers can run, since the wait for input it ends with is the first thing that can
    // complete (a 429 is written at once and so goes through the home thread).
    void start() {
        {
            std::lock_guard<std::mutex> lock(home_.connections_mutex);
            home_.connections.insert(this);
        }
        if (core_.stopping) {
            end("stopped");
            return;
        }
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.non_blocking(true, ignored);
        parser_.emplace();
        set_deadline(accepted_ + core_.options.request_timeout);
        if (tls_) {
            peek_first_byte();  // a 429 in TLS needs the handshake first
            return;
        }
        if (over_address_) {
            refuse(429, "too-many-from-address");
            return;
        }
        await_input();
    }

    // The listener stops: a request not yet whole is dropped, a lingering client gets a
    // moment more, a request being answered goes on.
    void stop() {
        lingering_after_worker();
        if (phase_ == phase::reading) {
            end("stopped");
        } else if (phase_ == phase::lingering || phase_ == phase::answering) {
            set_deadline(std::min(timer_.expiry(), steady::now() + STOP_LINGER));
        }
    }

private:
    enum class phase { reading, answering, writing, lingering, ended };

    // Whether the handshake is done, so that the request and reply go through the TLS stream.
    bool tls_on() const { return tls_ && tls_established_; }

    void peek_first_byte() {
        awaiting_input_ = true;
        socket_.async_wait(socket_type::wait_read,
                           [self = shared_from_this()](const error_code& ec) { self->on_first_byte(ec); });
    }

    void on_first_byte(const error_code& ec) {
        awaiting_input_ = false;
        if (phase_ != phase::reading) return;
        if (ec) {
            input_finished("reset");
            return;
        }
        unsigned char first = 0;
        const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            peek_first_byte();
            return;
        }
        if (n <= 0) {
            input_finished(n == 0 ? "closed" : "reset");
            return;
        }
        if (first != TLS_HANDSHAKE_RECORD) {
            plain_on_tls_ = true;
            refuse(400, "plain-http-on-tls-port");
            return;
        }
        tls_->async_handshake(asio::ssl::stream_base::server,
                              [self = shared_from_this()](const error_code& hec) { self->handshaken(hec); });
    }

    void handshaken(const error_code& ec) {
        if (phase_ != phase::reading) return;
        if (ec) {
            refusal_ = "tls-handshake-failed";
            end("closed");
            return;
        }
        tls_established_ = true;
        if (over_address_) {
            refuse(429, "too-many-from-address");
            return;
        }
        await_input();
    }

    // A read of the request through the TLS stream; after the request, the socket is watched
    // below TLS (on_readable), and a read still under way then only drains.
    void on_tls_read(const error_code& ec, std::size_t n) {
        awaiting_input_ = false;
        if (phase_ == phase::ended) return;
        if (ec && ec != asio::error::operation_aborted) {
            // eof: the client's close_notify; stream_truncated: its close without one.
            bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            input_finished(closed ? "closed" : "reset");
            return;
        }
        if (phase_ == phase::reading) {
            take_input(tls_input_.data(), n);
        } else {
            drained_ += n;
        }
        await_input();
    }

    void await_input() {
        if (awaiting_input_ || input_done_ || phase_ == phase::ended) return;
        awaiting_input_ = true;
        if (tls_on() && phase_ == phase::reading) {
            if (tls_input_.empty()) tls_input_.resize(TLS_READ_SIZE);
            tls_->async_read_some(asio::buffer(tls_input_),
                                  [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                      self->on_tls_read(ec, n);
                                  });
            return;
        }
        socket_.async_wait(socket_type::wait_read,
                           [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(const error_code& ec) {
        awaiting_input_ = false;
        if (phase_ == phase::ended) return;
        if (ec) {
            input_finished("reset");
            return;
        }
        read_available();
        await_input();
    }

    // Reads until nothing more has arrived (so that the next wait is for new input), the
    // client closed or reset, or it sent more than DRAIN_MAX after its request.
    void read_available() {
        char* scratch = home_.scratch.data();
        while (!input_done_ && phase_ != phase::ended) {
            error_code rc;
            std::size_t n = socket_.read_some(asio::buffer(scratch, SCRATCH_SIZE), rc);
            if (rc == asio::error::would_block || rc == asio::error::try_again) return;
            if (rc == asio::error::eof) {
                input_finished("closed");
            } else if (rc) {
                input_finished("reset");
            } else if (phase_ == phase::reading) {
                take_input(scratch, n);
            } else {
                drained_ += n;
                if (drained_ > DRAIN_MAX) input_finished("flood");
            }
        }
    }

    void input_finished(const char* how) {
        input_done_ = true;
        input_end_ = how;
        bool closed = std::strcmp(how, "closed") == 0;
        if (phase_ == phase::answering) {
            // Before the worker took the reply, it leaves the reply to this thread (answered
            // follows); while it writes, it tells this thread when it is done
            // (written_by_worker or answered). Once it has written it, the client's close is
            // judged as any lingering one's.
            int seen = answer_.load(std::memory_order_acquire);
            while ((seen == answer_open || seen == answer_worker_writes) &&
                   !answer_.compare_exchange_weak(seen, answer_home_waits, std::memory_order_acq_rel)) {
            }
            if (seen == answer_by_worker) lingering_after_worker();
        }
        if (phase_ == phase::reading) {
            end(closed ? "incomplete" : how);
        } else if (phase_ == phase::lingering) {
            end(closed && !closed_after_reply(socket_.native_handle()) ? "early-close" : how);
        }
        // answering, writing: the end follows the reply
    }

    // Bytes of the request while it is not yet whole.
    void take_input(const char* data, std::size_t n) {
        if (parser_->is_header_done()) {
            parse(data, n);
            return;
        }
        // A head longer than the limit is refused once the limit is passed, so no more of it
        // is ever kept.
        std::size_t room = REQUEST_HEAD_MAX + 1 - std::min(pending_.size(), REQUEST_HEAD_MAX + 1);
        std::size_t take = std::min(n, room);
        pending_.append(data, take);
        if (const char* too_large = head_.take(pending_)) {
            refuse(431, too_large);
            return;
        }
        std::size_t used = parse(pending_.data(), pending_.size());
        if (phase_ != phase::reading) return;
        pending_.erase(0, used);
        if (parser_->is_header_done()) {
            pending_ = std::string();  // every byte after the head went to the body
            if (take < n) parse(data + take, n - take);
        }
    }

    // Gives the parser what it takes of [p, p + n); gives how much it took.
    std::size_t parse(const char* p, std::size_t n) {
        std::size_t used = 0;
        while (used < n) {
            error_code ec;
            std::size_t k = parser_->put(asio::buffer(p + used, n - used), ec);
            used += k;
            if (ec == http::error::need_more) break;
            if (ec) {
                refuse_parse(ec);
                return used;
            }
            if (parser_->is_done()) {
                drained_ += n - used;  // the client's CR LF CR LF
                request_whole();
                return used;
            }
            if (k == 0) break;
        }
        return used;
    }

    void refuse_parse(const error_code& ec) {
        switch (parser_->why) {
            case refusal::bad_framing: refuse(400, "bad-framing"); return;
            case refusal::not_found: refuse(404, "not-found"); return;
            case refusal::method_not_allowed: refuse(405, "method-not-allowed"); return;
            case refusal::no_length: refuse(400, "no-length"); return;
            case refusal::body_too_large: refuse(413, "body-too-large"); return;
            case refusal::none: break;
        }
        if (ec == http::error::header_limit) {
            refuse(431, "head-too-large");
        } else if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
            refuse(400, "bad-framing");
        } else {
            refuse(400, "bad-request");
        }
    }

    void request_whole() {
        phase_ = phase::answering;
        work_start_ = steady::now();
        // Bounds the lingering of a reply the worker writes itself, which the home thread only
        // hears of when the client closes (see on_deadline).
        set_deadline(work_start_ + linger_time());
        body_ = std::move(parser_->body);
        parser_.reset();
        pending_ = std::string();
        auto self = shared_from_this();
        if (!core_.fast.try_post([self] { self->answer_on_worker(self, false); })) refuse(503, "busy");
    }

    // On a worker of the fast pool, or of the hash pool when the fast one found the request
    // may spend a password hash. A plain connection's reply is written and its sending side
    // shut here when the socket takes it whole, so that the home thread, which does not touch
    // the socket while a request is answered, is not woken for it: it hears of the reply when
    // the client closes. Anything else goes back to the home thread.
    void answer_on_worker(const std::shared_ptr<connection>& self, bool on_hash_pool) {
        try {
            if (!on_hash_pool &&
                classify_chat_request(core_.state, body_, address_) == request_cost::password_hash) {
                if (core_.hash.try_post([self] { self->answer_on_worker(self, true); })) return;
                asio::post(home_.context, [self] { self->refuse(503, "busy"); });
                return;
            }
            action_outcome outcome = handle_chat_request(core_.state, body_, address_, steady::now());
            std::string reply = reply_text(outcome.http_status, outcome.body);
            outcome.body = std::string();  // the log needs only the outcome's words
            int expected = answer_open;
            // A client whose close has come already is left to the home thread, which takes it
            // as early, as when it sees that close before its own write.
            if (!tls_ && still_open(socket_.native_handle()) &&
                answer_.compare_exchange_strong(expected, answer_worker_writes, std::memory_order_acq_rel)) {
                const int fd = socket_.native_handle();
                const std::size_t sent = send_now(fd, reply);
                if (sent == reply.size()) {
                    ::shutdown(fd, SHUT_WR);
                    outcome_ = std::move(outcome);
                    handled_ = true;
                    http_status_ = outcome_.http_status;
                    reply_done_ = true;
                    reply_written_ = steady::now();
                    expected = answer_worker_writes;
                    if (answer_.compare_exchange_strong(expected, answer_by_worker, std::memory_order_acq_rel)) return;
                    // The client's input ended while the reply went out: the home thread waits.
                    asio::post(home_.context, [self] { self->written_by_worker(); });
                    return;
                }
                reply.erase(0, sent);
                expected = answer_worker_writes;
                answer_.compare_exchange_strong(expected, answer_open, std::memory_order_acq_rel);
            }
            asio::post(home_.context, [self, outcome = std::move(outcome), reply = std::move(reply)]() mutable {
                self->answered(std::move(outcome), std::move(reply));
            });
        } catch (const std::exception&) {
            asio::post(home_.context, [self] { self->refuse(500, "server-error"); });
        }
    }

    // On the home thread. reply: what the worker left of it to write.
    void answered(action_outcome outcome, std::string reply) {
        if (phase_ != phase::answering) return;
        read_available();  // a close that has arrived is seen before the reply goes out
        outcome_ = std::move(outcome);
        handled_ = true;
        http_status_ = outcome_.http_status;
        write_reply(std::move(reply));
    }

    // On the home thread, after the worker wrote the whole reply and shut the sending side
    // while the client's input ended: the client's close is judged as any lingering one's.
    void written_by_worker() {
        phase_ = phase::lingering;
        const bool closed = std::strcmp(input_end_, "closed") == 0;
        end(closed && !closed_after_reply(socket_.native_handle()) ? "early-close" : input_end_);
    }

    // On the home thread while a request is answered: whether the worker wrote the whole reply,
    // which makes the connection a lingering one.
    bool lingering_after_worker() {
        if (phase_ != phase::answering || answer_.load(std::memory_order_acquire) != answer_by_worker) return false;
        phase_ = phase::lingering;
        return true;
    }

    // An answer of the listener's own; the request is not read further.
    void refuse(int status, const char* word) {
        if (phase_ == phase::ended || phase_ == phase::writing || phase_ == phase::lingering) return;
        refusal_ = word;
        http_status_ = status;
        work_start_ = steady::now();
        parser_.reset();
        pending_ = std::string();
        write_reply(refusal_reply(status));
    }

    void write_reply(std::string reply) {
        if (input_done_ && std::strcmp(input_end_, "reset") == 0) {
            end("reset");
            return;
        }
        phase_ = phase::writing;
        reply_ = std::move(reply);
        set_deadline(steady::now() + core_.options.request_timeout);
        auto done = [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); };
        if (tls_on()) {
            asio::async_write(*tls_, asio::buffer(reply_), std::move(done));
        } else {
            asio::async_write(socket_, asio::buffer(reply_), std::move(done));
        }
        await_input();  // a client that goes before the reply is out is noticed
    }

    void written(const error_code& ec) {
        if (phase_ == phase::ended) return;
        if (ec) {
            end("write-failed");
            return;
        }
        reply_written_ = steady::now();
        reply_done_ = true;
        reply_ = std::string();
        if (tls_on()) {
            // Marking the client's close_notify as received lets the shutdown send ours and
            // complete without reading; the client's own arrives on the socket with its FIN.
            SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
            tls_->async_shutdown([self = shared_from_this()](const error_code& sec) { self->notified(sec); });
            return;
        }
        shut_sending();
    }

    // The server's close_notify is out.
    void notified(const error_code& ec) {
        if (phase_ == phase::ended) return;
        if (ec) {
            end("write-failed");
            return;
        }
        reply_written_ = steady::now();
        shut_sending();
    }

    void shut_sending() {
        if (input_done_) {
            end(std::strcmp(input_end_, "closed") == 0 ? "early-close" : input_end_);
            return;
        }
        error_code ignored;
        socket_.shutdown(socket_type::shutdown_send, ignored);
        phase_ = phase::lingering;
        set_deadline(reply_written_ + linger_time());
        await_input();
    }

    // How long a client may take to close after the reply: less once the listener stops.
    std::chrono::milliseconds linger_time() const {
        return core_.stopping ? std::min<std::chrono::milliseconds>(core_.options.linger_timeout, STOP_LINGER)
                              : core_.options.linger_timeout;
    }

    void set_deadline(steady::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_deadline(ec); });
    }

    void on_deadline(const error_code& ec) {
        if (ec == asio::error::operation_aborted || phase_ == phase::ended) return;
        if (timer_.expiry() > steady::now()) return;  // moved after this wait had fired
        switch (phase_) {
            case phase::reading:
                if (tls_ && !tls_established_ && !plain_on_tls_) {
                    refusal_ = "handshake-timeout";  // no TLS to answer in
                    end("timeout");
                } else {
                    error_code ignored;
                    if (tls_on() && awaiting_input_) socket_.cancel(ignored);  // the read gives way to the reply
                    refuse(408, "request-timeout");
                }
                break;
            case phase::writing: end("write-timeout"); break;
            case phase::lingering: end("timeout"); break;
            case phase::answering:
                if (!lingering_after_worker()) {
                    set_deadline(steady::now() + linger_time());  // still being answered
                } else if (reply_written_ + linger_time() > steady::now()) {
                    set_deadline(reply_written_ + linger_time());
                } else {
                    end("timeout");
                }
                break;
            default: break;
        }
    }

    // Closes the socket, logs, and settles a delivered message: confirmed on the client's
    // orderly close after the whole reply, released otherwise. The store is left to a worker.
    void end(const char* how) {
        phase_ = phase::ended;
        steady::time_point now = steady::now();
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
        {
            std::lock_guard<std::mutex> lock(home_.connections_mutex);
            home_.connections.erase(this);
        }

        log_entry e;
        e.address = address_;
        e.http_status = http_status_;
        if (handled_) {
            e.action = outcome_.action;
            e.user = outcome_.user;
            e.outcome = outcome_.status_word;
        } else if (refusal_ != nullptr) {
            e.outcome = refusal_;
        }
        if (reply_done_) {
            e.work_ms = ms_between(work_start_, reply_written_);
            e.after_ms = ms_between(reply_written_, now);
        }
        e.end = how;
        std::string line = log_line(e);
        if (handled_ && outcome_.delivered_message_id != 0) {
            bool confirm = reply_done_ && std::strcmp(how, "closed") == 0;
            listener_core* core = &core_;
            std::int64_t id = outcome_.delivered_message_id;
            core_.fast.post([core, id, confirm, line] {
                const char* settled = "released";
                if (confirm) {
                    settled = confirm_delivery(core->state, id) ? "confirmed" : "confirm-failed";
                } else {
                    release_delivery(core->state, id);
                }
                core->log(line + " " + settled);
            });
        } else {
            core_.log(line);
        }
        core_.closed(address_, !over_address_);
    }

    listener_core& core_;
    io_thread& home_;
    std::shared_ptr<asio::ssl::context> tls_context_;  // held as long as the stream uses it
    std::unique_ptr<tls_stream> tls_;                  // TLS connections: the stream over the socket
    std::optional<socket_type> plain_;                 // plain ones: the socket itself
    socket_type& socket_;                              // the socket beneath, either way
    timer_type timer_;
    const std::string address_;
    const steady::time_point accepted_;
    const bool over_address_;
    phase phase_ = phase::reading;
    // Who writes the reply of a request being answered; the worker's fields it sets before it
    // marks answer_by_worker (outcome_, handled_, http_status_, reply_done_, reply_written_)
    // are read on the home thread only after it has seen the mark.
    static constexpr int answer_open = 0, answer_worker_writes = 1, answer_by_worker = 2, answer_home_waits = 3;
    std::atomic<int> answer_{answer_open};

    bool tls_established_ = false;
    bool plain_on_tls_ = false;     // plain HTTP came to the TLS port: answered in plain text
    std::vector<char> tls_input_;   // a TLS connection's read of its request
    bool awaiting_input_ = false;
    bool input_done_ = false;          // nothing more is read: the client closed or reset, or flooded
    const char* input_end_ = "";       // then why: "closed", "reset", "flood"
    std::size_t drained_ = 0;          // bytes discarded after the request

    std::optional<request_parser> parser_;
    std::string pending_;  // the head until the parser takes it whole
    head_measure head_;
    std::string body_;     // read by the worker answering it

    int http_status_ = 0;
    action_outcome outcome_;
    bool handled_ = false;
    const char* refusal_ = nullptr;
    std::string reply_;
    bool reply_done_ = false;
    steady::time_point work_start_, reply_written_;
};

// Answers at once on the accepting thread, without reading the request: there is no room left
// to hold the connection while the client reads. What the client sent
// is discarded before and after, so that the close does not reset the reply away.
void refuse_at_accept(listener_core& core, int fd, const std::string& address, int status, const char* word) {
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
        std::memcpy(endpoint.data(), &peer, std::min<std::size_t>(length, sizeof peer));
        endpoint.resize(length);
        std::string address = endpoint.address().to_string();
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
        auto c = std::make_shared<connection>(core, target, std::move(socket), address, steady::now(),
                                              a == listener_core::admission::over_address,
                                              point.tls ? core.current_tls() : nullptr);
        if (a == listener_core::admission::over_address) {
            asio::post(target.context, [c] { c->start(); });
        } else {
            c->start();  // waking the home thread for it would cost as much as the rest of the start
        }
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
    std::memcpy(local.data(), &bound, std::min<std::size_t>(length, sizeof bound));
    local.resize(length);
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
    int room = room_for_connections(std::max(1, options.max_connections));
    auto listener = std::make_unique<http_listener>(state, options, room);
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls) {
        listener->core.tls = tls_pair(options, error);
        if (!listener->core.tls) return nullptr;
    }
    listener->points.push_back(std::make_unique<accept_point>(tls));
    if (!bind_point(*listener->points.back(), options.host, options.port, error)) return nullptr;
    if (options.plain_port >= 0) {
        listener->points.push_back(std::make_unique<accept_point>(false));
        if (!bind_point(*listener->points.back(), options.plain_host, options.plain_port, error)) return nullptr;
    }
    http_listener* l = listener.release();
    for (auto& t : l->core.io) {
        io_thread* io = t.get();
        io->thread = std::thread([io] {
            ::pthread_setname_np(::pthread_self(), "zuvi-io");
            io->context.run();
        });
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
        asio::post(io->context, [io] {
            std::vector<connection*> open;
            {
                std::lock_guard<std::mutex> lock(io->connections_mutex);
                open.assign(io->connections.begin(), io->connections.end());
            }
            for (connection* c : open) c->stop();
        });
    }
    {
        std::unique_lock<std::mutex> lock(core.count_mutex);
        core.all_closed.wait(lock, [&core] { return core.open_count == 0; });
    }
    for (auto& t : core.io) t->work.reset();
    for (auto& t : core.io) t->thread.join();
    core.hash.shut_down();
    core.fast.shut_down();
    delete listener;
}
