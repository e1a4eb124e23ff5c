// The certificate pins of settings/tls_pins.txt: per host, the SHA-256 fingerprint of the one
// certificate an https:// server of that name is trusted with, whoever signed it (or nobody:
// a private server's self-signed certificate).
//
// The file is the user's own; one pin per line, "HOST FINGERPRINT": the host as the server entry
// names it, without scheme or port, then 64 hex digits (upper or lower case, colons between
// pairs allowed, as `openssl x509 -noout -fingerprint -sha256` prints them). Blank lines and
// lines beginning with "#" are skipped. A host pinned twice takes its first line.
#pragma once

#include <cstddef>

inline constexpr const char* TLS_PINS_FILE = "tls_pins.txt";

// The pin for host from the pins file in settings_dir (which ends in "/") into pin (capacity
// pin_capacity, terminated). false, pin empty, when the file or the host's line is missing.
bool tls_pin_for_host(const char* settings_dir, const char* host, char* pin, std::size_t pin_capacity);
