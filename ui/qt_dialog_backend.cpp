// The Qt backend of the dialog operations: each operation becomes a piece of widget code run
// on the GUI thread through the relay, so that it has finished its effect when it returns,
// whichever thread called it. After the dialog has ended nothing runs and the operation gives
// its empty answer at once.
//
// Texts cross as single bytes (Latin-1). Multi-line edits, static texts and message boxes keep
// line breaks as CR LF on our side and as LF inside Qt.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/sound.h"
#include "ui/dialog_ops.h"
#include "ui/qt_gui_relay.h"
#include "ui/qt_window_parts.h"

namespace {

QString to_qt(const char* text, bool lf_line_ends) {
    QString converted = QString::fromLatin1(text);
    if (lf_line_ends) converted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return converted;
}

std::string from_qt(QString text, bool crlf_line_ends) {
    if (crlf_line_ends) text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text.toLatin1().toStdString();
}

int copy_out(const std::string& text, char* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    const int length = std::min(static_cast<int>(text.size()), capacity - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return length;
}

void terminate_empty(char* buffer, int capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
}

QListWidget* address_list() {
    const window_control* control = find_window_control(4015);
    return control != nullptr ? static_cast<QListWidget*>(control->widget) : nullptr;
}

// Rows are kept in the order a sorted list box keeps them: by text without regard to letter
// case, a new row after the rows equal to it.
bool row_text_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

void qt_show(int id, int visible) {
    relay_run([&] {
        if (const window_control* control = find_window_control(id)) control->widget->setVisible(visible != 0);
    });
}

void qt_set_text(int id, const char* text) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control == nullptr) return;
        switch (control->kind) {
            case control_kind::push_button:
            case control_kind::check_box:
                static_cast<QAbstractButton*>(control->widget)->setText(to_qt(text, false));
                break;
            case control_kind::static_text:
                static_cast<QLabel*>(control->widget)->setText(to_qt(text, true));
                break;
            case control_kind::edit:
            case control_kind::password_edit: {
                auto* edit = static_cast<QLineEdit*>(control->widget);
                edit->setText(to_qt(text, false));
                edit->setCursorPosition(0);  // a replaced text shows from its beginning
                break;
            }
            case control_kind::multiline_edit:
                static_cast<QPlainTextEdit*>(control->widget)->setPlainText(to_qt(text, true));
                break;
            case control_kind::list_box: break;
        }
    });
}

int qt_get_text(int id, char* buffer, int capacity) {
    terminate_empty(buffer, capacity);
    std::string text;
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control == nullptr) return;
        switch (control->kind) {
            case control_kind::push_button:
            case control_kind::check_box:
                text = from_qt(static_cast<QAbstractButton*>(control->widget)->text(), false);
                break;
            case control_kind::static_text:
                text = from_qt(static_cast<QLabel*>(control->widget)->text(), true);
                break;
            case control_kind::edit:
            case control_kind::password_edit:
                text = from_qt(static_cast<QLineEdit*>(control->widget)->text(), false);
                break;
            case control_kind::multiline_edit:
                text = from_qt(static_cast<QPlainTextEdit*>(control->widget)->toPlainText(), true);
                break;
            case control_kind::list_box: break;
        }
    });
    return copy_out(text, buffer, capacity);
}

int qt_get_check(int id) {
    int checked = 0;
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control != nullptr && control->kind == control_kind::check_box) {
            checked = static_cast<QCheckBox*>(control->widget)->isChecked() ? 1 : 0;
        }
    });
    return checked;
}

void qt_set_check(int id, int checked) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        // Setting the state sends no command, as a click would.
        if (control != nullptr && control->kind == control_kind::check_box) {
            static_cast<QCheckBox*>(control->widget)->setChecked(checked != 0);
        }
    });
}

void qt_click(int id) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control == nullptr) return;
        if (control->kind == control_kind::push_button || control->kind == control_kind::check_box) {
            // Hidden buttons click too: Enter reaches "Send" from every page.
            static_cast<QAbstractButton*>(control->widget)->click();
        }
    });
}

void qt_scroll_to_end(int id) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control == nullptr || control->kind != control_kind::multiline_edit) return;
        auto* edit = static_cast<QPlainTextEdit*>(control->widget);
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        edit->setTextCursor(cursor);  // caret at the end, nothing selected
        edit->ensureCursorVisible();
    });
}

void qt_list_reset() {
    relay_run([&] {
        if (QListWidget* list = address_list()) list->clear();
    });
}

int qt_list_add(const char* text) {
    int index = -1;
    relay_run([&] {
        QListWidget* list = address_list();
        if (list == nullptr) return;
        const std::string row_text = text;
        int row = list->count();
        for (int i = 0; i < list->count(); ++i) {
            if (row_text_less(row_text, list->item(i)->text().toLatin1().toStdString())) {
                row = i;
                break;
            }
        }
        auto* item = new QListWidgetItem(QString::fromLatin1(text));
        item->setData(Qt::UserRole, qlonglong{0});
        list->insertItem(row, item);
        index = row;
    });
    return index;
}

void qt_list_set_data(int row, long data) {
    relay_run([&] {
        QListWidget* list = address_list();
        if (list == nullptr || row < 0 || row >= list->count()) return;
        list->item(row)->setData(Qt::UserRole, static_cast<qlonglong>(data));
    });
}

int qt_list_selection() {
    int row = LIST_NO_SELECTION;
    relay_run([&] {
        QListWidget* list = address_list();
        if (list == nullptr) return;
        QListWidgetItem* current = list->currentItem();
        if (current != nullptr && current->isSelected()) row = list->row(current);
    });
    return row;
}

int qt_list_row_text(int row, char* buffer, int capacity) {
    terminate_empty(buffer, capacity);
    int length = -1;
    relay_run([&] {
        QListWidget* list = address_list();
        if (list == nullptr || row < 0 || row >= list->count()) return;
        length = copy_out(list->item(row)->text().toLatin1().toStdString(), buffer, capacity);
    });
    return length;
}

void qt_focus(int id) {
    relay_run([&] {
        if (const window_control* control = find_window_control(id)) control->widget->setFocus(Qt::OtherFocusReason);
    });
}

int qt_message(const char* text, const char* caption, message_kind kind) {
    const bool question = kind == message_kind::question;
    int answer = question ? MESSAGE_ANSWER_NO : MESSAGE_ANSWER_OK;
    relay_run([&] {
        QMessageBox box(question ? QMessageBox::Question : QMessageBox::Information, to_qt(caption, true),
                        to_qt(text, true), question ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                        g_window.window);
        box.setTextFormat(Qt::PlainText);
        // Enter gives the answer that changes nothing (overwrite nothing, discard nothing).
        if (question) box.setDefaultButton(QMessageBox::No);
        // Modal to the dialog alone: the dialog takes no input while the box is open.
        box.setWindowModality(Qt::WindowModal);
        g_window.open_boxes.push_back(&box);
        const int button = box.exec();
        std::erase(g_window.open_boxes, &box);
        if (question) {
            answer = button == QMessageBox::Yes ? MESSAGE_ANSWER_YES : MESSAGE_ANSWER_NO;
        }
    });
    return answer;
}

void qt_play_sound(const char* file_name) {
    // Played on the calling thread: it is the dialog thread for every caller there is, and
    // the sound needs nothing from the window.
    if (relay_ended()) return;
    play_sound_file(file_name);
}

void qt_end(int result) {
    relay_run([&] { end_window_dialog(result); });
}

}  // namespace

const dialog_backend QT_DIALOG_BACKEND = {
    qt_show,          qt_set_text,   qt_get_text,       qt_get_check,   qt_set_check,
    qt_click,         qt_scroll_to_end, qt_list_reset,  qt_list_add,    qt_list_set_data,
    qt_list_selection, qt_list_row_text, qt_focus,      qt_message,     qt_play_sound,
    qt_end,
};
