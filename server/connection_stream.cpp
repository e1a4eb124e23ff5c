// A connection's byte stream, plain or TLS (see connection_stream.h).
#include "server/connection_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace listener_io {

namespace {

// A TLS record of the handshake begins with this byte; plain HTTP with a letter.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

}  // namespace

connection_stream::connection_stream(socket_type socket, std::shared_ptr<asio::ssl::context> tls,
                                     std::atomic<int>* tls_states)
    : tls_context_(std::move(tls)), plain_(std::move(socket)), tls_states_(tls_states) {}

connection_stream::~connection_stream() {
    if (tls_) tls_states_->fetch_sub(1, std::memory_order_relaxed);
}

void connection_stream::begin_tls() {
    if (tls_ || !tls_context_) return;
    tls_ = std::make_unique<tls_stream>(std::move(*plain_), *tls_context_);
    plain_.reset();
    // TLS 1.3 sends its tickets at the handshake's end, a write of their own; the reply takes it.
    SSL_set_num_tickets(tls_->native_handle(), 0);
    tls_states_->fetch_add(1, std::memory_order_relaxed);
}

void connection_stream::handshake_done() {
    established_ = true;
    const int on = 1;
    ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void connection_stream::before_tls_reply() {
    if (reply_begun_) return;
    reply_begun_ = true;
    SSL* ssl = tls_->native_handle();
    // A resumed session gets a new ticket too: the client uses each once.
    if (SSL_version(ssl) == TLS1_3_VERSION) SSL_new_session_ticket(ssl);
    const int on = 1;
    ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

connection_stream::first_byte connection_stream::peek_first_byte() {
    unsigned char first = 0;
    const ssize_t n = ::recv(socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return first_byte::none_yet;
    if (n == 0) return first_byte::closed;
    if (n < 0) return first_byte::reset;
    return first == TLS_HANDSHAKE_RECORD ? first_byte::handshake : first_byte::other;
}

}  // namespace listener_io
