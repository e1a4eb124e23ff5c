// Fuzz target: any clear bytes a partner (or a wrong key) can produce, cleaned and composed into
// the conversation's block as the retrieve does, under each heading (checked, and not). The block
// must stay within its capacity, begin with the client's own heading, and hold no other line
// that begins with an equals sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/incoming_message.h"
#include "store/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t clean_capacity = CLEAN_TEXT_GROWTH * size;
    auto clean = std::make_unique<char[]>(clean_capacity + 1);
    clean_utf8_text(bytes, size, clean.get(), clean_capacity);

    const std::size_t capacity = 3 * clean_capacity + 64;
    auto block = std::make_unique<char[]>(capacity + 1);
    for (const bool checked : {true, false}) {
        const std::size_t length = compose_incoming_block("bob", clean.get(), checked, block.get(), capacity);
        if (length == 0 || length > capacity || std::strlen(block.get()) != length) std::abort();
        const char* heading = checked ? "\r\n=== BOB ===\r\n" : "\r\n=== BOB === (not checked)\r\n";
        const std::size_t heading_length = std::strlen(heading);
        if (std::strncmp(block.get(), heading, heading_length) != 0) std::abort();
        for (const char* at = block.get() + heading_length; (at = std::strstr(at, "\r\n")) != nullptr; at += 2) {
            if (at[2] == '=') std::abort();
        }
        if (block.get()[heading_length] == '=') std::abort();
        if (!utf8_text_is_clean(block.get(), length)) std::abort();

        // A capacity too small leaves the empty text, never a part.
        auto small = std::make_unique<char[]>(length);
        if (compose_incoming_block("bob", clean.get(), checked, small.get(), length - 1) != 0 || small[0] != '\0')
            std::abort();
    }
    return 0;
}
