// The authenticity check of downloaded program files: an Ed25519 detached signature made with
// the publisher's key. The program carries the public key compiled in (the build setting
// ZUVICHAT_UPDATE_PUBLIC_KEY, hex); tests put their own key here.
//
// What is signed binds the file to its name, and so to its version: the context text
// UPDATE_SIGNATURE_CONTEXT, a zero byte, the file name, a zero byte, then the file's bytes. A
// signed build 16 therefore cannot be passed off under the name of build 99. Files signed over
// their bytes alone (before this rule) fail the check and must be published again.
#pragma once

#include <cstddef>

inline constexpr const char* UPDATE_SIGNATURE_CONTEXT = "ZuviChat program file";

inline constexpr std::size_t UPDATE_PUBLIC_KEY_BYTES = 32;

struct update_public_key {
    unsigned char bytes[UPDATE_PUBLIC_KEY_BYTES];
    int present;  // 0: the build has no (usable) key, and every update is refused
};

// The key downloads are checked against; starts as the compiled-in one.
extern update_public_key g_update_public_key;

// Reads 64 hexadecimal digits (either case). Gives 1, or 0 with key->present 0.
int parse_update_public_key(const char* hex, update_public_key* key);

// Reads the signature text the server sends: exactly 128 lowercase b16 digits, line breaks
// around them allowed. Gives 1 and the 64 bytes, or 0.
int read_signature_text(const char* text, unsigned char signature[64]);

// 1 when signature is the publisher's signature of the size bytes at data under the file name
// name (see above), else 0 (always 0 without a key).
int verify_update_signature(const char* name, const unsigned char* data, std::size_t size,
                            const unsigned char signature[64]);
