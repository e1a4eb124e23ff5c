// TLS over a connected TCP socket for the client (see tls_socket.h): OpenSSL on a non-blocking
// descriptor, each wait bounded by poll, and the sessions kept for resuming with each server.
#include "platform/tls_socket.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unordered_map>
#include <sys/socket.h>

struct tls_socket {
    SSL* ssl = nullptr;
    int fd = -1;
    bool closed_by_server = false;
    // The session cache's key of this server (host, port and pin), and whether the server has
    // been verified: a session the server sends before that is held back in pending.
    std::string session_key;
    bool verified = false;
    SSL_SESSION* pending = nullptr;
};

namespace {

// Sessions kept at most (one per server and pin); beyond it the cache starts again empty.
constexpr std::size_t SESSIONS_MAX = 64;

std::mutex g_context_mutex;  // guards everything below
SSL_CTX* g_context = nullptr;
std::string g_context_ca_file;  // the ZUVICHAT_CA_FILE the context was made with
// The newest session of each verified server, by session key; each holds a reference. Made
// once and never destroyed, like the context: sessions outlive the static destructors.
auto& g_sessions = *new std::unordered_map<std::string, SSL_SESSION*>();
unsigned long g_full_handshakes = 0;
unsigned long g_resumed_handshakes = 0;
int g_socket_index = -1;  // the SSL's ex_data slot that points to its tls_socket

void forget_sessions_locked() {
    for (auto& kept : g_sessions) SSL_SESSION_free(kept.second);
    g_sessions.clear();
}

// Keeps session (its reference taken over) as the one to resume key's server with.
void keep_session_locked(const std::string& key, SSL_SESSION* session) {
    auto found = g_sessions.find(key);
    if (found != g_sessions.end()) {
        SSL_SESSION_free(found->second);
        found->second = session;
        return;
    }
    if (g_sessions.size() >= SESSIONS_MAX) forget_sessions_locked();
    g_sessions.emplace(key, session);
}

// OpenSSL's call for each session the server gives (in TLS 1.3 after the handshake, with the
// first reply bytes). Returns 1: the reference is ours.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* tls = static_cast<tls_socket*>(SSL_get_ex_data(ssl, g_socket_index));
    if (tls == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
    std::lock_guard lock(g_context_mutex);
    if (tls->verified) {
        keep_session_locked(tls->session_key, session);
    } else {
        SSL_SESSION_free(tls->pending);
        tls->pending = session;
    }
    return 1;
}

// The context for this exchange: the system's trust store and the extra bundle, made again
// only when ZUVICHAT_CA_FILE has changed. Takes a reference the caller gives back with
// SSL_CTX_free (an SSL holds its own).
SSL_CTX* client_context() {
    const char* variable = std::getenv(TLS_CA_FILE_VARIABLE);
    const std::string extra = variable != nullptr ? variable : "";
    std::lock_guard lock(g_context_mutex);
    if (g_context == nullptr) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a server gone mid-request must give
        // a failed send, not end the program.
        std::signal(SIGPIPE, SIG_IGN);
    }
    if (g_context == nullptr || extra != g_context_ca_file) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) return nullptr;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_default_verify_paths(ctx);
        if (!extra.empty() && SSL_CTX_load_verify_locations(ctx, extra.c_str(), nullptr) != 1) {
            std::fprintf(stderr, "zuvichat: %s names %s, which holds no certificate that can be read\n",
                         TLS_CA_FILE_VARIABLE, extra.c_str());
        }
        // Verification is judged after the handshake, where a pin may stand in for the chain.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The same choice as the server's, whatever the system's defaults put first (see
        // server/tls_context.h): X25519 then P-256.
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
        // Sessions are kept here, by server, not in OpenSSL's cache, which knows no pins.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
        if (g_socket_index < 0) g_socket_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        ERR_clear_error();
        SSL_CTX_free(g_context);
        g_context = ctx;
        g_context_ca_file = extra;
        // A session was verified against the trust of the old context.
        forget_sessions_locked();
    }
    SSL_CTX_up_ref(g_context);
    return g_context;
}

int left_of(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

constexpr int WAIT_TIMED_OUT = 0;
constexpr int WAIT_CUT = -2;

// Waits until fd can go on with what OpenSSL asked for, for at most timeout_ms (no limit when
// negative), in slices when a cut check is given. Gives > 0 ready, WAIT_TIMED_OUT, -1 error,
// WAIT_CUT.
int wait_for(int fd, int ssl_error, int timeout_ms, sock_cut_check cut) {
    pollfd pfd{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (cut != nullptr && cut()) return WAIT_CUT;
        int wait_ms = timeout_ms < 0 ? -1 : left_of(deadline);
        const bool sliced = cut != nullptr && (wait_ms < 0 || wait_ms > SOCK_WAIT_SLICE_MS);
        const int ready = ::poll(&pfd, 1, sliced ? SOCK_WAIT_SLICE_MS : wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && sliced) continue;
        return ready < 0 ? -1 : ready;
    }
}

void to_hex(const unsigned char* bytes, unsigned length, char* hex) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    hex[2 * length] = '\0';
}

bool fingerprint_of(X509* certificate, char* hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32) {
        return false;
    }
    to_hex(digest, length, hex);
    return true;
}

// The pin with colons and case set aside, compared with the fingerprint.
bool pin_matches(const char* pin, const char* fingerprint) {
    std::size_t at = 0;
    for (const char* p = pin; *p != '\0'; ++p) {
        if (*p == ':') continue;
        char c = *p >= 'A' && *p <= 'F' ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (at >= TLS_FINGERPRINT_HEX || c != fingerprint[at]) return false;
        ++at;
    }
    return at == TLS_FINGERPRINT_HEX;
}

// Whether the server may be talked to; why says why not.
bool verified(SSL* ssl, const char* host, const char* pin, char* why, std::size_t capacity) {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr) {
        std::snprintf(why, capacity, "no certificate from %s", host);
        return false;
    }
    if (pin != nullptr && pin[0] != '\0') {
        char fingerprint[TLS_FINGERPRINT_HEX + 1] = "";
        if (fingerprint_of(leaf, fingerprint) && pin_matches(pin, fingerprint)) return true;
        std::snprintf(why, capacity, "certificate not trusted for %s (not the pinned certificate; it has SHA-256 %s)",
                      host, fingerprint);
        return false;
    }
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return true;
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        std::snprintf(why, capacity, "certificate not trusted for %s (it is made out to another host)", host);
    } else {
        std::snprintf(why, capacity, "certificate not trusted for %s (%s)", host, X509_verify_cert_error_string(result));
    }
    return false;
}

constexpr int SSL_TIMED_OUT = -2;
constexpr int SSL_CUT = -3;

// Runs an OpenSSL call on the non-blocking socket until it is done, an error, the deadline
// (none when timeout_ms is negative) or a cut. Gives the call's last result and its SSL error
// (SSL_ERROR_NONE when done, SSL_TIMED_OUT, SSL_CUT).
template <typename Call>
int run_bounded(SSL* ssl, int fd, int timeout_ms, sock_cut_check cut, int* ssl_error, Call call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        ERR_clear_error();
        const int result = call();
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            *ssl_error = result > 0 ? SSL_ERROR_NONE : error;
            return result;
        }
        const int ready = wait_for(fd, error, timeout_ms < 0 ? -1 : left_of(deadline), cut);
        if (ready <= 0) {
            *ssl_error = ready == WAIT_TIMED_OUT ? SSL_TIMED_OUT : ready == WAIT_CUT ? SSL_CUT : SSL_ERROR_SYSCALL;
            return -1;
        }
    }
}

// host, the peer's port and the pin: a session is resumed only with the server, and under the
// trust, it was verified with.
std::string session_key_of(int fd, const char* host, const char* pin) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    return std::string(host) + '\n' + std::to_string(port) + '\n' + (pin != nullptr ? pin : "");
}

// Offers the kept session of key's server, if any.
void offer_session(SSL* ssl, const std::string& key) {
    std::lock_guard lock(g_context_mutex);
    auto found = g_sessions.find(key);
    if (found != g_sessions.end()) SSL_set_session(ssl, found->second);
}

void forget_session(const std::string& key) {
    std::lock_guard lock(g_context_mutex);
    auto found = g_sessions.find(key);
    if (found == g_sessions.end()) return;
    SSL_SESSION_free(found->second);
    g_sessions.erase(found);
}

void free_socket(tls_socket* tls) {
    SSL_free(tls->ssl);
    SSL_SESSION_free(tls->pending);
    delete tls;
}

}  // namespace

tls_socket* tls_connect(int fd, const char* host, const char* pin, int timeout_ms, sock_cut_check cut, char* why,
                        std::size_t why_capacity) {
    SSL_CTX* ctx = client_context();
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (ctx == nullptr || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        SSL_CTX_free(ctx);
        std::snprintf(why, why_capacity, "TLS cannot start for %s", host);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (ssl == nullptr) {
        std::snprintf(why, why_capacity, "TLS cannot start for %s", host);
        return nullptr;
    }
    in_addr ipv4{};
    const bool is_address = ::inet_pton(AF_INET, host, &ipv4) == 1;
    // Names are checked against the certificate's names, addresses against its addresses;
    // only a name is sent as the server name.
    if (is_address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
        SSL_set1_host(ssl, host);
        SSL_set_tlsext_host_name(ssl, host);
    }
    SSL_set_fd(ssl, fd);
    auto* tls = new tls_socket;
    tls->ssl = ssl;
    tls->fd = fd;
    tls->session_key = session_key_of(fd, host, pin);
    SSL_set_ex_data(ssl, g_socket_index, tls);
    offer_session(ssl, tls->session_key);
    int error = 0;
    run_bounded(ssl, fd, timeout_ms, cut, &error, [ssl] { return SSL_connect(ssl); });
    if (error != SSL_ERROR_NONE) {
        const unsigned long code = ERR_peek_error();
        if (error == SSL_TIMED_OUT || error == SSL_CUT) {
            std::snprintf(why, why_capacity, "no TLS handshake from %s in time", host);
        } else if (code != 0) {
            std::snprintf(why, why_capacity, "TLS handshake with %s failed (%s)", host, ERR_reason_error_string(code));
        } else {
            std::snprintf(why, why_capacity, "TLS handshake with %s failed (the connection closed)", host);
        }
        forget_session(tls->session_key);
        free_socket(tls);
        return nullptr;
    }
    // A resumed session carries the certificate it was verified with, which is checked again.
    if (!verified(ssl, host, pin, why, why_capacity)) {
        forget_session(tls->session_key);
        free_socket(tls);  // nothing was sent; no close_notify either
        return nullptr;
    }
    std::lock_guard lock(g_context_mutex);
    ++(SSL_session_reused(ssl) ? g_resumed_handshakes : g_full_handshakes);
    tls->verified = true;
    if (tls->pending != nullptr) {
        keep_session_locked(tls->session_key, tls->pending);
        tls->pending = nullptr;
    }
    return tls;
}

bool tls_send_all(tls_socket* tls, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        std::size_t written = 0;
        int error = 0;
        run_bounded(tls->ssl, tls->fd, idle_timeout_ms, cut, &error,
                    [&] { return SSL_write_ex(tls->ssl, bytes + done, count - done, &written); });
        if (error != SSL_ERROR_NONE) return false;
        done += written;
    }
    return true;
}

long tls_receive(tls_socket* tls, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut) {
    std::size_t got = 0;
    int error = 0;
    run_bounded(tls->ssl, tls->fd, idle_timeout_ms, cut, &error,
                [&] { return SSL_read_ex(tls->ssl, buffer, capacity, &got); });
    if (error == SSL_ERROR_NONE) return static_cast<long>(got);
    if (error == SSL_ERROR_ZERO_RETURN) {
        tls->closed_by_server = true;
        return 0;
    }
    if (error == SSL_TIMED_OUT) return SOCK_RECEIVE_IDLE;
    if (error == SSL_CUT) return SOCK_RECEIVE_CUT;
    return SOCK_RECEIVE_ERROR;
}

void tls_close(tls_socket* tls) {
    if (tls == nullptr) return;
    if (tls->closed_by_server) {
        ERR_clear_error();
        SSL_shutdown(tls->ssl);  // sends ours; the server's is in already
    }
    free_socket(tls);
}

tls_handshake_counts tls_handshakes() {
    std::lock_guard lock(g_context_mutex);
    return {g_full_handshakes, g_resumed_handshakes};
}

void tls_forget_sessions() {
    std::lock_guard lock(g_context_mutex);
    forget_sessions_locked();
}

bool tls_file_fingerprint(const char* path, char* hex) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const bool ok = fingerprint_of(certificate, hex);
    X509_free(certificate);
    return ok;
}
