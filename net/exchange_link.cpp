// The connection of one exchange, plain or TLS (see exchange_link.h).
#include "net/exchange_link.h"

#include <cstring>

#include "platform/sockets.h"
#include "platform/tls_socket.h"
#include "store/tls_pins.h"

// Decides from the text of a server entry whether an exchange runs over plain TCP or TLS, then
// hides that choice behind one set of send, receive and close calls. The caller connects link->fd,
// passes link_secure, and only then sends and receives; link->tls being set or null picks the path
// from there on.
bool entry_is_tls(const char* entry) {
    return std::strncmp(entry, TLS_ENTRY_SCHEME, std::strlen(TLS_ENTRY_SCHEME)) == 0;
}

const char* entry_without_scheme(const char* entry) {
    return entry_is_tls(entry) ? entry + std::strlen(TLS_ENTRY_SCHEME) : entry;
}

bool entry_unencrypted_remote(const char* entry) {
    if (entry_is_tls(entry)) return false;
    // The host part: up to "]" for "[v6]:PORT", up to the one colon for "name:PORT".
    const char* colon = std::strrchr(entry, ':');
    const char* bracket = entry[0] == '[' ? std::strchr(entry, ']') : nullptr;
    std::size_t length = std::strlen(entry);
    // "[::1]:443" has its bracket at index 4, so length is 5 and the host compares as "[::1]".
    // "localhost:8080" is cut at its single colon to 9. A bare "::1" has several colons and keeps
    // its whole length.
    if (bracket != nullptr) {
        length = static_cast<std::size_t>(bracket - entry) + 1;
    } else if (colon != nullptr && std::strchr(entry, ':') == colon) {
        length = static_cast<std::size_t>(colon - entry);
    }
    auto is = [&](const char* name) { return length == std::strlen(name) && std::strncmp(entry, name, length) == 0; };
    // 127.0.0.0/8 as an address, never a name that merely begins with "127." (127.example.org).
    const bool address_127 = length > 4 && std::strncmp(entry, "127.", 4) == 0 &&
                             std::strspn(entry, "0123456789.") >= length;
    const bool loopback = is("localhost") || is("::1") || is("[::1]") || address_127;
    return !loopback;
}

bool link_secure(exchange_link* link, const char* entry, const char* host, const char* settings_dir,
                 int timeout_ms, sock_cut_check cut, char* why, std::size_t why_capacity) {
    if (!entry_is_tls(entry)) return true;
    char pin[TLS_FINGERPRINT_HEX * 2];
    tls_pin_for_host(settings_dir, host, pin, sizeof pin);
    // After a failed handshake tls is null, which the send and receive calls take as a plain link,
    // so the caller must not go on after false.
    link->tls = tls_connect(link->fd, host, pin, timeout_ms, cut, why, why_capacity);
    return link->tls != nullptr;
}

bool link_send_all(exchange_link* link, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut) {
    if (link->tls != nullptr) return tls_send_all(link->tls, data, count, idle_timeout_ms, cut);
    return sock_send_all(link->fd, data, count, idle_timeout_ms, cut);
}

long link_receive(exchange_link* link, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut) {
    if (link->tls != nullptr) return tls_receive(link->tls, buffer, capacity, idle_timeout_ms, cut);
    return sock_receive(link->fd, buffer, capacity, idle_timeout_ms, cut);
}

void link_close(exchange_link* link) {
    // TLS ends first, while its descriptor is still open.
    tls_close(link->tls);
    link->tls = nullptr;
    sock_close(link->fd);
    link->fd = -1;
}
