// The connection an exchange talks over, chosen by the server entry: plain TCP for "HOST[:PORT]",
// TLS over TCP for "https://HOST[:PORT]". The HTTP bytes are the same either way; TLS never
// falls back to plain.
#pragma once

#include <cstddef>

#include "platform/sockets.h"

struct tls_socket;

inline constexpr const char* TLS_ENTRY_SCHEME = "https://";
inline constexpr int TLS_DEFAULT_PORT = 443;

struct exchange_link {
    int fd = -1;
    tls_socket* tls = nullptr;  // set once the TLS handshake is verified
};

// Whether a server entry is written "https://...".
bool entry_is_tls(const char* entry);

// The entry without its "https://": "HOST[:PORT]", as the Host line carries it.
const char* entry_without_scheme(const char* entry);

// Whether the entry is talked to unencrypted though its host is not this machine (loopback:
// "localhost", 127.0.0.0/8, "::1"), which the status line marks.
bool entry_unencrypted_remote(const char* entry);

// On a connected link->fd: for an https entry, the TLS handshake with host (the entry's name,
// without port), verified against the trust stores or the host's pin in settings_dir's pins
// file. true when the link may carry the request (always for a plain entry); false with a
// sentence in why, the socket left to the caller.
bool link_secure(exchange_link* link, const char* entry, const char* host, const char* settings_dir,
                 int timeout_ms, sock_cut_check cut, char* why, std::size_t why_capacity);

// sock_send_all and sock_receive of platform/sockets.h (the same limits, cut and results),
// through TLS when the link has it.
bool link_send_all(exchange_link* link, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut);
long link_receive(exchange_link* link, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut);
// Ends TLS (answering the server's close_notify) and closes the socket.
void link_close(exchange_link* link);
