// The operating system's TCP calls (POSIX), as the client's HTTP exchange uses them.
//
// Every call is bounded in time: connecting gives up after its timeout and receiving after an
// idle timeout, so no exchange with the chat server can block forever. Descriptors are plain
// ints; -1 is never a valid one.
#pragma once

#include <cstddef>
#include <cstdint>

// Resolves a host name (no port) and gives its first IPv4 address in network byte order.
// true on success; false when the name does not resolve to any IPv4 address.
bool sock_resolve_ipv4(const char* host, std::uint32_t* address);

// A new TCP stream socket, or -1.
int sock_open_tcp();

// Connects to address:port (address in network byte order), giving up after timeout_ms.
// true when connected. After a failure the socket must be closed; it cannot connect again.
bool sock_connect(int fd, std::uint32_t address, int port, int timeout_ms);

// Sends every byte, continuing partial sends; true when all count bytes are out. A peer that
// has gone away gives false (never a signal).
bool sock_send_all(int fd, const void* data, std::size_t count);

// Receives at most capacity bytes. Gives the count (> 0), 0 when the peer closed the
// connection, -1 on an error, -2 when nothing arrived for idle_timeout_ms.
long sock_receive(int fd, void* buffer, std::size_t capacity, int idle_timeout_ms);

void sock_close(int fd);

// A listening TCP socket on 127.0.0.1 with an ephemeral port (written to *port), or -1. Used
// by servers that live inside one process, such as the test doubles of the chat server.
int sock_listen_loopback(int* port, int backlog);

// Accepts one connection, waiting at most timeout_ms. Gives its descriptor, or -1.
int sock_accept(int listen_fd, int timeout_ms);
