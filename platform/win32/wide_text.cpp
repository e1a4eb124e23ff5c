// UTF-8 to UTF-16 and back for the Win32 boundary (see wide_text.h).
#include "platform/win32/wide_text.h"

#include <windows.h>

std::wstring wide_from_utf8(const char* text) {
    if (text == nullptr || text[0] == '\0') return {};
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), needed);
    wide.resize(static_cast<std::size_t>(needed - 1));  // the terminator is the string's own
    return wide;
}

std::string utf8_from_wide(const wchar_t* text) {
    if (text == nullptr || text[0] == L'\0') return {};
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), needed, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(needed - 1));
    return narrow;
}
