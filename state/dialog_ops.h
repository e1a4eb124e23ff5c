// The dialog operations: the only way any part of the client reads or changes the main window.
//
// This is the port between the window and everything below it: it is declared here, at the
// ground, so that the tasks in net/ can fill controls without knowing the window, and ui/
// provides it by installing a backend (the Qt window in the program, the window-less recorder
// of ui/recorded_dialog.h in tests). cipher/ and store/ never use it: they return what they
// have to tell.
//
// Every operation names a control by its id (state/control_ids.h) and has finished its effect
// when it returns, from whichever thread it is called. With no backend installed, or once the
// dialog has ended, every operation returns at once (texts read back empty, message boxes
// answer "no").
#pragma once

#include <mutex>

enum class message_kind { information, question };

inline constexpr int MESSAGE_ANSWER_OK = 1;
inline constexpr int MESSAGE_ANSWER_YES = 6;
inline constexpr int MESSAGE_ANSWER_NO = 7;
inline constexpr int LIST_NO_SELECTION = -1;

// A backend: one function per operation. All members must be set.
struct dialog_backend {
    void (*show)(int id, int visible);
    void (*set_text)(int id, const char* text);
    int (*get_text)(int id, char* buffer, int capacity);
    int (*get_check)(int id);
    void (*set_check)(int id, int checked);
    void (*click)(int id);
    void (*scroll_to_end)(int id);
    void (*list_reset)();
    int (*list_add)(const char* text);
    void (*list_set_data)(int row, long data);
    int (*list_selection)();
    int (*list_row_text)(int row, char* buffer, int capacity);
    void (*focus)(int id);
    int (*message)(const char* text, const char* caption, message_kind kind);
    void (*play_sound)(const char* file_name);
    void (*end)(int result);
    void (*set_text_locked)(int id, const char* text, std::mutex& guard);
    void (*set_title)(const char* text);
    void (*message_arrived)(const char* sender, const char* text);
};

// Installs the backend that the operations forward to (nullptr: none). Not thread-safe: call
// it before any worker starts and after every worker has stopped.
void install_dialog_backend(const dialog_backend* backend);

void dlg_show(int id, int visible);
void dlg_set_text(int id, const char* text);
// Sets the control to text as it is when the dialog thread shows it, read under guard there:
// for a text that several threads change, so that a later change is never overwritten on
// screen by an earlier state. The caller must not hold guard.
void dlg_set_text_locked(int id, const char* text, std::mutex& guard);
// Copies at most capacity - 1 characters and a terminator; gives the length copied.
int dlg_get_text(int id, char* buffer, int capacity);
int dlg_get_check(int id);
void dlg_set_check(int id, int checked);
// Clicks a push button: its command arrives as if the user had clicked it.
void dlg_click(int id);
void dlg_scroll_to_end(int id);
void dlg_list_reset();
// Inserts a row into the sorted address-book list; gives the index where it landed.
int dlg_list_add(const char* text);
void dlg_list_set_data(int row, long data);
// Gives the selected row, or LIST_NO_SELECTION.
int dlg_list_selection();
// Copies a row's text (at most capacity - 1 characters and a terminator); gives its length,
// or -1 for a row that does not exist.
int dlg_list_row_text(int row, char* buffer, int capacity);
void dlg_focus(int id);
// A message box modal to the dialog; blocks the calling thread until it is closed. Gives
// MESSAGE_ANSWER_OK for information, MESSAGE_ANSWER_YES or MESSAGE_ANSWER_NO for a question.
int dlg_message(const char* text, const char* caption, message_kind kind);
// Plays a sound file named relative to the current folder and returns when it has finished.
void dlg_play_sound(const char* file_name);
// Ends the dialog; the program then exits with the result.
void dlg_end(int result);
// Replaces the window's caption (UTF-8). While messages wait unread the window puts their
// count in front of it.
void dlg_set_title(const char* text);
// A message from sender has been added to the conversation. While the window is not the active
// one it counts the message as unread and tells the desktop (a notification naming the sender,
// the tray icon); text is shown there only where the user's setting allows it. Returns at once:
// the desktop is never waited for.
void dlg_message_arrived(const char* sender, const char* text);
