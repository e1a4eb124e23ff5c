// A connection's byte stream, plain or TLS (see connection_stream.h).
#include "server/connection_stream.h"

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
    tls_states_->fetch_add(1, std::memory_order_relaxed);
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
