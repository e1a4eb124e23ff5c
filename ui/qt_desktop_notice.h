// Messages that arrive while the window is in the background, told to the desktop: a
// freedesktop notification over the session bus (D-Bus) and the tray icon. Both are optional:
// without a session bus, a notification service or a tray nothing is shown and nothing else
// changes. Clicking the notification or the tray icon raises the window. GUI thread only.
#pragma once

#include "store/notification_text.h"

class QWidget;

// Begins for this window: listens for clicks on our notifications, makes the (hidden) tray icon.
void desktop_notice_start(QWidget* window);

// Shows the notice for unread messages, replacing the one shown before; the call on the bus is
// not waited for.
void desktop_notice_show(const notice_text& notice, int unread);

// The window is active again: the notification is withdrawn and the tray icon hidden.
void desktop_notice_clear();

// Ends what desktop_notice_start began (the window is going away).
void desktop_notice_stop();
