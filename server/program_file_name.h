// The name rule of published program files: NAME.VERSION.exe, where NAME is letters, digits,
// "_" and "-", and VERSION decimal digits (leading zeros allowed), e.g. ZuviChat.000018.exe.
// The client takes the version from the second "."-separated part and accepts only names made
// of letters, digits, ".", "_" and "-"; the rule here is what both need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t PROGRAM_FILE_NAME_MAX = 200;

// What publish signs, so that a signature binds the file to its name and version: this
// context, a zero byte, the name, a zero byte, the file's bytes. The client checks the same.
inline constexpr std::string_view PROGRAM_FILE_SIGNATURE_CONTEXT = "ZuviChat program file";

// True for a name that follows the rule; the version is then in *version.
bool parse_program_file_name(std::string_view name, std::int64_t* version);

// The bytes signed for the file name with content (see PROGRAM_FILE_SIGNATURE_CONTEXT).
std::string program_file_signed_message(std::string_view name, std::string_view content);
