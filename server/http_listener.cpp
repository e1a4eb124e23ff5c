// The chat server's HTTP side (see http_listener.h). The only file that includes httplib.h.
//
// cpp-httplib parses the request and writes the reply; this file gives it the socket through
// a stream of its own (a deadline for the whole request, and a record of whether every reply
// byte was accepted), runs each connection on a bounded pool of threads, and closes every
// connection gracefully. A delivered chat message is deleted only after its whole reply was
// written.
#include "server/http_listener.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* CHAT_PATH = "/chat/chatserv.php";
constexpr std::size_t DRAIN_MAX = 2 * 1024 * 1024;
constexpr int LISTEN_BACKLOG = 1024;

// What one connection's request came to, filled on the connection's thread.
struct request_record {
    action_outcome outcome;
    bool handled = false;  // the chat handler ran
    int http_status = 0;
};

thread_local request_record* t_record = nullptr;
thread_local bool t_overloaded = false;

// Milliseconds left until deadline, at least 0.
int remaining_ms(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for events or the deadline passes.
bool wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    return text;
}

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// One connection's socket as cpp-httplib reads and writes it.
class connection_stream : public httplib::Stream {
public:
    connection_stream(int fd, steady::time_point read_deadline, std::chrono::milliseconds write_timeout)
        : fd_(fd), read_deadline_(read_deadline), write_timeout_(write_timeout) {}

    bool is_readable() const override { return pos_ < len_ || wait_ready(fd_, POLLIN, read_deadline_); }
    bool is_writable() const override { return !write_failed_; }  // writes are collected, see flush()

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < len_) {
            size_t n = std::min(size, len_ - pos_);
            std::memcpy(ptr, buffer_ + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (size >= sizeof buffer_) return recv_some(ptr, size);
        ssize_t n = recv_some(buffer_, sizeof buffer_);
        if (n <= 0) return n;
        len_ = static_cast<size_t>(n);
        pos_ = std::min(size, len_);
        std::memcpy(ptr, buffer_, pos_);
        return static_cast<ssize_t>(pos_);
    }

    // The reply is collected and sent in one piece by flush(): one segment for a small reply.
    ssize_t write(const char* ptr, size_t size) override {
        if (write_failed_) return -1;
        out_.append(ptr, size);
        if (out_.size() >= FLUSH_AT && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what write() collected. Gives false (and remembers it) when not every byte went out.
    bool flush() {
        std::size_t done = 0;
        auto deadline = steady::now() + write_timeout_;
        while (!write_failed_ && done < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_ready(fd_, POLLOUT, deadline)) write_failed_ = true;
            } else {
                write_failed_ = true;
            }
        }
        out_.clear();
        return !write_failed_;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = "-";
        port = -1;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            ip = address_text(a);
            port = port_of(a);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip = "-";
        port = -1;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            ip = address_text(a);
            port = port_of(a);
        }
    }

    socket_t socket() const override { return fd_; }

    bool write_failed() const { return write_failed_; }

private:
    // Reads what has arrived, waiting for more only when nothing has (until the deadline).
    ssize_t recv_some(char* ptr, size_t size) {
        for (;;) {
            ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_ready(fd_, POLLIN, read_deadline_)) return -1;
        }
    }

    int fd_;
    steady::time_point read_deadline_;
    std::chrono::milliseconds write_timeout_;
    char buffer_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool write_failed_ = false;
    std::string out_;
    static constexpr std::size_t FLUSH_AT = 256 * 1024;
};

// Shuts the sending side, then reads and discards what the client still sends until it closes,
// the deadline passes or DRAIN_MAX bytes went by.
void drain_and_wait_for_close(int fd, steady::time_point deadline) {
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    std::size_t total = 0;
    while (total < DRAIN_MAX && wait_ready(fd, POLLIN, deadline)) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        total += static_cast<std::size_t>(n);
    }
}

// Discards whatever input has already arrived, without waiting.
void drain_now(int fd) {
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
}

std::string log_line(const std::string& address, int http_status, const request_record& r, steady::duration took) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const action_outcome& o = r.outcome;
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %d %s %s %s %.2fms", when, address.c_str(), http_status,
                  r.handled ? o.action.c_str() : "-", r.handled ? o.user.c_str() : "-",
                  r.handled ? o.status_word.c_str() : "-",
                  std::chrono::duration<double, std::milli>(took).count());
    return line;
}

// A fixed pool of threads with a bounded queue. A connection that finds the queue full is run
// at once on the accepting thread in overload mode, which answers 503 without reading it.
class bounded_task_queue : public httplib::TaskQueue {
public:
    bounded_task_queue(int threads, int max_waiting) : max_waiting_(static_cast<std::size_t>(max_waiting)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.size() < max_waiting_) {
                jobs_.push_back(std::move(fn));
                cond_.notify_one();
                return;
            }
        }
        t_overloaded = true;
        fn();
        t_overloaded = false;
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, and everything accepted was served
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    std::size_t max_waiting_;
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// cpp-httplib's server with this server's connection handling.
class chat_http_server : public httplib::Server {
public:
    chat_http_server(server_state* state, const http_listener_options& options) : state_(state), options_(options) {}

    // cpp-httplib listens with a backlog of 5, too short for a burst of clients.
    void widen_backlog() { ::listen(svr_sock_, LISTEN_BACKLOG); }

private:
    bool process_and_close_socket(socket_t sock) override {
        steady::time_point start = steady::now();
        if (t_overloaded) {
            static const char BUSY[] =
                "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: "
                "32\r\nConnection: close\r\n\r\n[[http_status=FailServerBusy]]\r\n";
            std::string address = sock_address(sock);
            drain_now(sock);
            ::send(sock, BUSY, sizeof BUSY - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(sock, SHUT_WR);
            drain_now(sock);
            ::close(sock);
            emit_log(address, 503, request_record{}, start);
            return true;
        }
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection_stream stream(sock, start + options_.request_timeout, options_.request_timeout);
        std::string address;
        int ignored_port = 0;
        stream.get_remote_ip_and_port(address, ignored_port);
        request_record record;
        t_record = &record;
        bool connection_closed = false;
        bool written = process_request(stream, true, connection_closed, nullptr);
        written = stream.flush() && written;
        t_record = nullptr;
        // The reply is out whole (in the kernel's hands) before the client can see the end of
        // it, so a client that asks again at once never gets the same message twice.
        if (record.outcome.delivered_message_id != 0 && written && !stream.write_failed()) {
            confirm_delivery(state_, record.outcome.delivered_message_id);
        }
        drain_and_wait_for_close(sock, steady::now() + options_.linger_timeout);
        ::close(sock);
        emit_log(address, record.http_status, record, start);
        return true;
    }

    static std::string sock_address(int sock) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        return ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? address_text(a) : "-";
    }

    void emit_log(const std::string& address, int http_status, const request_record& record,
                  steady::time_point start) const {
        if (options_.log) options_.log(log_line(address, http_status, record, steady::now() - start));
    }

    server_state* state_;
    http_listener_options options_;
};

void set_status_body(httplib::Response& res, const char* status) {
    res.set_content(std::string("[[http_status=") + status + "]]", "text/plain");
}

void install_routes(chat_http_server& server, server_state* state) {
    server.set_payload_max_length(REQUEST_BODY_MAX);
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path != CHAT_PATH) {
            res.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "POST") {
            res.status = 405;
            res.set_header("Allow", "POST");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/chat/chatserv\\.php", [state](const httplib::Request& req, httplib::Response& res) {
        action_outcome outcome = handle_chat_request(state, req.body, req.remote_addr, steady::now());
        res.status = outcome.http_status;
        res.set_content(outcome.body, "text/plain");
        if (t_record != nullptr) {
            t_record->outcome = std::move(outcome);
            t_record->handled = true;
        }
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
            case 404: set_status_body(res, "FailNotFound"); break;
            case 405: set_status_body(res, "FailMethodNotAllowed"); break;
            case 413: set_status_body(res, "FailTooLarge"); break;
            case 400: set_status_body(res, "FailBadRequest"); break;
            default: set_status_body(res, "FailServerError"); break;
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        set_status_body(res, "FailServerError");
    });
    server.set_logger([](const httplib::Request&, const httplib::Response& res) {
        if (t_record != nullptr) t_record->http_status = res.status;
    });
}

}  // namespace

struct http_listener {
    chat_http_server server;
    std::thread thread;
    int port = 0;

    http_listener(server_state* state, const http_listener_options& options) : server(state, options) {}
};

http_listener* start_http_listener(server_state* state, const http_listener_options& options, std::string* error) {
    auto* l = new http_listener(state, options);
    int threads = options.threads > 0 ? options.threads : 1;
    int waiting = options.max_waiting > 0 ? options.max_waiting : 1;
    l->server.new_task_queue = [threads, waiting] { return new bounded_task_queue(threads, waiting); };
    install_routes(l->server, state);
    if (options.port == 0) {
        l->port = l->server.bind_to_any_port(options.host);
    } else {
        l->port = l->server.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (l->port <= 0) {
        *error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        delete l;
        return nullptr;
    }
    l->server.widen_backlog();
    l->thread = std::thread([l] { l->server.listen_after_bind(); });
    // stop() only takes effect once the loop runs, so a listener is handed out running.
    for (int i = 0; i < 5'000 && !l->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return l;
}

int http_listener_port(const http_listener* listener) { return listener->port; }

void stop_http_listener(http_listener* listener) {
    listener->server.stop();
    listener->thread.join();
    delete listener;
}
