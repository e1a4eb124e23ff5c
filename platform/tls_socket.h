// TLS over a connected TCP socket (OpenSSL), for the client's exchange with an https:// chat
// server: the handshake with its verification, and send, receive and close bounded in time and
// cut short by a cut check as the plain socket calls of platform/sockets.h are.
//
// The server's certificate is accepted when its SHA-256 fingerprint equals the pin given for
// the host, or, without a pin, when its chain leads to a certificate of the system's trust
// store (or of the bundle named by ZUVICHAT_CA_FILE) and it names the host. Nothing is sent
// before that. Only TLS 1.2 and newer are spoken.
//
// A client polls every few seconds on a new connection each time, so the session each server
// gives is kept (in memory, per host, port and pin) and offered on the next connection there:
// a resumed handshake costs the server a small part of a full one. The resumed session brings
// the certificate it was verified with, which is checked again as above; a failed handshake or
// check forgets the server's session.
#pragma once

#include <cstddef>

#include "platform/sockets.h"

struct tls_socket;

inline constexpr const char* TLS_CA_FILE_VARIABLE = "ZUVICHAT_CA_FILE";
inline constexpr std::size_t TLS_FINGERPRINT_HEX = 64;  // SHA-256, two hex digits per byte

// Runs the handshake on the connected socket fd with the server named host (a name or an IPv4
// address, no port) and verifies it (see above); pin: 64 hex digits, or nullptr / empty for
// none. Gives the TLS connection, or nullptr with a sentence in why (e.g. "certificate not
// trusted for HOST (self-signed certificate)"). The caller still owns and closes fd.
tls_socket* tls_connect(int fd, const char* host, const char* pin, int timeout_ms, sock_cut_check cut, char* why,
                        std::size_t why_capacity);

// Sends every byte; true when all are out. false after an error, a cut, or when the peer takes
// nothing for idle_timeout_ms (no limit when it is negative).
bool tls_send_all(tls_socket* tls, const void* data, std::size_t count, int idle_timeout_ms, sock_cut_check cut);

// Receives at most capacity bytes. Gives the count (> 0), 0 when the server closed the TLS
// connection with its close_notify, SOCK_RECEIVE_ERROR on an error (a close without
// close_notify included: the reply may be cut short), SOCK_RECEIVE_IDLE when nothing arrived
// for idle_timeout_ms, SOCK_RECEIVE_CUT.
long tls_receive(tls_socket* tls, void* buffer, std::size_t capacity, int idle_timeout_ms, sock_cut_check cut);

// Answers the server's close_notify with the client's own (when the connection got that far)
// and frees the connection; the socket stays open for the caller to close.
void tls_close(tls_socket* tls);

// Handshakes verified in this process so far: full ones and resumed ones.
struct tls_handshake_counts {
    unsigned long full = 0;
    unsigned long resumed = 0;
};
tls_handshake_counts tls_handshakes();

// Forgets every kept session: the next connection to each server makes a full handshake.
void tls_forget_sessions();

// The SHA-256 fingerprint of the certificate in the PEM file at path, as 64 lowercase hex
// digits into hex (capacity TLS_FINGERPRINT_HEX + 1). false when the file holds none.
bool tls_file_fingerprint(const char* path, char* hex);
