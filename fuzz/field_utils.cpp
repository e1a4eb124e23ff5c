// Fuzz target: the field utilities value_after_key, nth_field_trimmed and find_text on any
// text, key and field number. Destinations are allocated at exactly capacity + 1 bytes, so
// AddressSanitizer catches any write past them; results are checked against their contracts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "state/text_utils.h"

namespace {

bool is_graphic(unsigned char c) { return c >= '!' && c <= '~'; }

}  // namespace

// Input: capacity byte, field number byte, stop byte, then key and text separated by the first
// zero byte (a missing separator gives an empty key).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t capacity = data[0] % 64;
    const int n = data[1] % 8;
    const char stop = static_cast<char>(data[2]);
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t split = rest.find('\0');
    const std::string key = split == std::string::npos ? std::string() : rest.substr(0, split);
    const std::string text = split == std::string::npos ? rest : rest.substr(split + 1);
    const std::string text_c = text.c_str();  // up to its first zero byte, as the utilities see it

    int start = -1;
    int end = -1;
    const int found = find_text(text.c_str(), key.c_str(), &start, &end);
    const std::size_t at = key.empty() ? std::string::npos : text_c.find(key);
    if (found != (at != std::string::npos ? 1 : 0)) __builtin_trap();
    if (found == 1 && (static_cast<std::size_t>(start) != at || static_cast<std::size_t>(end) != at + key.size() - 1))
        __builtin_trap();
    if (found == 0 && (start != 0 || end != 0)) __builtin_trap();

    std::unique_ptr<char[]> value(new char[capacity + 1]);
    value[0] = '\0';
    const int result = value_after_key(text.c_str(), key.c_str(), stop, value.get(), capacity);
    if (result < -1 || result > 1) __builtin_trap();
    if (std::strlen(value.get()) > capacity) __builtin_trap();
    if (result == 1 && value[0] != '\0') {
        // A copied value lies between the key and the first stop character after it.
        const std::size_t begin = at + key.size();
        if (text_c.compare(begin, std::strlen(value.get()), value.get()) != 0) __builtin_trap();
        if (text_c[begin + std::strlen(value.get())] != stop) __builtin_trap();
    }

    std::unique_ptr<char[]> field(new char[capacity + 1]);
    nth_field_trimmed(field.get(), text.c_str(), n, stop, capacity);
    const std::size_t length = std::strlen(field.get());
    if (length > capacity) __builtin_trap();
    if (n >= 2 && length > 0 &&
        (!is_graphic(static_cast<unsigned char>(field[0])) || !is_graphic(static_cast<unsigned char>(field[length - 1]))))
        __builtin_trap();
    if (length > 0 && text_c.find(field.get()) == std::string::npos) __builtin_trap();
    return 0;
}
