// Reading the reply of a waiting retrieve (see wait_batch.h).
#include "net/wait_batch.h"

#include <cstring>

namespace {

// The index of the CR LF ending the line that starts at `at`, or length when none does.
std::size_t line_end(const char* text, std::size_t length, std::size_t at) {
    for (std::size_t i = at; i + 1 < length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') return i;
    }
    return length;
}

bool read_id(const char* text, std::size_t length, std::int64_t* id) {
    if (length == 0 || length > 18) return false;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *id = value;
    return value > 0;
}

}  // namespace

long wait_batch_count(const char* status) {
    constexpr const char* PREFIX = "Messages count=";
    const std::size_t prefix = std::strlen(PREFIX);
    if (std::strncmp(status, PREFIX, prefix) != 0) return -1;
    const char* digits = status + prefix;
    long value = 0;
    std::size_t n = 0;
    for (; digits[n] >= '0' && digits[n] <= '9'; ++n) {
        if (n == 6) return -1;
        value = value * 10 + (digits[n] - '0');
    }
    return n > 0 && digits[n] == '\0' ? value : -1;
}

bool read_wait_batch(const char* after_markup, std::size_t length, long count, std::vector<wait_batch_message>* out) {
    out->clear();
    if (count <= 0 || static_cast<std::size_t>(count) > WAIT_BATCH_MAX) return false;
    std::size_t at = 0;
    for (long i = 0; i < count; ++i) {
        wait_batch_message m;
        const std::size_t id_end = line_end(after_markup, length, at);
        if (id_end == length || id_end - at < 3 || std::strncmp(after_markup + at, "id=", 3) != 0 ||
            !read_id(after_markup + at + 3, id_end - at - 3, &m.id)) {
            out->clear();
            return false;
        }
        m.preamble_at = id_end + 2;
        const std::size_t preamble_end = line_end(after_markup, length, m.preamble_at);
        if (preamble_end == length) {
            out->clear();
            return false;
        }
        m.preamble_length = preamble_end + 2 - m.preamble_at;
        m.envelope_at = preamble_end + 2;
        const std::size_t envelope_end = line_end(after_markup, length, m.envelope_at);
        if (envelope_end == length) {
            out->clear();
            return false;
        }
        m.envelope_length = envelope_end - m.envelope_at;
        out->push_back(m);
        at = envelope_end + 2;
    }
    if (at != length) {
        out->clear();
        return false;
    }
    return true;
}
