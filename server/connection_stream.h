// A connection's byte stream: the socket itself in plain HTTP, or Asio's TLS stream over it.
// Owns the socket, the TLS state and the buffer a TLS read of the request goes into; the
// connection's state machine (connection.cpp) reads and writes through it alike either way.
//
// A TLS connection's first byte tells a handshake from plain HTTP. The request is read through
// the stream; once it is whole the socket beneath is watched and drained as a plain one is,
// since nothing more is read in TLS. After the reply the server's close_notify goes out alone
// (the client's is not waited for in TLS but seen on the socket, as its FIN is).
#pragma once

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/listener_core.h"

namespace listener_io {

using tls_stream = asio::ssl::stream<socket_type>;

class connection_stream {
public:
    // tls: the pair to serve the connection with in TLS; nullptr for plain HTTP. tls_states
    // counts the streams that hold TLS state, this one while it does.
    connection_stream(socket_type socket, std::shared_ptr<asio::ssl::context> tls, std::atomic<int>* tls_states);
    ~connection_stream();
    connection_stream(const connection_stream&) = delete;
    connection_stream& operator=(const connection_stream&) = delete;

    // The socket beneath, either way.
    socket_type& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    // The TLS state (Asio's stream, OpenSSL's connection and their buffers, some tens of KB) is
    // made only here, once the first byte shows a handshake, so that a connection that sends
    // nothing costs what a plain one does. Only while nothing waits on the socket.
    void begin_tls();

    // Whether the connection was accepted on the TLS address.
    bool tls() const { return tls_context_ != nullptr; }
    // Whether the handshake is done, so that the request and reply go through the TLS stream.
    bool tls_on() const { return established_; }

    enum class first_byte { none_yet, closed, reset, handshake, other };
    // What the first byte the client sent shows, left unread: none_yet when nothing has come.
    first_byte peek_first_byte();

    // The server's side of the handshake; the handler gets its error_code.
    template <class Handler>
    void async_handshake(Handler handler) {
        begin_tls();
        tls_->async_handshake(asio::ssl::stream_base::server,
                              [this, handler = std::move(handler)](const error_code& ec) mutable {
                                  if (!ec) established_ = true;
                                  handler(ec);
                              });
    }

    // Reads a piece of the request through TLS into tls_input(); the handler gets the
    // error_code and how many bytes came.
    template <class Handler>
    void async_read_tls(Handler handler) {
        if (tls_input_.empty()) tls_input_.resize(TLS_READ_SIZE);
        tls_->async_read_some(asio::buffer(tls_input_), std::move(handler));
    }
    const char* tls_input() const { return tls_input_.data(); }

    // Whether a TLS read's error is the client's close (its close_notify, or a close without one)
    // rather than a reset.
    static bool is_tls_close(const error_code& ec) {
        return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    }

    // Writes bytes whole, through TLS once it is on, else on the socket; bytes must outlive the
    // write. The handler gets the error_code and the size written.
    template <class Handler>
    void async_write_all(const std::string& bytes, Handler handler) {
        if (tls_on()) {
            asio::async_write(*tls_, asio::buffer(bytes), std::move(handler));
        } else {
            asio::async_write(socket(), asio::buffer(bytes), std::move(handler));
        }
    }

    // Sends the server's close_notify without waiting for the client's. The handler gets the
    // error_code.
    template <class Handler>
    void async_close_notify(Handler handler) {
        // Marking the client's close_notify as received lets the shutdown send ours and
        // complete without reading; the client's own arrives on the socket with its FIN.
        SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
        tls_->async_shutdown(std::move(handler));
    }

private:
    // What one read of a TLS connection's request takes: a whole record.
    static constexpr std::size_t TLS_READ_SIZE = 16 * 1024;

    std::shared_ptr<asio::ssl::context> tls_context_;  // held as long as the stream uses it
    std::unique_ptr<tls_stream> tls_;                  // once the handshake begins: the stream over the socket
    std::optional<socket_type> plain_;                 // until then, and in plain HTTP: the socket itself
    std::atomic<int>* tls_states_;
    bool established_ = false;
    std::vector<char> tls_input_;
};

}  // namespace listener_io
