// Test support for the real window: open it offscreen with chosen workers, reach its controls
// by id, and answer message boxes the way a user would.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

#include "recorded_window.h"
#include "ui/qt_main_window.h"

// The window for one test: start-up's state, then the window opened; destroyed at the end.
struct open_window {
    explicit open_window(const dialog_workers& workers = NO_WORKERS) {
        reset_as_after_startup();
        main_window_open(workers);
    }
    ~open_window() { main_window_destroy(); }
    open_window(const open_window&) = delete;
    open_window& operator=(const open_window&) = delete;
};

template <typename T = QWidget>
T* control(int id) {
    return static_cast<T*>(main_window_control(id));
}

struct seen_box {
    std::string caption;
    std::string text;
    bool question;
};

// Answers every message box that opens while it lives, in order from answers (then Ok for an
// information box and No for a question), and keeps what each box said.
class message_box_answers {
public:
    explicit message_box_answers(std::vector<QMessageBox::StandardButton> answers = {})
        : answers_(std::move(answers)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer_open_box(); });
        timer_.start(5);
    }

    std::vector<seen_box> seen;

    std::vector<std::string> captions() const {
        std::vector<std::string> result;
        for (const seen_box& box : seen) result.push_back(box.caption);
        return result;
    }

private:
    void answer_open_box() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            const bool question = box->button(QMessageBox::Yes) != nullptr;
            seen.push_back({box->windowTitle().toStdString(), box->text().toStdString(), question});
            QMessageBox::StandardButton answer = question ? QMessageBox::No : QMessageBox::Ok;
            if (next_ < answers_.size()) answer = answers_[next_++];
            box->button(answer)->click();
            return;
        }
    }

    std::vector<QMessageBox::StandardButton> answers_;
    std::size_t next_ = 0;
    QTimer timer_;
};
