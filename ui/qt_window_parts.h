// What the window and the Qt backend of the dialog operations share: the live window, its
// controls by id, the open message boxes and the loop that runs the dialog. GUI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ui/dialog_template.h"

class QEventLoop;
class QMessageBox;
class QObject;
class QWidget;

struct window_control {
    QWidget* widget;
    control_kind kind;
    unsigned flags;  // control_flags of the template
    int target;      // the template's target (aids of masked keys)
};

struct window_parts {
    QWidget* window = nullptr;
    QObject* relay_context = nullptr;
    std::map<int, window_control> controls;
    std::vector<QMessageBox*> open_boxes;
    QEventLoop* loop = nullptr;
    int result = -1;
    std::string title;     // the caption the dialog procedure set (UTF-8), without the count
    int unread = 0;        // messages that arrived while the window was not the active one
    bool checking = false;  // a check box is being set from code: its toggle is no command
};

extern window_parts g_window;

// The control with this id, or nullptr.
const window_control* find_window_control(int id);

// Ends the dialog: no operation runs from now on, message boxes close (answering No), the
// window hides and the loop returns result. Only the first end counts.
void end_window_dialog(int result);

// Shows the caption with the unread count in front while there is one.
void show_window_title();

// The Qt implementation of the dialog operations.
extern const struct dialog_backend QT_DIALOG_BACKEND;
