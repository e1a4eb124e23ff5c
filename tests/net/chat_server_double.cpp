// The chat-server double: one accepting thread, one request per connection.
#include "tests/net/chat_server_double.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/sockets.h"

namespace {

// Listens on a loopback port and answers HTTP requests with canned or scripted bytes, keeping the
// raw requests for later inspection. The constructor starts a thread running serve(), which reads
// a request, passes it to reply_to() and sends the result or holds the connection open. The
// recorded requests, canned answers and script are shared with callers under mutex_, while held_
// belongs to the serving thread until stop() has joined it.
constexpr int ACCEPT_WAIT_MS = 20;
constexpr int READ_WAIT_MS = 300;

// The request is whole once the head, Content-Length body bytes and the four bytes after the
// body have arrived.
bool request_complete(const std::string& request) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::size_t at = request.find("Content-Length: ");
    // A match beyond head_end lies in the body, so it counts as no length header and the head
    // alone completes the request.
    if (at == std::string::npos || at > head_end) return true;
    const long length = std::strtol(request.c_str() + at + 16, nullptr, 10);
    // With head_end at 100 and a length of 12, the request is whole at 100 + 4 + 12 + 4 = 120
    // bytes.
    return request.size() >= head_end + 4 + static_cast<std::size_t>(length) + 4;
}

}  // namespace

std::string http_reply(const std::string& body) {
    // No Content-Length is sent, so the client finds the end of the body when serve() closes the
    // connection.
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body;
}

std::string markup_reply(const std::string& status, const std::string& after) {
    return http_reply("[[http_status=" + status + "]]" + after);
}

std::string form_field(const std::string& request, const std::string& name) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return "";
    std::string body = request.substr(head_end + 4);
    if (body.size() >= 4 && body.compare(body.size() - 4, 4, "\r\n\r\n") == 0) body.resize(body.size() - 4);
    std::size_t at = 0;
    while (at <= body.size()) {
        // The last field has no '&', so find gives npos and min cuts it to the body size. For
        // "a=send&x=1" and name "x", the fields end at 6 and 10, and "1" is returned without URL
        // decoding.
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string field = body.substr(at, end - at);
        if (field.compare(0, name.size() + 1, name + "=") == 0) return field.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

chat_server_double::chat_server_double() {
    listen_fd_ = sock_listen_loopback(&port_, 16);
    if (listen_fd_ < 0) throw std::runtime_error("the chat server double cannot listen");
    thread_ = std::thread([this] { serve(); });
}

chat_server_double::~chat_server_double() { stop(); }

std::string chat_server_double::host() const { return "127.0.0.1:" + std::to_string(port_); }

void chat_server_double::script(std::function<double_reply(const std::string&)> respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
}

void chat_server_double::answer(const std::string& action, const std::string& reply_bytes) {
    std::lock_guard lock(mutex_);
    answers_[action] = reply_bytes;
}

std::vector<std::string> chat_server_double::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> chat_server_double::actions() const {
    std::vector<std::string> out;
    // requests() takes the lock and returns a copy, so this method must not hold mutex_ itself.
    for (const std::string& request : requests()) out.push_back(form_field(request, "a"));
    return out;
}

void chat_server_double::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void chat_server_double::stop() {
    if (stopping_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    for (std::thread& drip : drips_) drip.join();
    drips_.clear();
    for (int fd : held_) sock_close(fd);
    held_.clear();
    sock_close(listen_fd_);
}

double_reply chat_server_double::reply_to(const std::string& request) {
    std::function<double_reply(const std::string&)> respond;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        respond = respond_;
        if (!respond) {
            const auto found = answers_.find(form_field(request, "a"));
            return {found != answers_.end() ? found->second : markup_reply(""), false};
        }
    }
    // The script runs outside the lock, so it can call methods such as requests() or answer()
    // without deadlocking.
    return respond(request);
}

void chat_server_double::serve() {
    while (!stopping_.load()) {
        const int fd = sock_accept(listen_fd_, ACCEPT_WAIT_MS);
        if (fd < 0) continue;
        std::string request;
        char chunk[65536];
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!request_complete(request) && std::chrono::steady_clock::now() < give_up) {
            const long got = sock_receive(fd, chunk, sizeof chunk, READ_WAIT_MS);
            if (got <= 0) break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        const double_reply reply = reply_to(request);
        if (reply.silent) {
            held_.push_back(fd);
            continue;
        }
        if (reply.drip_ms > 0) {
            drips_.emplace_back([this, fd, reply] {
                for (std::size_t at = 0; at < reply.bytes.size() && !stopping_.load(); ++at) {
                    if (!sock_send_all(fd, reply.bytes.data() + at, 1)) break;
                    for (int waited = 0; waited < reply.drip_ms && !stopping_.load(); waited += 5) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                sock_close(fd);
            });
            continue;
        }
        sock_send_all(fd, reply.bytes.data(), reply.bytes.size());
        sock_close(fd);
    }
}
