// The listener against what an attacker without an account sends, at small scale over real
// sockets on 127.0.0.1, with the memory or the count asserted from the process's own figures:
// a Content-Length far past the limit with a body byte in the same segment, clients that hold
// bodies short of their end against the memory budget, and a server full of connections that
// never send a whole head.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace {

using std::chrono::milliseconds;

const std::string LIST_BODY = "a=serverlistplain";
const std::string LIST_REPLY = "127.0.0.1:1\r\nchat2.example:8080\r\n";

// The highest virtual size this process has had, in KiB (VmPeak of /proc/self/status).
long vm_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class ListenerAttack : public ::testing::Test {
protected:
    void start(http_listener_options options = {}) { start_test_server(&server, dir.path + "/chat.db", options); }
    void TearDown() override { stop_test_server(&server); }
    temp_dir dir;
    test_server server;
};

TEST_F(ListenerAttack, AHugeLengthWithABodyByteIsRefusedBeforeAnythingIsReserved) {
    start();
    struct length_case {
        const char* length;
        const char* status;
    } cases[] = {
        {"8589934592", "HTTP/1.1 413 Payload Too Large"},             // 2^33
        {"34359738368", "HTTP/1.1 413 Payload Too Large"},            // 2^35
        {"25000000000", "HTTP/1.1 413 Payload Too Large"},
        {"9223372036854775808", "HTTP/1.1 413 Payload Too Large"},    // 2^63
        {"18446744073709551615", "HTTP/1.1 413 Payload Too Large"},   // 2^64 - 1
        {"18446744073709551616", "HTTP/1.1 400 Bad Request"},         // 2^64: does not fit
        {"340282366920938463463374607431768211456", "HTTP/1.1 400 Bad Request"},
    };
    // Every thread that serves them has made its allocator arena first, which the peak counts.
    const std::string just_past = "POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: " +
                                  std::to_string(REQUEST_BODY_MAX + 1) + "\r\n\r\na";
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);
        ASSERT_EQ(status_line(raw_exchange(server.port, just_past, milliseconds(5'000))),
                  "HTTP/1.1 413 Payload Too Large");
    }
    const long peak_before = vm_peak_kib();
    ASSERT_GT(peak_before, 0);
    for (const length_case& c : cases) {
        const std::string request =
            std::string("POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: ") + c.length + "\r\n\r\na";
        EXPECT_EQ(status_line(raw_exchange(server.port, request, milliseconds(5'000))), c.status) << c.length;
    }
    EXPECT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);  // still serving
    EXPECT_LT(vm_peak_kib() - peak_before, 64 * 1024);
}

TEST_F(ListenerAttack, BodyHoldersGetNoMoreThanTheBudgetAndAPollIsStillAnswered) {
    http_listener_options o;
    o.memory_budget = 4 * 1024 * 1024;  // seven eighths of it, 3.5 MiB, for large bodies: 14 of them
    o.max_connections_per_address = 1'000;
    start(o);
    const std::string head = "POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: " + std::to_string(REQUEST_BODY_MAX) +
                             "\r\n\r\n";
    const std::string held = head + "a=" + std::string(REQUEST_BODY_MAX - 3, 'x');  // one byte short
    const int holders = 30, admitted = 14;
    std::vector<int> fds;
    for (int i = 0; i < holders; ++i) {
        const int fd = connect_loopback(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, held.data(), held.size(), MSG_NOSIGNAL), static_cast<ssize_t>(held.size()));
        fds.push_back(fd);
    }
    // Those past the budget are answered 503 at once; the others wait for their last byte.
    std::vector<pollfd> watch;
    for (int fd : fds) watch.push_back({fd, POLLIN, 0});
    int answered = 0;
    for (auto give_up = std::chrono::steady_clock::now() + milliseconds(5'000);
         answered < holders - admitted && std::chrono::steady_clock::now() < give_up;) {
        if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
        for (pollfd& p : watch) {
            if ((p.revents & POLLIN) == 0) continue;
            char reply[512];
            const ssize_t n = ::recv(p.fd, reply, sizeof reply, 0);
            if (n > 0) {
                EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)).find("HTTP/1.1 503"), 0u);
            }
            p.fd = -1;  // poll leaves it alone from now on
            ++answered;
        }
    }
    EXPECT_EQ(answered, holders - admitted);
    EXPECT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);  // while they hold theirs
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(wait_for_log(&server, {" 503 - - busy-memory "}, holders - admitted));
    EXPECT_TRUE(wait_for_log(&server, {" - - - incomplete "}, admitted));
    EXPECT_EQ(log_lines_with(&server, {" busy-memory "}).size(), static_cast<std::size_t>(holders - admitted));
}

TEST_F(ListenerAttack, AServerFullOfLateHeadsStillServesARealRequest) {
    http_listener_options o;
    o.max_connections = 60;
    o.max_connections_per_address = 1'000;
    start(o);
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(connect_loopback(server.port));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_EQ(::send(idle[0], "POST", 4, MSG_NOSIGNAL), 4);  // a head begun counts as late as none
    // Past the shortened head time-out of a full server: the request below finds every one of
    // them late.
    std::this_thread::sleep_for(milliseconds(1'200));
    EXPECT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);
    EXPECT_TRUE(wait_for_log(&server, {" cut-when-full - cut "}));
    for (int fd : idle) ::close(fd);
}

}  // namespace
