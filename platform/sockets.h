// The operating system's TCP calls (POSIX), as the client's HTTP exchange uses them.
//
// Every call is bounded in time: connecting gives up after its timeout, sending and receiving
// after an idle timeout, so no exchange with the chat server can block forever. A caller may
// also pass a cut check: the waits are taken in slices of at most SOCK_WAIT_SLICE_MS, and the
// call gives up as soon as the check says so. Descriptors are plain ints; -1 is never a valid
// one.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SOCK_WAIT_SLICE_MS = 25;

// Asked between two slices of a wait; true cuts the call short.
using sock_cut_check = bool (*)();

// Resolves a host name (no port) and gives its first IPv4 address in network byte order.
// true on success; false when the name does not resolve to any IPv4 address.
bool sock_resolve_ipv4(const char* host, std::uint32_t* address);

// A new TCP stream socket, or -1.
int sock_open_tcp();

// Connects to address:port (address in network byte order), giving up after timeout_ms or
// when cut says so. true when connected. After a failure the socket must be closed; it cannot
// connect again.
bool sock_connect(int fd, std::uint32_t address, int port, int timeout_ms, sock_cut_check cut = nullptr);

// Sends every byte, continuing partial sends; true when all count bytes are out. A peer that
// has gone away gives false (never a signal); so does a peer that takes nothing for
// idle_timeout_ms (no limit when it is negative), and a cut.
bool sock_send_all(int fd, const void* data, std::size_t count, int idle_timeout_ms = -1,
                   sock_cut_check cut = nullptr);

inline constexpr long SOCK_RECEIVE_ERROR = -1;   // an error, such as a reset connection
inline constexpr long SOCK_RECEIVE_IDLE = -2;    // nothing arrived for idle_timeout_ms
inline constexpr long SOCK_RECEIVE_CUT = -3;     // the cut check said so

// Receives at most capacity bytes. Gives the count (> 0), 0 when the peer closed the
// connection, or one of SOCK_RECEIVE_ERROR, SOCK_RECEIVE_IDLE, SOCK_RECEIVE_CUT.
long sock_receive(int fd, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut = nullptr);

void sock_close(int fd);

// A listening TCP socket on 127.0.0.1 with an ephemeral port (written to *port), or -1. Used
// by servers that live inside one process, such as the test doubles of the chat server.
int sock_listen_loopback(int* port, int backlog);

// Accepts one connection, waiting at most timeout_ms. Gives its descriptor, or -1.
int sock_accept(int listen_fd, int timeout_ms);
