// The server's certificate and key for TLS: read from two PEM files into an OpenSSL context
// that the listener's engine serves with. Nothing here knows Asio; the listener owns the
// connections and swaps a freshly read context in when asked (SIGHUP), so that a renewed
// certificate takes effect without a restart.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// Whether the key file may be used: it must be a regular file whose mode gives no access to
// group or others (chmod 600). Gives false with a sentence for the user in error.
bool tls_key_file_private(const std::string& key_path, std::string* error);

// TLS 1.2 only with an ephemeral elliptic-curve key exchange and an AEAD cipher (no CBC, no
// SHA-1 MAC, no RSA key exchange); TLS 1.3 with its three common suites; the two groups that
// OpenSSL computes with dedicated code.
inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
inline constexpr const char* TLS13_CIPHERSUITES =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
inline constexpr const char* TLS_GROUPS = "X25519:P-256";

// A server context for TLS 1.2 and newer with the certificate chain of cert_path (the server's
// certificate first) and the private key of key_path, which must be private (see above) and
// match the certificate, the suites and groups above, and session tickets (no session cache).
// Renegotiation is refused. Gives nullptr with the reason in error;
// the caller owns the context (SSL_CTX_free).
SSL_CTX* load_tls_server_context(const std::string& cert_path, const std::string& key_path, std::string* error);
