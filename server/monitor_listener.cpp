// The monitoring address's own small listener: one thread, blocking sockets with poll, one
// connection at a time (see monitor_listener.h).
#include "server/monitor_listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "server/metrics_text.h"
#include "server/monitor_request.h"

struct monitor_listener {
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    int port = 0;
    monitor_answers answers;
    std::thread thread;
};

namespace {

using steady = std::chrono::steady_clock;

void write_all(int fd, const std::string& data, steady::time_point give_up) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now()).count();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
        }
        return;  // the client left, or takes too long: it gets what went out
    }
}

std::string reply(int status, const char* reason, const char* type, const std::string& body, bool head_only) {
    std::string r = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!head_only) r += body;
    return r;
}

// Reads the request head within MONITOR_REQUEST_TIMEOUT and answers it.
void serve_connection(monitor_listener* l, int fd) {
    const auto give_up = steady::now() + MONITOR_REQUEST_TIMEOUT;
    std::string data;
    std::size_t end = 0;
    char chunk[2048];
    while (end == 0 && data.size() < MONITOR_HEAD_MAX) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;  // too slow: closed unanswered
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
        end = monitor_head_end(data);
    }
    const bool head_only = data.compare(0, 5, "HEAD ") == 0;
    const char* text = "text/plain; charset=utf-8";
    std::string out;
    if (end == 0) {
        out = reply(data.size() >= MONITOR_HEAD_MAX ? 431 : 400,
                    data.size() >= MONITOR_HEAD_MAX ? "Request Header Fields Too Large" : "Bad Request", text,
                    "the request head did not end\n", false);
    } else {
        switch (read_monitor_request(std::string_view(data).substr(0, end))) {
            case monitor_target::metrics:
                out = reply(200, "OK", METRICS_CONTENT_TYPE, l->answers.metrics(), head_only);
                break;
            case monitor_target::health: {
                std::string cause;
                out = l->answers.healthy(&cause) ? reply(200, "OK", text, "ok\n", head_only)
                                                 : reply(503, "Service Unavailable", text, cause + "\n", head_only);
                break;
            }
            case monitor_target::not_found:
                out = reply(404, "Not Found", text, "served here: /metrics and /healthz\n", head_only);
                break;
            case monitor_target::method_not_allowed:
                out = reply(405, "Method Not Allowed", text, "only GET and HEAD\n", false);
                break;
            case monitor_target::bad_request:
                out = reply(400, "Bad Request", text, "not an HTTP request line\n", false);
                break;
        }
    }
    write_all(fd, out, give_up);
    // The reply ends where the server closes; what the client still sends is read, briefly, so
    // that the close does not reset the reply away.
    ::shutdown(fd, SHUT_WR);
    const auto linger_end = steady::now() + std::chrono::milliseconds(200);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - steady::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
    }
}

void serve(monitor_listener* l) {
    for (;;) {
        pollfd fds[2] = {{l->listen_fd, POLLIN, 0}, {l->stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(l->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or the like: the next poll tries again, a little later.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ::poll(nullptr, 0, 100);
            continue;
        }
        serve_connection(l, fd);
        ::close(fd);
    }
}

bool bind_address(monitor_listener* l, const std::string& host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "--metrics-listen " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    std::string reason = "no address";
    for (addrinfo* a = found; a != nullptr && l->listen_fd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            l->listen_fd = fd;
        } else {
            reason = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (l->listen_fd < 0) {
        *error = "cannot serve the metrics on " + host + ":" + service + ": " + reason;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(l->listen_fd, reinterpret_cast<sockaddr*>(&bound), &size);
    l->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

void close_all(monitor_listener* l) {
    for (int fd : {l->listen_fd, l->stop_pipe[0], l->stop_pipe[1]}) {
        if (fd >= 0) ::close(fd);
    }
    delete l;
}

}  // namespace

monitor_listener* start_monitor_listener(const std::string& host, int port, monitor_answers answers,
                                         std::string* error) {
    auto* l = new monitor_listener;
    l->answers = std::move(answers);
    if (!bind_address(l, host, port, error)) {
        close_all(l);
        return nullptr;
    }
    if (::pipe2(l->stop_pipe, O_CLOEXEC) != 0) {
        *error = std::string("cannot serve the metrics: ") + std::strerror(errno);
        close_all(l);
        return nullptr;
    }
    l->thread = std::thread(serve, l);
    return l;
}

int monitor_listener_port(const monitor_listener* listener) { return listener->port; }

void stop_monitor_listener(monitor_listener* listener) {
    const char byte = 1;
    while (::write(listener->stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    listener->thread.join();
    close_all(listener);
}
