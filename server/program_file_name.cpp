// The name rule of published program files (see program_file_name.h).
#include "server/program_file_name.h"

// Splits a published file's name at its first two dots and reads the middle part as the version,
// and builds the byte string a signature covers.
bool parse_program_file_name(std::string_view name, std::int64_t* version) {
    if (name.size() > PROGRAM_FILE_NAME_MAX) return false;
    std::size_t first = name.find('.');
    if (first == std::string_view::npos || first == 0) return false;
    std::size_t second = name.find('.', first + 1);
    // The second dot must begin exactly ".exe", so a.1.exe.exe and a.1.EXE both fail.
    if (second == std::string_view::npos || name.substr(second) != ".exe") return false;
    for (char c : name.substr(0, first)) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    std::string_view digits = name.substr(first + 1, second - first - 1);
    // At most 18 digits stay below the limit of int64, so the sum below cannot overflow; 000018
    // gives 18.
    if (digits.empty() || digits.size() > 18) return false;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *version = v;
    return true;
}

std::string program_file_signed_message(std::string_view name, std::string_view content) {
    std::string message(PROGRAM_FILE_SIGNATURE_CONTEXT);
    // Without a separator, name "ab" with content "c" would give the same bytes as name "a" with
    // content "bc".
    message += '\0';
    message += name;
    message += '\0';
    message += content;
    return message;
}
