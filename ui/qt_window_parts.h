// What the window and the Qt backend of the dialog operations share: the live window, its
// controls by id, the open message boxes and the loop that runs the dialog. GUI thread only.
#pragma once

#include <map>
#include <vector>

#include "ui/dialog_template.h"

class QEventLoop;
class QMessageBox;
class QObject;
class QWidget;

struct window_control {
    QWidget* widget;
    control_kind kind;
};

struct window_parts {
    QWidget* window = nullptr;
    QObject* relay_context = nullptr;
    std::map<int, window_control> controls;
    std::vector<QMessageBox*> open_boxes;
    QEventLoop* loop = nullptr;
    int result = -1;
};

extern window_parts g_window;

// The control with this id, or nullptr.
const window_control* find_window_control(int id);

// Ends the dialog: no operation runs from now on, message boxes close (answering No), the
// window hides and the loop returns result. Only the first end counts.
void end_window_dialog(int result);

// The Qt implementation of the dialog operations.
extern const struct dialog_backend QT_DIALOG_BACKEND;
