// The window's caption: the program, the signed-in user and, while chatting, the partner; with
// the number of unread messages in front while there are some.
#pragma once

#include <string>

inline constexpr const char* PROGRAM_TITLE = "ZuviChat";

// "ZuviChat – alice", "ZuviChat – alice, chatting with bob", "ZuviChat – chatting with bob" or
// "ZuviChat" (UTF-8). A user name that is empty or was never saved ("No data on disk") and a
// partner that is not set (empty, or the not-set name in any letter case) are left out.
std::string window_title(const char* user_name, const char* partner_name);

// "(3) " followed by title when unread is above 0, title itself otherwise.
std::string title_with_unread(const std::string& title, int unread);

// Sets the caption from the state (the user's name from the settings, the chat partner) with
// dlg_set_title. Dialog thread; takes the state's locks only to copy the names.
void refresh_window_title();
