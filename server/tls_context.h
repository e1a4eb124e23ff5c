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

// A server context for TLS 1.2 and newer with the certificate chain of cert_path (the server's
// certificate first) and the private key of key_path, which must be private (see above) and
// match the certificate. Renegotiation is refused. Gives nullptr with the reason in error;
// the caller owns the context (SSL_CTX_free).
SSL_CTX* load_tls_server_context(const std::string& cert_path, const std::string& key_path, std::string* error);
