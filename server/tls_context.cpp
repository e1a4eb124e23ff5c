// The server's certificate and key for TLS (see tls_context.h).
#include "server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// OpenSSL's reasons for the last failures, oldest first, joined by "; ".
std::string openssl_reasons() {
    std::string text;
    unsigned long code = 0;
    // ERR_get_error takes each entry off the thread's error queue, so the loop ends with the queue
    // empty and no later message repeats these reasons.
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "no reason given" : text;
}

}  // namespace

bool tls_key_file_private(const std::string& key_path, std::string* error) {
    // stat follows symbolic links, so a link is judged by the file it points to.
    struct stat st {};
    if (::stat(key_path.c_str(), &st) != 0) {
        *error = "cannot read the TLS key file " + key_path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "the TLS key file " + key_path + " is not a regular file";
        return false;
    }
    // 077 covers all the rights of group and others: 0640 leaves 040 and is refused, while 0600
    // and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        // The mask drops the file type bits, so st_mode 0100640 is shown as 0640.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the TLS key file " + key_path + " has mode " + mode +
                 ": others than its owner may read it; make it private with chmod 600 " + key_path;
        return false;
    }
    return true;
}

SSL_CTX* load_tls_server_context(const std::string& cert_path, const std::string& key_path, std::string* error) {
    if (!tls_key_file_private(key_path, error)) return nullptr;
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *error = "cannot make a TLS context: " + openssl_reasons();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The suites and groups are the server's own, not the system's defaults: a machine whose
    // OpenSSL configuration put P-384 first made every handshake's key exchange run on
    // OpenSSL's general big-number code, about three quarters of the server's TLS CPU.
    if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1 || SSL_CTX_set_ciphersuites(ctx, TLS13_CIPHERSUITES) != 1 ||
        SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) != 1) {
        *error = "cannot set the TLS suites: " + openssl_reasons();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Resumption by tickets only: the server keeps nothing per session (a cache of sessions
    // would grow with the clients), and one ticket per handshake is enough for a client that
    // keeps the newest.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 1);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
        *error = "cannot read the TLS certificate " + cert_path + ": " + openssl_reasons();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            *error = "the TLS key " + key_path + " does not belong to the certificate " + cert_path;
        } else {
            *error = "cannot read the TLS key " + key_path + ": " + openssl_reasons();
        }
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "the TLS key " + key_path + " does not belong to the certificate " + cert_path;
    } else {
        return ctx;
    }
    SSL_CTX_free(ctx);
    return nullptr;
}
