// The Qt backend of the dialog operations: each operation becomes a piece of widget code run
// on the GUI thread through the relay, so that it has finished its effect when it returns,
// whichever thread called it. After the dialog has ended nothing runs and the operation gives
// its empty answer at once.
//
// Texts cross as UTF-8 both ways, so every script, symbol and emoji a person types reaches the
// client's texts as typed and is shown as sent. Multi-line edits, static texts and message
// boxes keep line breaks as CR LF on our side and as LF inside Qt.
#include <QAbstractButton>
#include <QApplication>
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
#include "state/dialog_ops.h"
#include "store/notification_text.h"
#include "store/utf8_text.h"
#include "ui/qt_desktop_notice.h"
#include "ui/qt_gui_relay.h"
#include "ui/qt_key_display.h"
#include "ui/qt_window_parts.h"

namespace {

QString to_qt(const char* text, bool lf_line_ends) {
    QString converted = QString::fromUtf8(text);
    if (lf_line_ends) converted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return converted;
}

std::string from_qt(QString text, bool crlf_line_ends) {
    if (crlf_line_ends) text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text.toUtf8().toStdString();
}

// A text longer than the buffer is cut before the character that does not fit whole.
int copy_out(const std::string& text, char* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    const std::size_t room = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
    const int length = static_cast<int>(utf8_char_start(text.data(), text.size(), room));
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
        const window_control* control = find_window_control(id);
        if (control == nullptr) return;
        if (visible == 0) key_display_hide(*control);
        control->widget->setVisible(visible != 0);
    });
}

// GUI thread only.
void set_control_text(const window_control& control, const QString& text) {
    switch (control.kind) {
        case control_kind::push_button:
        case control_kind::check_box:
            static_cast<QAbstractButton*>(control.widget)->setText(text);
            break;
        case control_kind::static_text:
            static_cast<QLabel*>(control.widget)->setText(text);
            break;
        case control_kind::edit:
        case control_kind::password_edit: {
            if ((control.flags & MASKED_KEY) != 0) {
                key_display_set_edit(control, text);
                break;
            }
            auto* edit = static_cast<QLineEdit*>(control.widget);
            edit->setText(text);
            edit->setCursorPosition(0);  // a replaced text shows from its beginning
            break;
        }
        case control_kind::multiline_edit:
            static_cast<QPlainTextEdit*>(control.widget)->setPlainText(text);
            break;
        case control_kind::list_box: break;
    }
}

bool keeps_lf_line_ends(control_kind kind) {
    return kind == control_kind::static_text || kind == control_kind::multiline_edit;
}

void qt_set_text(int id, const char* text) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control != nullptr) set_control_text(*control, to_qt(text, keeps_lf_line_ends(control->kind)));
    });
}

void qt_set_text_locked(int id, const char* text, std::mutex& guard) {
    relay_run([&] {
        const window_control* control = find_window_control(id);
        if (control == nullptr) return;
        QString converted;
        {
            std::lock_guard lock(guard);
            converted = to_qt(text, keeps_lf_line_ends(control->kind));
        }
        set_control_text(*control, converted);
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
                text = from_qt((control->flags & MASKED_KEY) != 0 ? key_display_edit_text(*control)
                                                                  : static_cast<QLineEdit*>(control->widget)->text(),
                               false);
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
            g_window.checking = true;
            static_cast<QCheckBox*>(control->widget)->setChecked(checked != 0);
            g_window.checking = false;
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
            if (row_text_less(row_text, key_display_row_text(list->item(i)).toUtf8().toStdString())) {
                row = i;
                break;
            }
        }
        QListWidgetItem* item = key_display_new_row(QString::fromUtf8(text));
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
        length = copy_out(key_display_row_text(list->item(row)).toUtf8().toStdString(), buffer, capacity);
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

void qt_set_title(const char* text) {
    relay_run([&] {
        g_window.title = text;
        show_window_title();
    });
}

// The conversation already shows the message; only a window in the background has more to do.
void qt_message_arrived(const char* sender, const char* text) {
    relay_run([&] {
        if (g_window.window == nullptr || g_window.window->isActiveWindow()) return;
        ++g_window.unread;
        show_window_title();
        QApplication::alert(g_window.window);
        desktop_notice_show(notice_for(sender, text, g_window.unread, notices_show_text()), g_window.unread);
    });
}

}  // namespace

const dialog_backend QT_DIALOG_BACKEND = {
    qt_show,          qt_set_text,   qt_get_text,       qt_get_check,   qt_set_check,
    qt_click,         qt_scroll_to_end, qt_list_reset,  qt_list_add,    qt_list_set_data,
    qt_list_selection, qt_list_row_text, qt_focus,      qt_message,     qt_play_sound,
    qt_end,           qt_set_text_locked, qt_set_title, qt_message_arrived,
};
