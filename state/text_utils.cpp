// The bounded text toolbox of the client (see text_utils.h for each contract).
#include "state/text_utils.h"

#include <cstring>

namespace {

constexpr std::size_t VALUE_KEY_MAX = 200;

bool is_graphic(unsigned char c) { return c >= '!' && c <= '~'; }

}  // namespace

int find_text(const char* text, const char* pattern, int* start, int* end) {
    *start = 0;
    *end = 0;
    if (text[0] == '\0' || pattern[0] == '\0') return 0;
    const char* at = std::strstr(text, pattern);
    if (at == nullptr) return 0;
    *start = static_cast<int>(at - text);
    *end = *start + static_cast<int>(std::strlen(pattern)) - 1;
    return 1;
}

int value_after_key(const char* text, const char* key, char stop, char* value, std::size_t capacity) {
    if (std::strlen(key) > VALUE_KEY_MAX) return -1;
    int key_start = 0;
    int key_end = 0;
    if (find_text(text, key, &key_start, &key_end) == 0) {
        copy_bounded(value, "0", capacity);
        return 0;
    }
    const char* after_key = text + key_end + 1;
    const char* stop_at = std::strchr(after_key, stop);
    if (stop == '\0' || stop_at == nullptr) {
        copy_bounded(value, "0", capacity);
        return 0;
    }
    const int first = key_end + 1;
    const int last = static_cast<int>(stop_at - text) - 1;
    if (last >= first) copy_range(text, value, capacity, first, last);
    return 1;
}

int copy_range(const char* source, char* destination, std::size_t capacity, int first, int last) {
    const std::size_t length = std::strlen(source);
    if (length == 0) return 0;
    if (last < first) return 1;
    if (first < 0 || static_cast<std::size_t>(last) >= length) return 0;
    const std::size_t count = static_cast<std::size_t>(last - first) + 1;
    if (count > capacity || count >= length) return 0;
    std::memcpy(destination, source + first, count);
    destination[count] = '\0';
    return 1;
}

int copy_tail(const char* source, char* destination, std::size_t capacity, int first) {
    const std::size_t length = std::strlen(source);
    if (first < 0 || static_cast<std::size_t>(first) >= length) return 0;
    const std::size_t count = length - static_cast<std::size_t>(first);
    if (count > capacity) return 0;
    std::memcpy(destination, source + first, count + 1);
    return 1;
}

char* copy_bounded(char* destination, const char* source, std::size_t capacity) {
    const std::size_t length = std::strlen(source);
    // memmove: callers may copy a text onto a buffer it overlaps.
    if (length <= capacity) std::memmove(destination, source, length + 1);
    return destination;
}

char* append_bounded(char* destination, const char* text, std::size_t capacity) {
    const std::size_t have = std::strlen(destination);
    const std::size_t add = std::strlen(text);
    if (have + add <= capacity) std::memmove(destination + have, text, add + 1);
    return destination;
}

char* nth_field(char* destination, const char* source, int n, char delimiter, std::size_t capacity) {
    destination[0] = '\0';
    if (source[0] == '\0' || n < 1) return destination;
    const char* field = source;
    for (int skipped = 1; skipped < n; ++skipped) {
        const char* next = std::strchr(field, delimiter);
        if (next == nullptr || delimiter == '\0') return destination;
        field = next + 1;
    }
    const char* field_end = delimiter == '\0' ? nullptr : std::strchr(field, delimiter);
    const std::size_t length = field_end == nullptr ? std::strlen(field) : static_cast<std::size_t>(field_end - field);
    // A field too long for the destination gives the empty text rather than a cut one.
    if (length > capacity) return destination;
    std::memcpy(destination, field, length);
    destination[length] = '\0';
    return destination;
}

char* nth_field_trimmed(char* destination, const char* source, int n, char delimiter, std::size_t capacity) {
    nth_field(destination, source, n, delimiter, capacity);
    if (n < 2) return destination;
    std::size_t length = std::strlen(destination);
    std::size_t begin = 0;
    while (begin < length && !is_graphic(static_cast<unsigned char>(destination[begin]))) ++begin;
    while (length > begin && !is_graphic(static_cast<unsigned char>(destination[length - 1]))) --length;
    std::memmove(destination, destination + begin, length - begin);
    destination[length - begin] = '\0';
    return destination;
}

int count_char(const char* text, char c) {
    int count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == c) ++count;
    }
    return count;
}

int mask_unprintable(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < ' ' || c > '~') *p = '.';
    }
    return 1;
}
