// Ed25519 verification of program updates with libsodium, against the compiled-in key.
#include "net/update_signature.h"

#include <cstring>
#include <vector>
#include <sodium.h>

#ifndef ZUVICHAT_UPDATE_PUBLIC_KEY_HEX
// Checks that a downloaded file was signed with the publisher's key under its own name. The
// hexadecimal key is decoded once at program start into g_update_public_key, and its present flag
// decides whether any check can succeed. The caller first turns the server's signature text into
// bytes, then passes them on with the name and the data.
#define ZUVICHAT_UPDATE_PUBLIC_KEY_HEX ""
#endif

namespace {

// Decodes exactly 2 * size hex digits of either case into bytes; gives 1 on success.
int decode_hex_exactly(const char* hex, std::size_t hex_length, unsigned char* bytes, std::size_t size) {
    // Two digits make one byte: 64 for the key, 128 for a signature.
    if (hex_length != 2 * size) return 0;
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(bytes, size, hex, hex_length, nullptr, &decoded, &end) != 0) return 0;
    // Because end is passed, sodium_hex2bin stops at a foreign character without reporting an
    // error; comparing end with the true end catches that.
    return decoded == size && end == hex + hex_length ? 1 : 0;
}

update_public_key compiled_key() {
    update_public_key key{};
    parse_update_public_key(ZUVICHAT_UPDATE_PUBLIC_KEY_HEX, &key);
    return key;
}

}  // namespace

update_public_key g_update_public_key = compiled_key();

int parse_update_public_key(const char* hex, update_public_key* key) {
    // Cleared first, so a failed parse leaves the key unusable even if some bytes were written.
    key->present = 0;
    if (decode_hex_exactly(hex, std::strlen(hex), key->bytes, UPDATE_PUBLIC_KEY_BYTES) == 0) return 0;
    key->present = 1;
    return 1;
}

int read_signature_text(const char* text, unsigned char signature[64]) {
    std::size_t begin = 0;
    std::size_t end = std::strlen(text);
    while (begin < end && (text[begin] == '\r' || text[begin] == '\n')) ++begin;
    while (end > begin && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    // b16 is lowercase only.
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] >= 'A' && text[i] <= 'F') return 0;
    }
    return decode_hex_exactly(text + begin, end - begin, signature, crypto_sign_BYTES);
}

int verify_update_signature(const char* name, const unsigned char* data, std::size_t size,
                            const unsigned char signature[64]) {
    if (g_update_public_key.present != 1) return 0;
    if (sodium_init() < 0) return 0;
    // The + 1 takes in each terminating zero, which separates the parts. The context has 21
    // characters, so the name starts at 22, and with a four-character name the data starts at 27.
    const std::size_t context_length = std::strlen(UPDATE_SIGNATURE_CONTEXT) + 1, name_length = std::strlen(name) + 1;
    std::vector<unsigned char> message(context_length + name_length + size);
    std::memcpy(message.data(), UPDATE_SIGNATURE_CONTEXT, context_length);
    std::memcpy(message.data() + context_length, name, name_length);
    if (size > 0) std::memcpy(message.data() + context_length + name_length, data, size);
    return crypto_sign_verify_detached(signature, message.data(), message.size(), g_update_public_key.bytes) == 0 ? 1
                                                                                                                : 0;
}
