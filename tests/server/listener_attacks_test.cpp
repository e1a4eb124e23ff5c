// The listener against what an attacker without an account sends, at small scale over real
// sockets on 127.0.0.1, with the memory or the count asserted from the process's own figures:
// a Content-Length far past the limit with a body byte in the same segment.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
