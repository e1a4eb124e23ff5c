// A connection's byte stream, plain or TLS (see connection_stream.h).
#include "server/connection_stream.h"

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace listener_io {

namespace {

// A TLS record of the handshake begins with this byte; plain HTTP with a letter.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

// What a TLS call that gave result r means for the connection. The thread's error queue is left
// empty, so that no later call on this thread reads a stale reason.
connection_stream::step step_after(SSL* ssl, int r) {
    const int error = SSL_get_error(ssl, r);
    // The client closed without its close_notify: as good as a close in plain HTTP, since the
    // request's length says where it ends.
    const bool eof_without_notify = error == SSL_ERROR_SSL &&
                                    ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    ERR_clear_error();
    if (eof_without_notify) return connection_stream::step::closed;
    switch (error) {
        case SSL_ERROR_WANT_READ: return connection_stream::step::want_read;
        case SSL_ERROR_WANT_WRITE: return connection_stream::step::want_write;
        case SSL_ERROR_ZERO_RETURN: return connection_stream::step::closed;
        case SSL_ERROR_SYSCALL:
            return errno == 0 ? connection_stream::step::closed : connection_stream::step::failed;
        default: return connection_stream::step::failed;
    }
}

}  // namespace

connection_stream::connection_stream(socket_type socket, std::shared_ptr<asio::ssl::context> tls,
                                     std::atomic<int>* tls_states)
    : tls_context_(std::move(tls)), socket_(std::move(socket)), tls_states_(tls_states) {}

connection_stream::~connection_stream() {
    if (ssl_) tls_states_->fetch_sub(1, std::memory_order_relaxed);
}

void connection_stream::begin_tls() {
    if (ssl_ || !tls_context_) return;
    ssl_.reset(SSL_new(tls_context_->native_handle()));
    if (!ssl_) return;
    SSL* ssl = ssl_.get();
    SSL_set_fd(ssl, socket_.native_handle());
    SSL_set_accept_state(ssl);
    // A write to go on with gives the rest of the reply, which may have moved meanwhile.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // TLS 1.3 sends its tickets at the handshake's end, a write of their own; the reply takes it.
    SSL_set_num_tickets(ssl, 0);
    tls_states_->fetch_add(1, std::memory_order_relaxed);
}

connection_stream::step connection_stream::handshake() {
    begin_tls();
    if (!ssl_) {
        ERR_clear_error();
        return step::failed;
    }
    errno = 0;
    const int r = SSL_do_handshake(ssl_.get());
    if (r != 1) {
        const step s = step_after(ssl_.get(), r);
        return s == step::closed ? step::failed : s;
    }
    established_ = true;
    // The client's request, written right after its Finished, may wait in its kernel for the
    // acknowledgement of the Finished (Nagle), and with the ticket held back nothing of ours
    // carries one: it is sent at once instead of after the delayed-ACK timer (40 ms).
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return step::done;
}

connection_stream::step connection_stream::read(char* data, std::size_t size, std::size_t* n) {
    *n = 0;
    errno = 0;
    const int r = SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (r > 0) {
        *n = static_cast<std::size_t>(r);
        return step::done;
    }
    return step_after(ssl_.get(), r);
}

connection_stream::step connection_stream::write(const char* data, std::size_t size, std::size_t* n) {
    SSL* ssl = ssl_.get();
    if (!reply_begun_) {
        reply_begun_ = true;
        // The session ticket (TLS 1.3), the reply, the close_notify and the FIN leave together, in
        // as few segments as their size allows: each segment sent on loopback is a wakeup of the
        // client that the server pays for, and none of them makes the client answer. The socket
        // is corked until the shutdown or close that follows the close_notify pushes it all out
        // (the kernel sends a corked segment after 200 ms at the latest either way). A resumed
        // session gets a new ticket too: the client uses each once.
        if (SSL_version(ssl) == TLS1_3_VERSION) SSL_new_session_ticket(ssl);
        const int on = 1;
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    *n = 0;
    while (*n < size) {
        errno = 0;
        const int r = SSL_write(ssl, data + *n, static_cast<int>(std::min<std::size_t>(size - *n, INT_MAX)));
        if (r <= 0) {
            const step s = step_after(ssl, r);
            return s == step::closed ? step::failed : s;
        }
        *n += static_cast<std::size_t>(r);
    }
    return step::done;
}

connection_stream::step connection_stream::close_notify() {
    SSL* ssl = ssl_.get();
    // Marking the client's close_notify as received lets the shutdown send ours and complete
    // without reading; the client's own arrives on the socket with its FIN.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    errno = 0;
    const int r = SSL_shutdown(ssl);
    if (r == 1) return step::done;
    const step s = step_after(ssl, r);
    return s == step::closed ? step::failed : s;
}

connection_stream::first_byte connection_stream::peek_first_byte() {
    unsigned char first = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return first_byte::none_yet;
    if (n == 0) return first_byte::closed;
    if (n < 0) return first_byte::reset;
    return first == TLS_HANDSHAKE_RECORD ? first_byte::handshake : first_byte::other;
}

}  // namespace listener_io
