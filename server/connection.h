// One connection of the chat server's listener, from the accept to the close: reading its
// request, handing it to a worker, writing the reply, lingering until the client closes, and
// settling a delivered message by the way the connection ended (see http_listener.h).
#pragma once

#include <memory>
#include <string>

#include "server/listener_core.h"

namespace listener_io {

// Serves a connection the accepting thread has just taken, on home's thread. over_address: it
// is answered 429 at once, without its request being read. tls: the pair to serve it with in
// TLS; nullptr for plain HTTP.
void serve_connection(listener_core& core, io_thread& home, socket_type socket, std::string address,
                      steady::time_point accepted, bool over_address, std::shared_ptr<asio::ssl::context> tls);

// On io's thread, when the listener is nearly full: cuts the connections whose head has not
// come whole and that were accepted before cutoff.
void shed_pending_heads(io_thread& io, steady::time_point cutoff);

// On io's thread, once the listener stops: a request not yet whole is dropped, a lingering
// client gets a moment more, a request being answered goes on.
void stop_connections(io_thread& io);

}  // namespace listener_io
