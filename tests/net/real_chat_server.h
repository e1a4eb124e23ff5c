// Test support: the real zuvichat-server program as a child process on 127.0.0.1, with its
// database in the test's folder; accounts made with its own administration commands; and a
// partner's view of the server: the messages waiting for her, fetched and decrypted as her
// client would.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct real_chat_server {
    std::string folder;  // holds server.log (and server.db unless db names another)
    std::string db;      // the database file; several servers may share one
    std::vector<std::string> serve_options;  // more options for "serve", e.g. --server-list FILE
    int port = 0;
    pid_t pid = -1;

    explicit real_chat_server(std::string in_folder, std::string db_file = "")
        : folder(std::move(in_folder)), db(db_file.empty() ? folder + "/server.db" : std::move(db_file)) {}
    ~real_chat_server() { stop(); }
    real_chat_server(const real_chat_server&) = delete;
    real_chat_server& operator=(const real_chat_server&) = delete;

    // Starts serving on the port given (0: a free one, then kept in port). false when it did not
    // come up within a bounded wait.
    bool start(int on_port = 0);
    // SIGTERM, then waits (bounded) for the end.
    void stop();
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // The administration commands; true when they ended with 0.
    bool add_user(const std::string& name, const std::string& password, const std::string& acct, int balance) const;
    bool set_balance(const std::string& name, int balance) const;
};

// The clear texts of every message (or of the oldest at_most) from `from` waiting on the server
// for `name` (password pw, account acct), oldest first, each decrypted with key; fetching takes
// them off the server. A message that does not decrypt gives "<not readable>".
std::vector<std::string> fetch_messages(const std::string& host, const std::string& name, const std::string& pw,
                                        const std::string& acct, const std::string& from, const std::string& key,
                                        int at_most = 1'000);

// Queues a message (the b16 text of its envelope) from name to `to` as a client's send does,
// without the client; gives the reply's status text ("" when none).
std::string queue_message_as(const std::string& host, const std::string& name, const std::string& pw,
                             const std::string& acct, const std::string& to, const std::string& envelope_b16);

// The lines of the server's log (one per connection) that hold every one of parts.
int server_log_lines_with(const real_chat_server& server, const std::vector<std::string>& parts);
