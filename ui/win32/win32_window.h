// The main dialog as a Win32 dialog: dialog 1001 made from the template in a modal dialog box,
// its dialog procedure handing every command to ui/main_dialog, the caption with its unread
// count, the tray icon with its notices, the taskbar flash, and the relay that runs a dialog
// operation on the dialog thread while the calling worker waits (SendMessageW does both).
//
// One dialog exists at a time. Workers reach it only through the dialog operations.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "ui/main_dialog.h"

// Runs work on the dialog thread and returns when it has run: at once on the dialog thread,
// through SendMessageW from any other. Once the dialog has ended nothing runs.
void win32_relay_run(const std::function<void()>& work);
bool win32_relay_ended();

// The dialog window and one of its controls (nullptr when there is none or it has ended).
HWND win32_dialog();
HWND win32_control(int id);

// The caption's base text and the count of messages that arrived while the window was in the
// background; dialog thread only.
void win32_set_title(const std::string& title);
// A message arrived: counted, flashed and noticed when the window is in the background. Returns
// at once from any thread (the work is posted to the dialog thread).
void win32_message_arrived(const char* sender, const char* text);
void win32_end_dialog(int result);

// Opens the dialog with these workers and runs its message loop until it ends; gives the result.
int win32_run_dialog(const dialog_workers& workers);


// For the window test: the dialog's result once it has ended (-1 before).
int win32_dialog_result();
