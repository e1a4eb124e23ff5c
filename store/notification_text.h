// What the desktop is told when a message arrives while the window is in the background: a
// summary naming the sender and, only where the user has allowed it, the message itself.
//
// The allowance is the settings file settings/show_text_in_notifications.txt holding 1; without
// it (the default) no word of a message leaves the window.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* NOTICE_TEXT_SETTING = "show_text_in_notifications.txt";
// At most this many bytes of a message go into a notification.
inline constexpr std::size_t NOTICE_TEXT_LIMIT = 200;

struct notice_text {
    std::string summary;  // "New message from bob", "3 new messages from bob"
    std::string body;     // the message, or a line that says where to read it
};

// The notification for unread messages (unread >= 1), the newest from sender with text.
// show_text false: the body never holds any part of text.
notice_text notice_for(const char* sender, const char* text, int unread, bool show_text);

// True when the settings file allows the text in notifications (read each time, so a change
// counts from the next message); false when it is missing, unreadable or holds anything else.
bool notices_show_text();
