// Test support for the chat server (see server_test_support.h).
#include "server_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/sqlite_store.h"
#include "server/store_transaction.h"

std::vector<std::string> serve_user_options() {
    if (::geteuid() != 0) return {};
    return {"--user", "root"};
}

// Gives the server tests a scratch folder, a plain socket client, helpers for the text of the chat
// protocol, and a server that runs inside the test process. post joins client_request and
// raw_exchange, and reply_body and status_of cut its result down. start_test_server has to come
// before add_account, which writes to the store it opened, and stop_test_server ends both listener
// and store. The log callback fills log_lines from the server while log_lines_with reads them,
// both under log_mutex. temp_dir leaves path empty when mkdtemp fails.
temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zuvichat-server-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path = made != nullptr ? made : "";
}

// The overload with an error code reports failures without throwing, since an exception leaving a
// destructor would end the program.
temp_dir::~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// Content-Length counts the body alone, so the CR LF pairs after it lie outside the declared
// length.
std::string client_request(const std::string& body, int port) {
    return "POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "\r\n\r\n";
}

// The caller owns the returned descriptor and must close it. -1 means no connection.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The timeout starts after sending. *closed becomes true only when the connection ended, so false
// means the time ran out or no connection was made.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout, bool* closed) {
    if (closed != nullptr) *closed = false;
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse early (413); its reply is still read
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The remaining time is worked out anew each round, so a trickling reply cannot extend the
        // total. It is tested first because poll takes a negative timeout as endless.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// An empty result means no connection or no reply.
std::string post(int port, const std::string& body) { return raw_exchange(port, client_request(body, port)); }

std::string reply_body(const std::string& reply) {
    std::size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
}

// 14 is the length of the opening mark. "[[http_status=NO]]" has its closing mark at 16, so 16 - 0
// - 14 = 2 characters remain: NO.
std::string status_of(const std::string& body) {
    std::size_t open = body.find("[[http_status=");
    std::size_t close = body.find("]]");
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return body.substr(open + 14, close - open - 14);
}

// %3D is an encoded equals sign and %2C a comma, which keeps the inner pairs apart from the form's
// own fields. The values themselves go in unencoded.
std::string regdata(const std::string& name, const std::string& password, const std::string& acct,
                    const std::string& partner_key, const std::string& partner) {
    std::string r = "name%3D" + name + "%2Cpw%3D" + password + "%2Cacct%3D" + acct;
    if (!partner_key.empty()) r += "%2C" + partner_key + "%3D" + partner;
    return r;
}

namespace {

bool holds_all(const std::string& line, const std::vector<std::string>& parts) {
    for (const std::string& p : parts) {
        if (line.find(p) == std::string::npos) return false;
    }
    return true;
}

}  // namespace

// Returns copies, so the caller can use them after the lock is released.
std::vector<std::string> log_lines_with(test_server* server, const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lock(server->log_mutex);
    std::vector<std::string> found;
    for (const std::string& line : server->log_lines) {
        if (holds_all(line, parts)) found.push_back(line);
    }
    return found;
}

bool wait_for_log(test_server* server, const std::vector<std::string>& parts, std::size_t count,
                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks before it tests the time, so even a timeout of 0 gets one look.
        if (log_lines_with(server, parts).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void start_test_server(test_server* server, const std::string& db_path, http_listener_options options) {
    ASSERT_TRUE(init_password_cache(&server->state.passwords));
    server->state.passwords.hash_params = QUICK_HASH_PARAMS;  // the accounts' own: no rehash at login
    std::string error;
    ASSERT_TRUE(open_sqlite_store(db_path, &server->state.store, &error)) << error;
    set_server_list(&server->state, server_list_body({"127.0.0.1:1", "chat2.example:8080"}));
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.io_threads == 0) options.io_threads = 2;
    if (options.hash_threads == 0) options.hash_threads = 2;
    options.log = [server](const std::string& line) {
        std::lock_guard<std::mutex> lock(server->log_mutex);
        server->log_lines.push_back(line);
    };
    server->listener = start_http_listener(&server->state, options, &error);
    ASSERT_NE(server->listener, nullptr) << error;
    server->port = http_listener_port(server->listener);
}

void stop_test_server(test_server* server) {
    // The listener goes first because its requests use the store closed below.
    if (server->listener != nullptr) stop_http_listener(server->listener);
    server->listener = nullptr;
    close_chat_store(&server->state.store);
}

// An Argon2id string with the smallest cost libsodium allows: the server verifies any cost the
// string names, and the tests need many accounts quickly.
std::string quick_hash(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                          crypto_pwhash_MEMLIMIT_MIN) != 0) {
        return "";
    }
    return out;
}

// A negative balance makes an account without one: -1 stores has_balance false and 0, while 0 is a
// real balance of nothing.
void add_account(test_server* server, const std::string& name, const std::string& password, const std::string& acct,
                 long long balance) {
    account_row a;
    a.name = name;
    a.acct = acct;
    a.pw_hash = quick_hash(password);
    a.has_balance = balance >= 0;
    a.balance = balance >= 0 ? balance : 0;
    std::string error;
    const chat_store& store = server->state.store;
    int rc = run_in_transaction(store, true, [&](store_session* s) { return store.ops->create_account(s, a); }, &error);
    ASSERT_EQ(rc, STORE_OK) << error;
}
