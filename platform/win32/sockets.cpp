// Winsock 2 realisation of the TCP calls (see platform/sockets.h). Sockets are non-blocking
// from the start, and every wait is a select() bounded by the call's limit and taken in short
// slices when a cut check is given, as the POSIX side does with poll. Winsock is started once
// for the process, on first use, and left running until the process ends.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace {

bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

constexpr int WAIT_CUT = -2;
enum class wait_kind { readable, writable, connected };

// Waits for fd for at most timeout_ms (no limit when negative). With a cut check the wait is
// taken in slices and ends when the check says so. Gives > 0 ready, 0 timed out, -1 error
// (a connect that failed included), WAIT_CUT.
int wait_for(int fd, wait_kind kind, int timeout_ms, sock_cut_check cut = nullptr) {
    const bool limited = timeout_ms >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    for (;;) {
        if (cut != nullptr && cut()) return WAIT_CUT;
        int wait_ms = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const bool sliced = cut != nullptr && (wait_ms < 0 || wait_ms > SOCK_WAIT_SLICE_MS);
        const int slice_ms = sliced ? SOCK_WAIT_SLICE_MS : wait_ms;
        fd_set ready_set;
        fd_set failed_set;
        FD_ZERO(&ready_set);
        FD_ZERO(&failed_set);
        FD_SET(as_socket(fd), &ready_set);
        FD_SET(as_socket(fd), &failed_set);  // where Winsock reports a refused connect
        timeval limit{slice_ms / 1000, (slice_ms % 1000) * 1000};
        const int ready = select(0, kind == wait_kind::readable ? &ready_set : nullptr,
                                 kind == wait_kind::readable ? nullptr : &ready_set,
                                 kind == wait_kind::connected ? &failed_set : nullptr, slice_ms < 0 ? nullptr : &limit);
        if (ready == SOCKET_ERROR) return -1;
        if (ready == 0 && sliced) continue;
        if (ready == 0) return 0;
        if (kind == wait_kind::connected && FD_ISSET(as_socket(fd), &failed_set)) return -1;
        return ready;
    }
}

bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

bool sock_resolve_ipv4(const char* host, std::uint32_t* address) {
    if (host == nullptr || host[0] == '\0' || !winsock_ready()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addr != nullptr) {
            *address = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

int sock_open_tcp() {
    if (!winsock_ready()) return -1;
    // Not inherited by child processes: the counterpart of SOCK_CLOEXEC.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<int>(s);
}

bool sock_connect(int fd, std::uint32_t address, int port, int timeout_ms, sock_cut_check cut) {
    if (fd < 0 || port < 1 || port > 65535) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = address;
    if (connect(as_socket(fd), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    if (!would_block()) return false;
    if (wait_for(fd, wait_kind::connected, timeout_ms < 0 ? 0 : timeout_ms, cut) <= 0) return false;
    int error = 0;
    int length = sizeof error;
    return getsockopt(as_socket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
}

bool sock_send_all(int fd, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        // Waiting for room first keeps a peer that reads nothing from holding the call.
        if (wait_for(fd, wait_kind::writable, idle_timeout_ms, cut) <= 0) return false;
        const std::size_t left = count - done;
        const int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        const int sent = send(as_socket(fd), bytes + done, chunk, 0);
        if (sent == SOCKET_ERROR) {
            if (would_block()) continue;
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

long sock_receive(int fd, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_timeout_ms < 0 ? 0 : idle_timeout_ms);
    for (;;) {
        int wait_ms = 0;
        if (idle_timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = wait_for(fd, wait_kind::readable, wait_ms, cut);
        if (ready == WAIT_CUT) return SOCK_RECEIVE_CUT;
        if (ready == 0) return SOCK_RECEIVE_IDLE;
        if (ready < 0) return SOCK_RECEIVE_ERROR;
        const int ask = capacity > (1u << 30) ? (1 << 30) : static_cast<int>(capacity);
        const int got = recv(as_socket(fd), static_cast<char*>(buffer), ask, 0);
        if (got == SOCKET_ERROR && would_block()) continue;
        return got == SOCKET_ERROR ? SOCK_RECEIVE_ERROR : static_cast<long>(got);
    }
}

void sock_close(int fd) {
    if (fd >= 0) closesocket(as_socket(fd));
}

int sock_listen_loopback(int* port, int backlog) {
    const int fd = sock_open_tcp();
    if (fd < 0) return -1;
    // No SO_REUSEADDR: on Windows it would let another program take the same port.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = 0;
    int length = sizeof at;
    if (bind(as_socket(fd), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        listen(as_socket(fd), backlog) != 0 ||
        getsockname(as_socket(fd), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        sock_close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

int sock_accept(int listen_fd, int timeout_ms) {
    if (wait_for(listen_fd, wait_kind::readable, timeout_ms) <= 0) return -1;
    const SOCKET s = accept(as_socket(listen_fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    // An accepted socket takes the listener's non-blocking mode, which the waits above expect.
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    return static_cast<int>(s);
}
