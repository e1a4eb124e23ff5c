// The checks a retrieved message passes and the text it becomes in the conversation.
//
// The chat server and whoever reaches the client through it can put anything in a reply; the
// envelope's MAC covers only what the key's holder wrote, and older writers' envelopes carry
// none: so the heading above a message is written here from the partner asked for, never taken
// from the reply, and the partner's words are kept from looking like a heading or a notice.
#include "net/incoming_message.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/text_utils.h"
#include "store/utf8_text.h"

namespace {

constexpr std::size_t BLOCK_BYTES = 32;
constexpr std::size_t LONGEST_PAD = 32;
constexpr std::size_t FIELD_CAPACITY = 20;
constexpr const char* QUOTE_MARK = "> ";

std::string capitals(const char* name) {
    std::string text = name;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool is_lowercase_b16(const char* text) {
    std::size_t length = 0;
    for (const char* at = text; *at != '\0'; ++at, ++length) {
        if (!((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'))) return false;
    }
    return length > 0 && length % 2 == 0;
}

// A header field read as a whole non-negative decimal number, or -1.
long header_number(const char* header, const char* key) {
    char field[FIELD_CAPACITY + 1] = "";
    if (value_after_key(header, key, ',', field, FIELD_CAPACITY) != 1 || field[0] == '\0') return -1;
    char* end = nullptr;
    const long value = std::strtol(field, &end, 10);
    return *end == '\0' && value >= 0 ? value : -1;
}

// Space, and the characters that show as nothing or as space: a line that starts with them
// and then an equals sign looks, on screen, like a line that starts with the equals sign.
bool is_blank_or_invisible(std::uint32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F ||
           c == 0x1160 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE007F);
}

// The equals sign and the characters drawn like it.
bool looks_like_equals(std::uint32_t c) {
    return c == '=' || c == 0xFF1D || c == 0xFE66 || c == 0x207C || c == 0x208C || c == 0x2550 || c == 0xA78A ||
           c == 0x1400 || c == 0x30A0 || c == 0x2E40;
}

// Whether the line starting at text (clean UTF-8, ending at CR LF or the terminator) would
// show with an equals sign as its first visible character.
bool line_looks_like_heading(const char* text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        if (*at == '\0' || *at == '\r') return false;
        std::uint32_t code = 0;
        const std::size_t size = utf8_read_char(at, std::strlen(reinterpret_cast<const char*>(at)), &code);
        if (size == 0) return false;  // not clean text: nothing to recognise
        if (looks_like_equals(code)) return true;
        if (!is_blank_or_invisible(code)) return false;
        at += size;
    }
}

// Appends count bytes at *length when they fit capacity; gives false (nothing written) when not.
bool put(char* out, std::size_t capacity, std::size_t* length, const char* piece, std::size_t count) {
    if (*length + count > capacity) return false;
    std::memcpy(out + *length, piece, count);
    *length += count;
    return true;
}

// Terminates out at length, or empties it and gives 0 when something did not fit.
std::size_t finish(bool fitted, char* out, std::size_t length) {
    out[fitted ? length : 0] = '\0';
    return fitted ? length : 0;
}

std::size_t compose_notice(const char* partner, const char* what, char* out, std::size_t capacity) {
    static constexpr const char* OPENING = "\r\n=== a message from ";
    static constexpr const char* CLOSING = " ===";
    std::size_t length = 0;
    const bool fitted = put(out, capacity, &length, OPENING, std::strlen(OPENING)) &&
                        put(out, capacity, &length, partner, std::strlen(partner)) &&
                        put(out, capacity, &length, what, std::strlen(what)) &&
                        put(out, capacity, &length, CLOSING, std::strlen(CLOSING));
    return finish(fitted, out, length);
}

}  // namespace

bool preamble_names_partner(const char* preamble, std::size_t length, const char* partner, const char* envelope) {
    std::string expected = "=== " + capitals(partner) + " ===\r\n";
    const std::string first_four(envelope, strnlen(envelope, 4));
    if (first_four.size() == 4 && expected.find(first_four) != std::string::npos) expected = "=== PARTNER ===\r\n";
    return partner[0] != '\0' && length == expected.size() && std::memcmp(preamble, expected.data(), length) == 0;
}

bool envelope_decrypted_to_text(const crypt_work_area& area, const char* envelope) {
    if (!is_lowercase_b16(envelope) || area.g_crypt_out_len <= 0) return false;
    const long header_length = header_number(area.g_crypt_header, "header_length=");
    const long pad = header_number(area.g_crypt_header, "pad_length=");
    const std::size_t decoded = area.g_crypt_in_len;
    if (header_length <= 0 || static_cast<std::size_t>(header_length) > decoded || pad < 0 ||
        static_cast<std::size_t>(pad) > LONGEST_PAD) {
        return false;
    }
    const std::size_t blocks_bytes = decoded - static_cast<std::size_t>(header_length);
    const std::size_t clear = static_cast<std::size_t>(area.g_crypt_out_len);
    if (blocks_bytes % BLOCK_BYTES != 0 || clear + static_cast<std::size_t>(pad) != blocks_bytes) return false;
    for (std::size_t i = clear; i < blocks_bytes; ++i) {
        if (area.g_crypt_out[i] != '0') return false;
    }
    return pad > 0 || utf8_text_is_clean(reinterpret_cast<const char*>(area.g_crypt_out), clear);
}

std::size_t compose_incoming_block(const char* partner, const char* text, bool checked, char* out,
                                   std::size_t capacity, const char* mark) {
    const std::string marked = mark != nullptr ? std::string("  [") + mark + "]" : std::string();
    const std::string heading =
        "\r\n=== " + capitals(partner) + (checked ? " ===" + marked + "\r\n" : " ===" + marked + " (not checked)\r\n");
    std::size_t length = 0;
    bool fitted = put(out, capacity, &length, heading.data(), heading.size());
    for (const char* line = text; fitted;) {
        if (line_looks_like_heading(line)) fitted = put(out, capacity, &length, QUOTE_MARK, std::strlen(QUOTE_MARK));
        const char* end = std::strstr(line, "\r\n");
        const std::size_t line_length = end != nullptr ? static_cast<std::size_t>(end - line) + 2 : std::strlen(line);
        fitted = fitted && put(out, capacity, &length, line, line_length);
        if (end == nullptr) break;
        line = end + 2;
    }
    return finish(fitted, out, length);
}

std::size_t compose_unreadable_notice(const char* partner, char* out, std::size_t capacity) {
    return compose_notice(partner, " could not be read", out, capacity);
}

std::size_t compose_changed_notice(const char* partner, char* out, std::size_t capacity) {
    return compose_notice(partner, " was changed on its way, or was written with another key", out, capacity);
}

std::size_t compose_too_long_notice(const char* partner, char* out, std::size_t capacity) {
    return compose_notice(partner, " is too long to be shown", out, capacity);
}

std::size_t compose_unchecked_notice(const char* partner, char* out, std::size_t capacity) {
    return compose_notice(partner, " arrived without its check and is not shown", out, capacity);
}

std::size_t compose_replayed_notice(const char* partner, char* out, std::size_t capacity) {
    return compose_notice(partner, " arrived again and is not shown again", out, capacity);
}
