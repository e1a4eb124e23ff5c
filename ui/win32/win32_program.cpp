// The Windows entry's window side (see win32_program.h): common controls and notices.
#include "ui/win32/win32_program.h"

#include <windows.h>
#include <commctrl.h>

#include <cstdio>

#include "platform/win32/wide_text.h"

void win32_program_prepare() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
}

void win32_program_notice(const std::string& text, const char* caption, bool error) {
    std::fputs(text.c_str(), stderr);
    MessageBoxW(nullptr, wide_from_utf8(text.c_str()).c_str(), wide_from_utf8(caption).c_str(),
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}
