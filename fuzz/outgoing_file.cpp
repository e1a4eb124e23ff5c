// Fuzz target: parse_outgoing_file on any text. The name and envelope buffers are exactly the
// capacities given, so AddressSanitizer catches a write past them; every message taken must be
// written back by append_outgoing_line into a line of the text, and a file that is refused gives
// no message at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "store/outgoing_file.h"

namespace {

constexpr std::size_t NAME_CAPACITY = 16;
constexpr std::size_t ENVELOPE_CAPACITY = 64;

struct taken {
    const char* text;
    int count;
};

void take(const char* partner, const char* envelope, void* context) {
    auto* t = static_cast<taken*>(context);
    if (std::strlen(partner) > NAME_CAPACITY || std::strlen(envelope) > ENVELOPE_CAPACITY) std::abort();
    char line[2 * NAME_CAPACITY + ENVELOPE_CAPACITY + 8] = "";
    if (append_outgoing_line(line, 0, sizeof line - 1, partner, envelope) == 0) std::abort();
    if (std::strstr(t->text, line) == nullptr) std::abort();
    ++t->count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = OUTGOING_FILE_FIRST_LINE + text.substr(0, text.find('\0'));
    std::unique_ptr<char[]> partner(new char[NAME_CAPACITY + 1]);
    std::unique_ptr<char[]> envelope(new char[ENVELOPE_CAPACITY + 1]);
    taken t{text.c_str(), 0};
    const int count = parse_outgoing_file(text.c_str(), partner.get(), NAME_CAPACITY, envelope.get(), ENVELOPE_CAPACITY,
                                          take, &t);
    if (count != t.count && !(count == -1 && t.count == 0)) std::abort();
    return 0;
}
