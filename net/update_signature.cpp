// Ed25519 verification of program updates with libsodium, against the compiled-in key.
#include "net/update_signature.h"

#include <cstring>
#include <sodium.h>

#ifndef ZUVICHAT_UPDATE_PUBLIC_KEY_HEX
#define ZUVICHAT_UPDATE_PUBLIC_KEY_HEX ""
#endif

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

update_public_key compiled_key() {
    update_public_key key{};
    parse_update_public_key(ZUVICHAT_UPDATE_PUBLIC_KEY_HEX, &key);
    return key;
}

}  // namespace

update_public_key g_update_public_key = compiled_key();

int parse_update_public_key(const char* hex, update_public_key* key) {
    key->present = 0;
    if (std::strlen(hex) != 2 * UPDATE_PUBLIC_KEY_BYTES) return 0;
    for (std::size_t i = 0; i < UPDATE_PUBLIC_KEY_BYTES; ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return 0;
        key->bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    key->present = 1;
    return 1;
}

int read_signature_text(const char* text, unsigned char signature[64]) {
    std::size_t begin = 0;
    std::size_t end = std::strlen(text);
    while (begin < end && (text[begin] == '\r' || text[begin] == '\n')) ++begin;
    while (end > begin && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    if (end - begin != 2 * crypto_sign_BYTES) return 0;
    for (std::size_t i = 0; i < crypto_sign_BYTES; ++i) {
        const char high = text[begin + 2 * i];
        const char low = text[begin + 2 * i + 1];
        // b16 is lowercase only.
        if ((high >= 'A' && high <= 'F') || (low >= 'A' && low <= 'F')) return 0;
        const int h = hex_value(high);
        const int l = hex_value(low);
        if (h < 0 || l < 0) return 0;
        signature[i] = static_cast<unsigned char>(h * 16 + l);
    }
    return 1;
}

int verify_update_signature(const unsigned char* data, std::size_t size, const unsigned char signature[64]) {
    if (g_update_public_key.present != 1) return 0;
    if (sodium_init() < 0) return 0;
    return crypto_sign_verify_detached(signature, data, size, g_update_public_key.bytes) == 0 ? 1 : 0;
}
