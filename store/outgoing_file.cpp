// Format and parsing of the outgoing-messages file (see the header for its lines).
#include "store/outgoing_file.h"

#include <cstring>

namespace {

constexpr const char* HEX = "0123456789abcdef";

bool is_b16_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int digit_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// One line from at (without its CR LF): [begin, end). Gives the start of the next line, or
// nullptr when the line has no CR LF.
const char* next_line(const char* at, const char** end) {
    const char* found = std::strstr(at, "\r\n");
    if (found == nullptr) return nullptr;
    *end = found;
    return found + 2;
}

// Checks (and, with out, decodes) the b16 name in [begin, end).
bool name_of(const char* begin, const char* end, char* out, std::size_t capacity) {
    const std::size_t digits = static_cast<std::size_t>(end - begin);
    if (digits == 0 || digits % 2 != 0 || digits / 2 > capacity) return false;
    for (const char* p = begin; p < end; p += 2) {
        if (!is_b16_digit(p[0]) || !is_b16_digit(p[1])) return false;
        const char c = static_cast<char>(digit_value(p[0]) * 16 + digit_value(p[1]));
        if (c == '\0') return false;
        if (out != nullptr) *out++ = c;
    }
    if (out != nullptr) *out = '\0';
    return true;
}

bool envelope_of(const char* begin, const char* end, char* out, std::size_t capacity) {
    const std::size_t digits = static_cast<std::size_t>(end - begin);
    if (digits == 0 || digits % 2 != 0 || digits > capacity) return false;
    for (const char* p = begin; p < end; ++p) {
        if (!is_b16_digit(*p)) return false;
    }
    if (out != nullptr) {
        std::memcpy(out, begin, digits);
        out[digits] = '\0';
    }
    return true;
}

// Walks the messages; with take == nullptr it only checks them. Gives the count or -1.
int walk(const char* text, char* partner, std::size_t partner_capacity, char* envelope, std::size_t envelope_capacity,
         void (*take)(const char*, const char*, void*), void* context) {
    const std::size_t first = std::strlen(OUTGOING_FILE_FIRST_LINE);
    if (std::strncmp(text, OUTGOING_FILE_FIRST_LINE, first) != 0) return -1;
    const char* at = text + first;
    int count = 0;
    while (*at != '\0') {
        const char* end = nullptr;
        const char* next = next_line(at, &end);
        if (next == nullptr) return -1;
        const char* blank = static_cast<const char*>(std::memchr(at, ' ', static_cast<std::size_t>(end - at)));
        if (blank == nullptr) return -1;
        const bool check_only = take == nullptr;
        if (!name_of(at, blank, check_only ? nullptr : partner, partner_capacity) ||
            !envelope_of(blank + 1, end, check_only ? nullptr : envelope, envelope_capacity)) {
            return -1;
        }
        if (!check_only) take(partner, envelope, context);
        ++count;
        at = next;
    }
    return count;
}

}  // namespace

std::size_t append_outgoing_line(char* out, std::size_t length, std::size_t capacity, const char* partner,
                                 const char* envelope) {
    const std::size_t name_length = std::strlen(partner);
    const std::size_t envelope_length = std::strlen(envelope);
    const std::size_t line = 2 * name_length + 1 + envelope_length + 2;
    if (length + line > capacity) return 0;
    char* at = out + length;
    for (std::size_t i = 0; i < name_length; ++i) {
        const auto byte = static_cast<unsigned char>(partner[i]);
        *at++ = HEX[byte >> 4];
        *at++ = HEX[byte & 0x0f];
    }
    *at++ = ' ';
    std::memcpy(at, envelope, envelope_length);
    at += envelope_length;
    *at++ = '\r';
    *at++ = '\n';
    *at = '\0';
    return length + line;
}

int parse_outgoing_file(const char* text, char* partner, std::size_t partner_capacity, char* envelope,
                        std::size_t envelope_capacity, void (*take)(const char*, const char*, void*), void* context) {
    // Checked whole first, so a damaged file gives no message at all rather than a part.
    const int count = walk(text, partner, partner_capacity, envelope, envelope_capacity, nullptr, nullptr);
    if (count < 0) return -1;
    return walk(text, partner, partner_capacity, envelope, envelope_capacity, take, context);
}
