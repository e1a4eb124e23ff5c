// The one crossing between the client's UTF-8 texts and the UTF-16 texts of the Win32 calls:
// every name handed to Windows, and every text it hands back, goes through these two.
#pragma once

#include <string>

// The UTF-16 form of a UTF-8 text. Bytes that are not UTF-8 become U+FFFD, so a bad name
// fails to open as a name rather than opening something else.
std::wstring wide_from_utf8(const char* text);

// The UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(const wchar_t* text);
