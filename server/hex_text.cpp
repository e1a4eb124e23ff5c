// Hexadecimal text for the chat server (see hex_text.h), on libsodium's constant-time codecs.
#include "server/hex_text.h"

#include <sodium.h>

// Checks, writes and reads hexadecimal text, the last two through libsodium. The check accepts
// lowercase digits only while decoding takes either case, so "AB" decodes but fails the check.
bool is_b16_text(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string b16_text(std::string_view bytes) {
    std::string out;
    b16_text_into(bytes, &out);
    return out;
}

void b16_text_into(std::string_view bytes, std::string* out) {
    // sodium_bin2hex writes lowercase digits and a terminator.
    out->resize(bytes.size() * 2 + 1);
    sodium_bin2hex(out->data(), out->size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out->pop_back();
}

bool decode_hex(std::string_view text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    out->assign(text.size() / 2, '\0');
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out->data()), out->size(), text.data(), text.size(), nullptr,
                       &decoded, &end) != 0) {
        return false;
    }
    // Given an end pointer, sodium_hex2bin can stop at a foreign character and still report
    // success: "00zz" decodes one byte of two, which only this comparison catches.
    return decoded == out->size() && end == text.data() + text.size();
}
