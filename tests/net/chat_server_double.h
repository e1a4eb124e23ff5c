// Test support: a scriptable stand-in for the chat server on 127.0.0.1 with an ephemeral
// port. It records every request byte for byte and answers each with what the test's script
// gives: a reply to send before closing, or silence (the connection is held open unanswered
// until the double stops), or a reply dripped a byte at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct double_reply {
    std::string bytes;    // the whole reply, head and body
    bool silent = false;  // accept and read, but never answer
    int drip_ms = 0;      // above 0: the reply goes out one byte every drip_ms, beside other requests
};

// A reply with a status line, one header line, the empty line and body.
std::string http_reply(const std::string& body);
// A reply whose body carries the status markup, then after.
std::string markup_reply(const std::string& status, const std::string& after = "");

// Value of a form field in a request's body ("" when absent).
std::string form_field(const std::string& request, const std::string& name);

struct chat_server_double {
    chat_server_double();
    ~chat_server_double();
    chat_server_double(const chat_server_double&) = delete;
    chat_server_double& operator=(const chat_server_double&) = delete;

    // "127.0.0.1:PORT"
    std::string host() const;
    int port() const { return port_; }

    // The script: called on the double's thread for each request. Without one, every action
    // answers with the body set by answer(), or an empty markup.
    void script(std::function<double_reply(const std::string& request)> respond);
    // The reply body for one action ("register", "dlfile", ...), used when no script is set.
    void answer(const std::string& action, const std::string& reply_bytes);

    std::vector<std::string> requests() const;
    // The action field of each request, in order.
    std::vector<std::string> actions() const;
    void clear_requests();

    void stop();

private:
    void serve();
    double_reply reply_to(const std::string& request);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::function<double_reply(const std::string&)> respond_;
    std::map<std::string, std::string> answers_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::vector<std::thread> drips_;
    std::thread thread_;
};
