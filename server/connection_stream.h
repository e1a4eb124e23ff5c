// A connection's byte stream: the socket, and in TLS OpenSSL's connection on that socket's
// descriptor. The connection's state machine (connection.cpp) reads and writes through it alike
// either way.
//
// OpenSSL reads and writes the non-blocking socket itself: no buffers of the stream's own
// between the two (Asio's TLS stream kept four of about 17 KB per connection and copied every
// byte through them), and a step that would block says which readiness to wait for. That also
// lets a worker write a TLS reply at once, as it does a plain one, while the connection's home
// thread leaves the TLS state alone.
//
// A TLS connection's first byte tells a handshake from plain HTTP. The request is read through
// TLS; once it is whole the socket beneath is watched and drained as a plain one is, since
// nothing more is read in TLS. After the reply the server's close_notify goes out (the client's
// is not waited for in TLS but seen on the socket, as its FIN is), in the same segment as the
// reply and the session ticket.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include "server/listener_core.h"

namespace listener_io {

class connection_stream {
public:
    // tls: the pair to serve the connection with in TLS; nullptr for plain HTTP. tls_states
    // counts the streams that hold TLS state, this one while it does.
    connection_stream(socket_type socket, std::shared_ptr<asio::ssl::context> tls, std::atomic<int>* tls_states);
    ~connection_stream();
    connection_stream(const connection_stream&) = delete;
    connection_stream& operator=(const connection_stream&) = delete;

    socket_type& socket() { return socket_; }

    // Whether the connection was accepted on the TLS address.
    bool tls() const { return tls_context_ != nullptr; }
    // Whether the handshake is done, so that the request and reply go through TLS.
    bool tls_on() const { return established_; }

    enum class first_byte { none_yet, closed, reset, handshake, other };
    // What the first byte the client sent shows, left unread: none_yet when nothing has come.
    first_byte peek_first_byte();

    // The outcome of one step of TLS work on the non-blocking socket. want_read and want_write
    // come only once the socket itself said it would block, so a wait for that readiness is a
    // wait for something new.
    enum class step { done, want_read, want_write, closed, failed };

    // The server's side of the handshake, as far as the bytes that have come allow. The TLS state
    // (OpenSSL's connection and its record buffers) is made at the first step, once the first byte
    // showed a handshake, so that a connection that sends nothing costs what a plain one does.
    step handshake();
    // Reads what has come of the request, at most size bytes, into data: done with *n > 0 bytes;
    // closed for the client's close_notify or its close without one; failed for a reset or a
    // broken record.
    step read(char* data, std::size_t size, std::size_t* n);
    // Writes bytes through TLS as far as the socket takes them, *n the bytes taken (whole records,
    // so a write to go on with gives the rest, from *n on). The first write of a connection sends
    // the session ticket with it. done once all are taken.
    step write(const char* data, std::size_t size, std::size_t* n);
    // Sends the server's close_notify without waiting for the client's.
    step close_notify();

    // Runs step_of() until it is done or fails, waiting for the readiness it asks for between
    // tries; done(ok) then gets the error_code (empty when done). Runs on the connection's home
    // thread, and may call done before it returns.
    template <class Step, class Done>
    void drive(Step step_of, Done done) {
        const step s = step_of();
        if (s == step::want_read || s == step::want_write) {
            socket_.async_wait(s == step::want_read ? socket_type::wait_read : socket_type::wait_write,
                               [this, step_of = std::move(step_of), done = std::move(done)](const error_code& ec) mutable {
                                   if (ec) {
                                       done(ec);
                                       return;
                                   }
                                   drive(std::move(step_of), std::move(done));
                               });
            return;
        }
        done(s == step::done ? error_code() : asio::error::make_error_code(asio::error::connection_reset));
    }

private:
    void begin_tls();

    std::shared_ptr<asio::ssl::context> tls_context_;  // held as long as the connection uses it
    socket_type socket_;
    std::atomic<int>* tls_states_;
    struct ssl_free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, ssl_free> ssl_;  // once the handshake begins
    bool established_ = false;
    bool reply_begun_ = false;  // the first write has begun
};

}  // namespace listener_io
