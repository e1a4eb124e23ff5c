// POSIX realisation of the TCP calls: getaddrinfo, non-blocking connect with poll, send and
// receive with poll deadlines taken in short slices, so that a cut check is heard at once.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Carries TCP over IPv4, both for a connecting client and for a listener on the loopback address.
// A client resolves a host, opens a socket, connects it, then sends and receives on that
// descriptor until it closes it. Waits for a connection, for room or for data go through poll_for,
// which folds a timeout and an optional cut check into one result that its callers map to their
// own return values. Between calls the only state is the descriptor itself.
constexpr int POLL_CUT = -2;

// Waits for events on fd for at most timeout_ms (no limit when negative), retrying after
// signals with the time left. With a cut check the wait is taken in slices and ends when the
// check says so. Gives > 0 ready, 0 timed out, -1 error, POLL_CUT.
int poll_for(int fd, short events, int timeout_ms, sock_cut_check cut = nullptr) {
    const bool limited = timeout_ms >= 0;
    // Fixed once on the monotonic clock, so neither signals, slices nor changes to the wall clock
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    for (;;) {
        if (cut != nullptr && cut()) return POLL_CUT;
        int wait_ms = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A passed deadline becomes 0, one last look without waiting; a negative value would
            // make poll wait without limit.
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        // With a cut check and 60 ms, the waits are 25, 25 and about 10: only the last is
        // unsliced, so only its 0 means a real timeout.
        const bool sliced = cut != nullptr && (wait_ms < 0 || wait_ms > SOCK_WAIT_SLICE_MS);
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, sliced ? SOCK_WAIT_SLICE_MS : wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && sliced) continue;
        return ready < 0 ? -1 : ready;
    }
}

}  // namespace

// Leaves *address untouched on failure. The value is copied out before the list is freed and stays
// in network byte order, as sock_connect expects it.
bool sock_resolve_ipv4(const char* host, std::uint32_t* address) {
    if (host == nullptr || host[0] == '\0') return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addr != nullptr) {
            *address = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

int sock_open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

bool sock_connect(int fd, std::uint32_t address, int port, int timeout_ms, sock_cut_check cut) {
    if (fd < 0 || port < 1 || port > 65535) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = address;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect goes on in the background just like one in progress, so both wait
        // for the socket to become writable.
        if (poll_for(fd, POLLOUT, timeout_ms < 0 ? 0 : timeout_ms, cut) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // A failed connect makes the socket writable too; only SO_ERROR tells the two apart.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    // Back to blocking: send and receive bound their own waits with poll.
    if (::fcntl(fd, F_SETFL, flags) != 0) return false;
    return connected;
}

bool sock_send_all(int fd, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        // Waiting for room first keeps a peer that reads nothing from holding the call.
        if (idle_timeout_ms >= 0 || cut != nullptr) {
            if (poll_for(fd, POLLOUT, idle_timeout_ms, cut) <= 0) return false;
        }
        // MSG_DONTWAIT takes what fits instead of blocking for the rest: with 100 bytes left and
        // room for 60, the next round offers the remaining 40.
        const ssize_t sent = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

long sock_receive(int fd, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut) {
    // poll_for takes a negative timeout as no limit, so it is raised to 0 here.
    const int ready = poll_for(fd, POLLIN, idle_timeout_ms < 0 ? 0 : idle_timeout_ms, cut);
    // Tested ahead of the general error below, because POLL_CUT is negative as well.
    if (ready == POLL_CUT) return SOCK_RECEIVE_CUT;
    if (ready == 0) return SOCK_RECEIVE_IDLE;
    if (ready < 0) return SOCK_RECEIVE_ERROR;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // Readiness may be gone by the time recv runs; that is no error, so the wait starts again.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sock_receive(fd, buffer, capacity, idle_timeout_ms, cut);
        return got < 0 ? SOCK_RECEIVE_ERROR : static_cast<long>(got);
    }
}

void sock_close(int fd) {
    if (fd >= 0) ::close(fd);
}

int sock_listen_loopback(int* port, int backlog) {
    const int fd = sock_open_tcp();
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then writes the choice back into at.
    at.sin_port = 0;
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

// A negative timeout_ms waits without limit; a timeout and a failed poll both give -1.
int sock_accept(int listen_fd, int timeout_ms) {
    if (poll_for(listen_fd, POLLIN, timeout_ms) <= 0) return -1;
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        return fd;
    }
}
