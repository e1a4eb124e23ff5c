// Test support for the chat server: temporary folders, a real server on 127.0.0.1 (in this
// process, on a free port), and a raw socket client that sends exactly the bytes the ZuviChat
// client sends.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server/chat_actions.h"
#include "server/http_listener.h"

// What "serve" is given besides its own options when the tests run as root (as CI does): the
// server refuses root without --user, and these tests keep it on purpose.
std::vector<std::string> serve_user_options();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// The request text of the client: request line, Host, Content-Type, Content-Length, empty
// line, the body, then CR LF CR LF outside Content-Length.
std::string client_request(const std::string& body, int port);

// Sends raw bytes to 127.0.0.1:port and reads until the server closes (at most timeout).
// Gives the whole reply, or "" when no connection could be made; closed (when given) tells
// whether the server closed the connection, in order or with a reset, within the timeout.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000),
                         bool* closed = nullptr);

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// raw_exchange of client_request(body).
std::string post(int port, const std::string& body);

// The reply after its head (without the empty line), or the whole reply when it has no head.
std::string reply_body(const std::string& reply);

// The status text inside "[[http_status=" ... "]]" of a reply body, or "" when none.
std::string status_of(const std::string& body);

// regdata the way the client builds it; partner_key empty for none.
std::string regdata(const std::string& name, const std::string& password, const std::string& acct,
                    const std::string& partner_key = "", const std::string& partner = "");

// A chat server in this process on a free loopback port, with its database in a folder.
struct test_server {
    server_state state;
    http_listener* listener = nullptr;
    int port = 0;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
};

// Waits (at most timeout) until count log lines of the server hold every one of parts. Lines
// are logged once a connection has ended and its delivery is settled.
bool wait_for_log(test_server* server, const std::vector<std::string>& parts, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

// The log lines holding every one of parts.
std::vector<std::string> log_lines_with(test_server* server, const std::vector<std::string>& parts);

// Opens the database at db_path and starts serving. The server gets two I/O threads and two
// hash workers unless the options name others. Fails the calling test when it cannot.
void start_test_server(test_server* server, const std::string& db_path,
                       http_listener_options options = http_listener_options{});
void stop_test_server(test_server* server);

// An Argon2id string of the cheapest cost, for test accounts, and its parameters.
std::string quick_hash(const std::string& password);
inline constexpr argon2_params QUICK_HASH_PARAMS{8, 1, 1};

// Adds an account (balance < 0: no balance record) straight into the store of the server.
void add_account(test_server* server, const std::string& name, const std::string& password, const std::string& acct,
                 long long balance);
