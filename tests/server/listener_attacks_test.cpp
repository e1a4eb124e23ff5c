// The listener against what an attacker without an account sends, at small scale over real
// sockets on 127.0.0.1, with the memory or the count asserted from the process's own figures:
// a Content-Length far past the limit with a body byte in the same segment, clients that hold
// bodies short of their end against the memory budget, clients of an account that ask for a
// large program file and never read it (or whose file is published again meanwhile), and a
// server full of connections that never send a whole head.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/store_transaction.h"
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

// A connection whose client reads almost nothing: a receive buffer of the smallest size.
int connect_not_reading(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1;  // the system raises it to its least
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the reply on fd, from its first bytes only ("" when none came within 5 s).
std::string first_status(int fd) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < 12 && ::poll(&p, 1, 5'000) > 0) {
        char c[12];
        const ssize_t n = ::recv(fd, c, 12 - got.size(), 0);
        if (n <= 0) break;
        got.append(c, static_cast<std::size_t>(n));
    }
    return got.size() < 12 ? "" : got.substr(9, 3);
}

// A program file whose reply is 1 MiB longer than the most a socket's sending buffer takes, so
// that a client that does not read leaves the server holding some of it.
program_file_row file_past_send_buffer(const std::string& name, std::int64_t version) {
    std::size_t send_buffer_max = 4 * 1024 * 1024;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_buffer_max >> send_buffer_max >> send_buffer_max;
    program_file_row file;
    file.name = name;
    file.version = version;
    file.content = std::string((send_buffer_max + 1024 * 1024) / 2, '\x90');
    file.signature = std::string(64, 's');
    return file;
}

TEST_F(ListenerAttack, UnreadRepliesHoldNoMoreThanTheBudgetAndTheSlowestAreCutFirst) {
    http_listener_options o;
    o.memory_budget = 2 * 1024 * 1024;
    start(o);
    add_account(&server, "bob", "bob-pw", "1002", 5);
    const program_file_row file = file_past_send_buffer("ZuviChat.000018.exe", 18);
    const std::size_t file_size = file.content.size();
    std::string error;
    const chat_store& st = server.state.store;
    ASSERT_EQ(run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, file); }, &error),
              STORE_OK);
    const std::string download = client_request(
        "a=dlfile&fn=ZuviChat.000018.exe&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice"),
        server.port);

    // The file goes out in pieces: once the sockets' buffers are full, each unread reply holds
    // the piece it waits to write (128 KiB of text) of the 1.75 MiB the budget leaves large
    // charges, so at most 13 are held at once, and of 20, some are refused.
    const int readers = 20;
    std::vector<int> fds;
    int held = 0, refused = 0;
    for (int i = 0; i < readers; ++i) {
        EXPECT_LE(http_listener_memory_held(server.listener), o.memory_budget);
        fds.push_back(connect_not_reading(server.port));
        ASSERT_GE(fds.back(), 0);
        ASSERT_EQ(::send(fds.back(), download.data(), download.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(download.size()));
        const std::string status = first_status(fds.back());
        held += status == "200";
        refused += status == "503";
    }
    EXPECT_LE(http_listener_memory_held(server.listener), o.memory_budget);
    EXPECT_GE(held, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(held + refused, readers);
    EXPECT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);  // a poll is answered meanwhile

    // Once the unread ones are behind 16 KiB/s after their first 2 s, a download that finds the
    // budget full has them cut, and one that follows is served.
    std::string served;
    for (int i = 0; i < 60 && status_line(served) != "HTTP/1.1 200 OK"; ++i) {
        served = raw_exchange(server.port, download, milliseconds(5'000));
        if (status_line(served) != "HTTP/1.1 200 OK") std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
    std::string digits;
    for (std::size_t i = 0; i < file_size; ++i) digits += "90";
    EXPECT_TRUE(reply_body(served) == digits);
    EXPECT_TRUE(wait_for_log(&server, {" cut-slowest "}));
    for (int fd : fds) ::close(fd);
}

// A program file published again while its download is under way: the pieces to come would
// be of another file, so the connection is cut and the client never gets a whole-looking reply
// spliced from the two.
TEST_F(ListenerAttack, ADownloadWhoseFileIsPublishedAgainIsCutNotSpliced) {
    start();
    add_account(&server, "bob", "bob-pw", "1002", 5);
    program_file_row file = file_past_send_buffer("ZuviChat.000019.exe", 19);
    const std::size_t file_size = file.content.size();
    std::string error;
    const chat_store& st = server.state.store;
    const auto publish = [&] {
        return run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, file); }, &error);
    };
    ASSERT_EQ(publish(), STORE_OK);
    const std::string download = client_request(
        "a=dlfile&fn=ZuviChat.000019.exe&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice"),
        server.port);
    const int fd = connect_not_reading(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, download.data(), download.size(), MSG_NOSIGNAL), static_cast<ssize_t>(download.size()));
    ASSERT_EQ(first_status(fd), "200");  // the head is out, and the server waits for the client to read

    file.content = std::string(file_size, '\x91');
    ASSERT_EQ(publish(), STORE_OK);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 20'000 && ::poll(&p, 1, 5'000) > 0; ++i) {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = got.substr(body_at + 4);
    EXPECT_LT(body.size(), 2 * file_size);
    EXPECT_EQ(body.find_first_not_of("90"), std::string::npos) << "no digit of the new file in the old one's reply";
    EXPECT_TRUE(wait_for_log(&server, {" file-changed "}));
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
