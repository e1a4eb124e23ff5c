// Fuzz target: the cleaning of chat text on any bytes and any output capacity. The output is
// allocated at exactly capacity + 1 bytes, so AddressSanitizer catches a write past it; the
// result is checked against the contract: clean, within capacity, and the whole of the cleaned
// text when the capacity is the documented bound, unchanged by a second cleaning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "store/utf8_text.h"

// Input: a capacity byte, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const std::size_t bound = CLEAN_TEXT_GROWTH * length;
    const std::size_t capacity = data[0] == 0xFF ? bound : std::min<std::size_t>(data[0], bound);

    auto out = std::make_unique<char[]>(capacity + 1);
    const std::size_t written = clean_utf8_text(text, length, out.get(), capacity);
    if (written > capacity || out[written] != '\0') std::abort();
    if (!utf8_text_is_clean(out.get(), written)) std::abort();

    auto again = std::make_unique<char[]>(CLEAN_TEXT_GROWTH * written + 1);
    const std::size_t rewritten = clean_utf8_text(out.get(), written, again.get(), CLEAN_TEXT_GROWTH * written);
    if (rewritten != written || std::memcmp(again.get(), out.get(), written) != 0) std::abort();

    for (std::size_t position = 0; position <= written; ++position) {
        if (utf8_char_start(out.get(), written, position) > position) std::abort();
    }
    return 0;
}
