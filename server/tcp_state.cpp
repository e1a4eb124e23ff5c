// What the listener asks of a connected TCP socket outside Asio (see tcp_state.h).
#include "server/tcp_state.h"

// The kernel's own tcp_info, which has the acknowledged byte count glibc's lacks.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// The kernel's TCP states that the listener asks about (linux/tcp.h leaves them to the kernel).
constexpr unsigned char TCP_STATE_ESTABLISHED = 1;
constexpr unsigned char TCP_STATE_CLOSE = 7;

}  // namespace

std::size_t send_now(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return sent;
}

bool still_open(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_STATE_ESTABLISHED;
}

bool closed_after_reply(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    int pending_error = 0;
    length = sizeof pending_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending_error, &length) != 0 || pending_error != 0) return false;
    return info.tcpi_state == TCP_STATE_CLOSE;
}

std::size_t bytes_acknowledged(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return static_cast<std::size_t>(info.tcpi_bytes_acked);
}
