// The cleaning of chat text to well-formed UTF-8 without stray control characters.
#include "store/utf8_text.h"

#include <cstring>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Tab, CR and LF are what a person types; every other C0 or C1 control and DEL is not.
bool is_unwanted_control(std::uint32_t code) {
    if (code == '\t' || code == '\r' || code == '\n') return false;
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// NEL and the two Unicode separators end a line as surely as LF does; shown as anything else
// they would start a line the reader cannot see begin.
bool is_other_line_break(std::uint32_t code) { return code == 0x85 || code == 0x2028 || code == 0x2029; }

// Appends piece (count bytes) when it fits whole; gives false when it does not.
bool put(char* out, std::size_t capacity, std::size_t* written, const char* piece, std::size_t count) {
    if (*written + count > capacity) return false;
    std::memcpy(out + *written, piece, count);
    *written += count;
    return true;
}

}  // namespace

std::size_t utf8_read_char(const unsigned char* text, std::size_t available, std::uint32_t* code) {
    const unsigned char lead = text[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The range the second byte must lie in rules out overlong forms, surrogates and code
    // points past U+10FFFF; later bytes are plain continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *code = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool in_range = i < available && (i == 1 ? text[i] >= low && text[i] <= high : is_continuation(text[i]));
        if (!in_range) {
            *code = static_cast<std::uint32_t>(i);  // the lead and the good bytes after it go as one
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    *code = value;
    return length;
}

std::size_t clean_utf8_text(const char* in, std::size_t length, char* out, std::size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::size_t written = 0;
    std::size_t at = 0;
    while (at < length) {
        std::uint32_t code = 0;
        const std::size_t size = utf8_read_char(bytes + at, length - at, &code);
        bool fits = true;
        if (size == 0) {
            fits = put(out, capacity, &written, UTF8_REPLACEMENT, 3);
            at += code;
        } else if (code == '\r' || code == '\n' || is_other_line_break(code)) {
            fits = put(out, capacity, &written, "\r\n", 2);
            // CR LF is one break, not two.
            at += code == '\r' && at + 1 < length && bytes[at + 1] == '\n' ? 2 : size;
        } else if (is_unwanted_control(code)) {
            fits = put(out, capacity, &written, UTF8_REPLACEMENT, 3);
            at += size;
        } else {
            fits = put(out, capacity, &written, in + at, size);
            at += size;
        }
        if (!fits) break;
    }
    out[written] = '\0';
    return written;
}

bool utf8_text_is_clean(const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < length;) {
        std::uint32_t code = 0;
        const std::size_t size = utf8_read_char(bytes + at, length - at, &code);
        if (size == 0 || is_unwanted_control(code)) return false;
        at += size;
    }
    return true;
}

std::size_t utf8_char_start(const char* text, std::size_t length, std::size_t position) {
    if (position >= length) return length;
    std::size_t start = position;
    for (int back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++back) {
        --start;
    }
    return start;
}
