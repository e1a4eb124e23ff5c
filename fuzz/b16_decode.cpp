// Fuzz target: b16_decode on any text. The output buffer is exactly the documented size, so
// AddressSanitizer catches a write past it; the count and every byte are checked against a
// plain re-reading of the rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cipher/b16.h"

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text ends at the first zero byte, as any terminated text would.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const std::size_t n = std::strlen(text.get());
    const std::size_t room = n == 0 ? 1 : (n + 1) / 2;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[room]);

    const std::size_t count = b16_decode(bytes.get(), text.get());
    if (count != (n + 1) / 2) __builtin_trap();
    int high = 0;
    int low = 0;
    for (std::size_t p = 0; p < n; p += 2) {
        if (digit_value(text[p]) >= 0) high = digit_value(text[p]);
        if (digit_value(text[p + 1]) >= 0) low = digit_value(text[p + 1]);
        if (bytes[p / 2] != high * 16 + low) __builtin_trap();
    }

    // Whole bytes survive an encoding and decoding.
    std::unique_ptr<char[]> again(new char[2 * count + 1]);
    if (count > 0) {
        b16_encode(bytes.get(), count, again.get());
        std::unique_ptr<unsigned char[]> back(new unsigned char[count]);
        if (b16_decode(back.get(), again.get()) != count || std::memcmp(back.get(), bytes.get(), count) != 0)
            __builtin_trap();
    }
    return 0;
}
