// The certificate pins of settings/ (see tls_pins.h).
#include "store/tls_pins.h"

#include <cstring>
#include <string>

#include "store/file_utils.h"

namespace {

// Finds one host's pin by reading the whole pins file afresh on each call and walking it line by
// line, until the first line whose name matches and that also has a value.
constexpr std::size_t PINS_FILE_CAP = 64 * 1024;

}  // namespace

bool tls_pin_for_host(const char* settings_dir, const char* host, char* pin, std::size_t pin_capacity) {
    pin[0] = '\0';
    // The extra zero byte leaves room for a terminator behind a text of PINS_FILE_CAP bytes; the
    // text then ends at its first zero byte.
    std::string text(PINS_FILE_CAP + 1, '\0');
    if (read_whole_file(text.data(), TLS_PINS_FILE, settings_dir, PINS_FILE_CAP) != 0) return false;
    text.resize(std::strlen(text.c_str()));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#') continue;
        const std::size_t name_end = line.find_first_of(" \t", begin);
        if (name_end == std::string::npos || line.compare(begin, name_end - begin, host) != 0) continue;
        const std::size_t value = line.find_first_not_of(" \t", name_end);
        if (value == std::string::npos) continue;
        std::size_t value_end = line.find_first_of(" \t\r", value);
        if (value_end == std::string::npos) value_end = line.size();
        const std::size_t length = value_end - value;
        // The terminator needs a byte too: 64 digits need a capacity of 65. A value too long ends
        // the search, and later lines are not tried.
        if (length >= pin_capacity) return false;
        std::memcpy(pin, line.data() + value, length);
        pin[length] = '\0';
        return true;
    }
    return false;
}
