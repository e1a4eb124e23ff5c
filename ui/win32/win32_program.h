// What the zuvichat program's Windows entry needs from the window side, without the Win32
// headers: the common controls made ready, a notice for the user where a GUI program has no
// console, and the main dialog itself.
#pragma once

#include <string>

// Registers the common control classes the dialog uses; before the dialog opens.
void win32_program_prepare();

// Says text (UTF-8) in a message box with caption, with the error icon or the information one,
// and on standard error for a start from a console that reads it.
void win32_program_notice(const std::string& text, const char* caption, bool error);

// The program's dialog for start-up: opened with the program's workers; gives its result.
int run_main_dialog();
