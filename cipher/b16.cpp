// b16: byte data as two lowercase hexadecimal digits per byte, high half first.
#include "cipher/b16.h"

#include <array>
#include <cstring>

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// The value of each lowercase digit, -1 for every other character (upper case included).
constexpr std::array<signed char, 256> make_digit_values() {
    std::array<signed char, 256> values{};
    for (auto& v : values) v = -1;
    for (int v = 0; v < 16; ++v) values[static_cast<unsigned char>(DIGITS[v])] = static_cast<signed char>(v);
    return values;
}

constexpr std::array<signed char, 256> DIGIT_VALUES = make_digit_values();

}  // namespace

int b16_encode(const unsigned char* bytes, std::size_t count, char* text) {
    if (count == 0) return 1;
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    text[2 * count] = '\0';
    return 1;
}

std::size_t b16_decode(unsigned char* bytes, const char* text) {
    bytes[0] = 0;
    const std::size_t n = std::strlen(text);
    int high = 0;
    int low = 0;
    // For an odd length the last pair's second character is the terminator, which is not a
    // digit, so low keeps its value from the pair before.
    for (std::size_t p = 0; p < n; p += 2) {
        const int h = DIGIT_VALUES[static_cast<unsigned char>(text[p])];
        const int l = DIGIT_VALUES[static_cast<unsigned char>(text[p + 1])];
        if (h >= 0) high = h;
        if (l >= 0) low = l;
        bytes[p / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return (n + 1) / 2;
}
