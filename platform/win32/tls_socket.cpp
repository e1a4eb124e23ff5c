// TLS on Windows, until the SChannel stream lands: every https:// exchange is refused with a reason.
#include "platform/tls_socket.h"
#include <cstdio>
tls_socket* tls_connect(int, const char* host, const char*, int, sock_cut_check, char* why, std::size_t cap) {
    std::snprintf(why, cap, "TLS cannot start for %s", host);
    return nullptr;
}
bool tls_send_all(tls_socket*, const void*, std::size_t, int, sock_cut_check) { return false; }
long tls_receive(tls_socket*, void*, std::size_t, int, sock_cut_check) { return SOCK_RECEIVE_ERROR; }
void tls_close(tls_socket*) {}
bool tls_file_fingerprint(const char*, char*) { return false; }
