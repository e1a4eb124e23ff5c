// The chat server's HTTP side: accepts connections, reads one HTTP/1.0 POST per connection,
// answers it through the chat actions, and closes. Only POST to "/chat/chatserv.php" is
// served (404 for another path, 405 for another method).
//
// A connection costs a socket and a small buffer, never a thread: a few threads accept, a few
// I/O threads serve the sockets, and each whole request is answered on one of two bounded
// pools of workers (which write a plain reply themselves when the socket takes it whole), one
// for requests that may spend an Argon2id check and one for the rest, so that a poll whose
// password is already verified never waits behind a hash. A full pool queue answers 503.
//
// Limits, each answered with its status and logged: the request head at most REQUEST_HEAD_MAX
// bytes and REQUEST_HEAD_LINES_MAX header lines (431), the body at most REQUEST_BODY_MAX bytes
// (413), exactly one Content-Length of digits only and no Transfer-Encoding (400), head and
// body whole within the request timeout of the accept (408), at most max_connections_per_address
// connections from one address (429) and max_connections in all (503), and the bodies and
// replies held at once within the memory budget (503). A reply is read at 16 KiB/s at least
// after its first 2 s, or its connection is cut; when the budget is full, the holders furthest
// behind that rate are cut first. From an eighth below max_connections, a connection without a
// whole head a second after its accept is cut, so that a real request finds room. A TLS
// connection makes its TLS state only once its first byte shows a handshake. After a burst the
// free memory is handed back to the system.
//
// The client sends CR LF CR LF after its body, outside Content-Length, and reads the reply
// until the server closes. So every connection ends the same way: the reply is written, the
// sending side shut, and what the client still sends read and discarded until it closes. A
// delivered chat message is confirmed only on that orderly close after the whole reply was
// written; on a reset, a timeout, a failed write, or a client that had closed before the reply
// was written, it is released to be delivered again.
//
// With a certificate and key the listen address speaks TLS 1.2 or newer, with the same HTTP
// bytes, limits and endings inside: after the reply the server sends its close_notify and shuts
// its sending side, and the delivery is confirmed on the client's orderly close after it. A
// connection that opens with anything but a TLS handshake (plain HTTP) gets a 400 in plain
// text and is closed the same orderly way. A second, plain address may be served beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "server/chat_actions.h"
#include "server/request_reader.h"  // the limits of a request

struct http_listener_options {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    int io_threads = 0;              // threads serving the sockets; 0: one per 3 cores (at least 2), with TLS one per core
    int accept_threads = 0;          // threads accepting on the listen address; 0: one per 4 cores, 1 to 4
    int threads = 64;                // workers for requests that need no password hash
    int awake_workers = 0;           // of those, awake at once at most; 0: half the cores, none with PostgreSQL
    int hash_threads = 0;            // workers for requests that may need one; 0: one per core
    int max_waiting = 1024;          // requests waiting for a worker, per pool; beyond: 503
    int max_connections = 50'000;    // open at once in all; beyond: 503 at the accept
    int max_connections_per_address = 256;  // open at once from one client address; beyond: 429
    // Authenticated waiting retrieves held open at once from one client address, beside the
    // connections above; beyond, a wait is answered at once.
    int max_held_waits_per_address = 2'048;
    std::chrono::milliseconds request_timeout{10'000};  // head and body whole, from the accept
    std::chrono::milliseconds linger_timeout{10'000};   // from the reply written to the client's close
    // Bytes that request bodies being received and replies being written may hold at once
    // (see memory_budget.h); beyond, 503. 0: a sixteenth of the memory, 64 to 256 MiB.
    std::size_t memory_budget = 0;
    // Both or neither: the certificate chain and the private key (PEM) that host:port serves
    // TLS with; the key file must be private to its owner (see tls_context.h).
    std::string tls_cert, tls_key;
    // A second address answered in plain HTTP beside the TLS one; port -1: none, 0: any free.
    std::string plain_host = "127.0.0.1";
    int plain_port = -1;
    // Receives one line per connection (no line end); empty: no log. Called from several threads.
    std::function<void(const std::string&)> log;
};

struct http_listener;

// Binds and starts serving on threads of its own, after raising the soft limit of open files
// as far as the hard limit allows for max_connections. Gives nullptr with the reason in error
// when the address cannot be bound (an address already in use is never shared).
http_listener* start_http_listener(server_state* state, const http_listener_options& options, std::string* error);

// The port actually bound (the chosen one when the options asked for 0).
int http_listener_port(const http_listener* listener);

// The plain port beside the TLS one, or -1 when none was asked for.
int http_listener_plain_port(const http_listener* listener);

// Reads the certificate and key files again; connections accepted afterwards are served with
// the new pair, those open keep theirs. A pair that cannot be used (unreadable, not matching,
// a key file others may read) leaves the old one in place: false with the reason in error.
// false as well when the listener serves no TLS.
bool reload_http_listener_tls(http_listener* listener, std::string* error);

// The connections held open at once: max_connections, or fewer when the open-file limit
// leaves room for fewer.
int http_listener_max_connections(const http_listener* listener);

// The bytes of the memory budget that request bodies and replies hold now, and the budget.
std::size_t http_listener_memory_held(const http_listener* listener);
std::size_t http_listener_memory_budget(const http_listener* listener);

// The connections that hold TLS state now: those whose first byte began a handshake.
int http_listener_tls_states(const http_listener* listener);

// Stops accepting, closes the connections whose request is not yet whole, lets the requests
// under way be answered and their clients close (for at most a second of lingering), settles
// their deliveries, and frees the listener.
void stop_http_listener(http_listener* listener);
