// The chat server's HTTP side: accepts connections, reads one HTTP/1.0 POST per connection,
// answers it through the chat actions, and closes. Only POST to "/chat/chatserv.php" is
// served (404 for another path, 405 for another method, 413 for a body over 1 MiB); every
// request must arrive whole within the request timeout; at most threads + max_waiting
// connections are held at once, any beyond get 503 at once.
//
// The client sends CR LF CR LF after its body, outside Content-Length. Closing a socket with
// unread input sends a reset, which can destroy the reply on its way, so every connection
// is closed gracefully: the reply is written, the sending side shut, and what the client
// still sends read and discarded until it closes (or a short time passes).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/chat_actions.h"

inline constexpr std::size_t REQUEST_BODY_MAX = 1024 * 1024;

struct http_listener_options {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    int threads = 64;
    int max_waiting = 1024;
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::milliseconds linger_timeout{2'000};
    // Receives one line per request (no line end); empty: no log.
    std::function<void(const std::string&)> log;
};

struct http_listener;

// Binds and starts serving on threads of its own. Gives nullptr with the reason in error when
// the address cannot be bound.
http_listener* start_http_listener(server_state* state, const http_listener_options& options, std::string* error);

// The port actually bound (the chosen one when the options asked for 0).
int http_listener_port(const http_listener* listener);

// Stops accepting, lets the requests under way finish, and frees the listener.
void stop_http_listener(http_listener* listener);
