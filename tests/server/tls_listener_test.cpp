// The listener in TLS, with the client's own TLS transport on 127.0.0.1: the request timeout
// answered inside TLS, a connection that never begins its handshake cut at the same limit, and a
// delivered message settled by the client's ending exactly as in plain HTTP: confirmed when it
// read the reply and the server's close_notify and closed, released when it reset or never
// closed; the versions and suites the server agrees to, and the client's next connection resumed.
// A length far past the body limit is refused in TLS as in plain HTTP, and a connection that sends
// nothing holds no TLS state. After a burst, the I/O threads are replaced and serve on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/sockets.h"
#include "platform/tls_socket.h"
#include "server_test_support.h"
#include "tests/net/test_pki.h"

namespace {

using std::chrono::milliseconds;

enum class tls_end { read_and_close, reset_after_request, read_never_close, send_nothing };

// Connects to port in TLS, trusting exactly the certificate pin, sends request and ends as told.
// Gives what came back (after the handshake).
std::string tls_exchange(int port, const char* pin, const std::string& request, tls_end how) {
    std::uint32_t address = 0;
    sock_resolve_ipv4("127.0.0.1", &address);
    const int fd = sock_open_tcp();
    if (!sock_connect(fd, address, port, 2'000)) {
        sock_close(fd);
        return "no connection";
    }
    char why[300];
    tls_socket* tls = tls_connect(fd, "127.0.0.1", pin, 2'000, nullptr, why, sizeof why);
    if (tls == nullptr) {
        sock_close(fd);
        return why;
    }
    std::string got;
    if (how != tls_end::send_nothing) tls_send_all(tls, request.data(), request.size(), 2'000, nullptr);
    if (how == tls_end::reset_after_request) {
        std::this_thread::sleep_for(milliseconds(100));  // the reply is under way or written
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        tls_close(tls);
        sock_close(fd);
        return got;
    }
    char chunk[4096];
    for (int i = 0; i < 1000; ++i) {
        const long n = tls_receive(tls, chunk, sizeof chunk, 3'000, nullptr);
        if (n <= 0) {
            if (n == 0) got += "<close_notify>";
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    if (how == tls_end::read_never_close) std::this_thread::sleep_for(milliseconds(900));
    tls_close(tls);
    sock_close(fd);
    return got;
}

// A listener in TLS on a certificate of a test CA, and the pin that trusts exactly that
// certificate.
class TlsServerTest : public ::testing::Test {
protected:
    temp_dir dir;
    test_pki pki;
    test_server server;
    char pin[TLS_FINGERPRINT_HEX + 1] = "";

    // Starts the listener with o, its certificate and key filled in.
    void start_tls(http_listener_options o) {
        pki.folder = dir.path + "/pki";
        ASSERT_TRUE(pki.make_ca("test"));
        ASSERT_TRUE(pki.make_certificate("server", "IP:127.0.0.1", "test"));
        ASSERT_TRUE(tls_file_fingerprint(pki.path("server.pem").c_str(), pin));
        o.tls_cert = pki.path("server.pem");
        o.tls_key = pki.path("server.key");
        start_test_server(&server, dir.path + "/chat.db", o);
    }
    void TearDown() override { stop_test_server(&server); }
};

class TlsListener : public TlsServerTest {
protected:
    void SetUp() override {
        http_listener_options o;
        o.request_timeout = milliseconds(400);
        o.linger_timeout = milliseconds(600);
        ASSERT_NO_FATAL_FAILURE(start_tls(o));
        add_account(&server, "alice", "alice-pw", "1001", 10);
        add_account(&server, "bob", "bob-pw", "1002", 5);
    }
};

using TlsListenerCost = TlsServerTest;

TEST_F(TlsListener, TheRequestTimeoutIsAnsweredInTlsAndASilentSocketIsCut) {
    const std::string reply = tls_exchange(server.port, pin, "", tls_end::send_nothing);
    EXPECT_EQ(reply.find("HTTP/1.1 408 Request Timeout\r\n"), 0u) << reply;
    EXPECT_NE(reply.find("[[http_status=FailRequestTimeout]]<close_notify>"), std::string::npos) << reply;
    EXPECT_TRUE(wait_for_log(&server, {" 408 ", "request-timeout", " closed "}));

    // No handshake at all: nothing to answer in, the connection is closed at the same limit.
    const int fd = sock_open_tcp();
    std::uint32_t address = 0;
    sock_resolve_ipv4("127.0.0.1", &address);
    ASSERT_TRUE(sock_connect(fd, address, server.port, 2'000));
    char byte = 0;
    EXPECT_EQ(sock_receive(fd, &byte, 1, 3'000), 0);
    sock_close(fd);
    EXPECT_TRUE(wait_for_log(&server, {"handshake-timeout", " timeout "}));
}

TEST_F(TlsListener, AHugeLengthWithABodyByteIsRefusedInTlsAsInPlainHttp) {
    struct length_case {
        const char* length;
        const char* status;
    } cases[] = {
        {"8589934592", "HTTP/1.1 413 Payload Too Large\r\n"},            // 2^33
        {"18446744073709551615", "HTTP/1.1 413 Payload Too Large\r\n"},  // 2^64 - 1
        {"18446744073709551616", "HTTP/1.1 400 Bad Request\r\n"},        // 2^64: does not fit
    };
    for (const length_case& c : cases) {
        const std::string request =
            std::string("POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: ") + c.length + "\r\n\r\na";
        const std::string reply = tls_exchange(server.port, pin, request, tls_end::read_and_close);
        EXPECT_EQ(reply.find(c.status), 0u) << c.length << ": " << reply;
    }
    const std::string list = tls_exchange(server.port, pin, client_request("a=serverlistplain", server.port),
                                          tls_end::read_and_close);
    EXPECT_EQ(list.find("HTTP/1.1 200 OK\r\n"), 0u) << list;  // still serving
}

TEST_F(TlsListenerCost, SilentConnectionsHoldNoTlsState) {
    http_listener_options o;
    o.accept_threads = 1;  // accepted in the order they came: the silent ones before the exchange
    o.max_connections_per_address = 1'000;
    ASSERT_NO_FATAL_FAILURE(start_tls(o));
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(connect_loopback(server.port));
        ASSERT_GE(silent.back(), 0);
    }
    const std::string list = tls_exchange(server.port, pin, client_request("a=serverlistplain", server.port),
                                          tls_end::read_and_close);
    EXPECT_EQ(list.find("HTTP/1.1 200 OK\r\n"), 0u) << list;
    // The exchange's own state may not be gone yet; none of the silent ones has any.
    EXPECT_LE(http_listener_tls_states(server.listener), 1);
    for (int fd : silent) ::close(fd);
    stop_test_server(&server);
}

TEST_F(TlsListener, ADeliveryIsSettledByTheClientsEndingAsInPlainHttp) {
    const std::string retrieve = client_request(
        "a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice"), server.port);
    struct end_case {
        tls_end how;
        const char* end;  // the log's end word
        bool kept;
    } cases[] = {
        {tls_end::read_and_close, " closed ", false},
        {tls_end::reset_after_request, " reset ", true},
        {tls_end::read_never_close, " timeout ", true},
    };
    int n = 0;
    for (const end_case& c : cases) {
        char message[16];
        std::snprintf(message, sizeof message, "6a67%04x", ++n);
        const std::string send = client_request("a=sendingchattext&regdata=" +
                                                    regdata("alice", "alice-pw", "1001", "chatwith", "bob") +
                                                    "&chatmsg=" + message,
                                                server.port);
        ASSERT_NE(tls_exchange(server.port, pin, send, tls_end::read_and_close).find("Sent"), std::string::npos);
        const std::size_t settled = log_lines_with(&server, {"retrievingchattext bob YES"}).size();
        const std::string reply = tls_exchange(server.port, pin, retrieve, c.how);
        if (c.how != tls_end::reset_after_request) {
            EXPECT_NE(reply.find(message), std::string::npos) << reply;
            EXPECT_NE(reply.find("<close_notify>"), std::string::npos) << reply;
        }
        ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob YES"}, settled + 1)) << n;
        const std::string line = log_lines_with(&server, {"retrievingchattext bob YES"}).back();
        EXPECT_NE(line.find(c.end), std::string::npos) << line;
        EXPECT_NE(line.find(c.kept ? " released" : " confirmed"), std::string::npos) << line;
        const std::string next = tls_exchange(server.port, pin, retrieve, tls_end::read_and_close);
        EXPECT_EQ(next.find(message) != std::string::npos, c.kept) << "case " << n << ": " << next;
        ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob"}, settled + 2));
    }
}

// The thread ids of this process's threads named name.
std::set<std::string> threads_named(const std::string& name) {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ids.insert(task.path().filename().string());
    }
    return ids;
}

// After a burst of TLS connections the I/O threads hand their work to new threads (the only
// way to give back what each thread keeps of freed memory), and the server goes on serving and
// stops as ever.
TEST_F(TlsListenerCost, AfterABurstTheIoThreadsAreReplacedAndServeOn) {
    http_listener_options o;
    o.max_connections_per_address = 1'000;
    o.request_timeout = std::chrono::seconds(20);  // the burst's connections stay until closed
    ASSERT_NO_FATAL_FAILURE(start_tls(o));

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<std::pair<int, SSL*>> burst;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_loopback(server.port);
        ASSERT_GE(fd, 0);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
        burst.emplace_back(fd, ssl);
    }
    const std::set<std::string> before = threads_named("zuvi-io");
    ASSERT_FALSE(before.empty());
    // The listener counts TLS states at a tick every 2 s: the burst is held over one.
    for (int i = 0; i < 100 && http_listener_tls_states(server.listener) < 300; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(2'500));
    for (auto& [fd, ssl] : burst) {
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);

    std::set<std::string> after = before;
    for (int i = 0; i < 150; ++i) {
        after = threads_named("zuvi-io");
        bool all_new = after.size() == before.size();
        for (const std::string& id : after) all_new = all_new && before.count(id) == 0;
        if (all_new) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(after.size(), before.size());
    for (const std::string& id : after) EXPECT_EQ(before.count(id), 0u) << "thread " << id << " was not replaced";
    const std::string list = tls_exchange(server.port, pin, client_request("a=serverlistplain", server.port),
                                          tls_end::read_and_close);
    EXPECT_EQ(list.find("HTTP/1.1 200 OK\r\n"), 0u) << list;
    stop_test_server(&server);
}

// A handshake of a bare OpenSSL client limited to max_version and, in TLS 1.2, to ciphers.
// Gives the suite agreed, or "refused".
std::string handshake_with(int port, int max_version, const char* ciphers) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string agreed = "refused";
    if (ciphers == nullptr || SSL_CTX_set_cipher_list(ctx, ciphers) == 1) {
        const int fd = connect_loopback(port);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (fd >= 0 && SSL_connect(ssl) == 1) agreed = SSL_get_cipher_name(ssl);
        SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(ctx);
    return agreed;
}

TEST_F(TlsListener, OnlyEphemeralKeysWithAeadSuitesAreAgreedTo) {
    struct offer_case {
        int max_version;
        const char* ciphers;  // TLS 1.2 suites offered; nullptr: OpenSSL's defaults
        const char* agreed;
    } cases[] = {
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "refused"},        // CBC with a SHA-1 MAC
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA:AES128-SHA", "refused"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "refused"},     // CBC
        {TLS1_2_VERSION, "AES128-GCM-SHA256", "refused"},             // RSA key exchange
        {TLS1_1_VERSION, nullptr, "refused"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {TLS1_3_VERSION, nullptr, "TLS_AES_128_GCM_SHA256"},
    };
    for (const offer_case& c : cases) {
        EXPECT_EQ(handshake_with(server.port, c.max_version, c.ciphers), c.agreed)
            << (c.ciphers != nullptr ? c.ciphers : "defaults") << " up to " << std::hex << c.max_version;
    }
}

TEST_F(TlsListener, TheClientsNextConnectionResumesAndAnotherPinDoesNot) {
    const std::string poll = client_request(
        "a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice"), server.port);
    tls_forget_sessions();
    const tls_handshake_counts before = tls_handshakes();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(tls_exchange(server.port, pin, poll, tls_end::read_and_close).find("[[http_status=NO]]"),
                  std::string::npos);
    }
    tls_handshake_counts after = tls_handshakes();
    EXPECT_EQ(after.full - before.full, 1u);
    EXPECT_EQ(after.resumed - before.resumed, 2u);

    // A session is kept under the pin it was verified with: another pin makes a full handshake
    // and is refused, and the right one still resumes.
    std::string wrong(pin);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_NE(tls_exchange(server.port, wrong.c_str(), poll, tls_end::read_and_close).find("not the pinned"),
              std::string::npos);
    EXPECT_NE(tls_exchange(server.port, pin, poll, tls_end::read_and_close).find("[[http_status=NO]]"),
              std::string::npos);
    const tls_handshake_counts last = tls_handshakes();
    EXPECT_EQ(last.full, after.full);
    EXPECT_EQ(last.resumed - after.resumed, 1u);
}

}  // namespace
