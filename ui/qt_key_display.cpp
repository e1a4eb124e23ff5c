// Masked keys in the window: what the key box and the address list show, the boxes that reveal
// them, and the buttons that copy a key to the clipboard.
#include "ui/qt_key_display.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVariant>

#include <algorithm>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/qt_window_parts.h"

namespace {

// Keeps what is stored apart from what is shown: an edit box holds its whole key in a dynamic
// property, a list row its whole line under ROW_TEXT_ROLE, and the visible text is recomputed from
// these. Ticking or unticking a reveal box redraws its target from the stored text, so masking
// loses nothing. The tick itself is the only record that a key is revealed, looked up through
// g_window.controls whenever text is drawn. Copying reads the stored text of masked controls, so
// it works the same while dots are showing.
constexpr int SHOWN_CHARACTERS = 4;
constexpr int DOTS = 8;
constexpr QChar DOT{0x2022};
constexpr const char* KEY_PROPERTY = "zuvichat_key";

// The REVEALS box of a target, or nullptr.
QCheckBox* reveal_box_of(int target) {
    // The link runs only from an aid to its target, so finding the box for a target takes a scan.
    for (const auto& [id, control] : g_window.controls) {
        if ((control.flags & REVEALS) != 0 && control.target == target) return static_cast<QCheckBox*>(control.widget);
    }
    return nullptr;
}

bool revealed(int target) {
    const QCheckBox* box = reveal_box_of(target);
    // A target with no reveal box stays masked.
    return box != nullptr && box->isChecked();
}

int id_of(const window_control& wanted) {
    for (const auto& [id, control] : g_window.controls) {
        // Entries are matched by widget pointer, as the id is the map's key; 0 means no match.
        if (control.widget == wanted.widget) return id;
    }
    return 0;
}

void show_edit(QLineEdit* edit, bool whole) {
    // Read from the property, not from text(): that may already be masked, and the key could not
    // be brought back.
    const QString key = edit->property(KEY_PROPERTY).toString();
    edit->setText(whole ? key : masked_key(key));
    // setText leaves the cursor at the end, which would scroll a long key's first characters out
    // of view.
    edit->setCursorPosition(0);
}

void show_rows(QListWidget* list, bool whole) {
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        const QString text = key_display_row_text(item);
        item->setText(whole ? text : masked_row(text));
    }
}

void show_target(int target) {
    const window_control* control = find_window_control(target);
    if (control == nullptr) return;
    if (auto* list = qobject_cast<QListWidget*>(control->widget)) show_rows(list, revealed(target));
    else if (auto* edit = qobject_cast<QLineEdit*>(control->widget)) show_edit(edit, revealed(target));
}

// The key after the first comma of a row, up to a ';' or the end.
QString key_of_row(const QString& row) {
    const qsizetype comma = row.indexOf(QLatin1Char(','));
    if (comma < 0) return {};
    // "Ann,AB12;x" gives "AB12".
    return row.mid(comma + 1).section(QLatin1Char(';'), 0, 0);
}

// The key a copy button hands over: the partner's for the Chat page; on the Address Book page
// the key box's, or the selected row's when the box is empty.
QString key_to_copy(int target) {
    const window_control* control = find_window_control(target);
    if (control == nullptr) return {};
    if ((control->flags & MASKED_KEY) != 0) {
        const QString key = key_display_edit_text(*control);
        // The not-set text becomes empty, so copy_key reports it instead of copying it.
        return key == QString::fromLatin1(CHAT_USER_KEY_NOT_SET) ? QString() : key;
    }
    // The cast is unchecked: a target without MASKED_KEY must be a line edit.
    const QString typed = static_cast<QLineEdit*>(control->widget)->text();
    if (!typed.isEmpty()) return typed;
    const window_control* list = find_window_control(ID_ADDR_LIST);
    if (list == nullptr) return {};
    const QListWidgetItem* current = static_cast<QListWidget*>(list->widget)->currentItem();
    // A row can stay current after it is deselected, so both are tested.
    return current != nullptr && current->isSelected() ? key_of_row(key_display_row_text(current)) : QString();
}

void copy_key(int target) {
    const QString key = key_to_copy(target);
    if (key.isEmpty()) {
        dlg_set_text(ID_STATUS_LINE, target == ID_CHAT_KEY ? "No key to copy: choose a chat partner first."
                                                           : "No key to copy: type or generate one, or select a row.");
        return;
    }
    QGuiApplication::clipboard()->setText(key);
    dlg_set_text(ID_STATUS_LINE, "The key is on the clipboard.");
}

}  // namespace

QString masked_key(const QString& key) {
    if (key.isEmpty() || key == QString::fromLatin1(CHAT_USER_KEY_NOT_SET)) return key;
    // A 5-character key shows 5 / 2 = 2 characters, a 20-character key min(4, 10) = 4.
    const qsizetype shown = std::min<qsizetype>(SHOWN_CHARACTERS, key.size() / 2);
    return key.left(shown) + QString(DOTS, DOT);
}

QString masked_row(const QString& row) {
    const qsizetype comma = row.indexOf(QLatin1Char(','));
    if (comma < 0) return row;
    // Unlike key_of_row, this takes all that follows the comma as the key: "Ann,AB12;x" shows
    // "Ann,AB1" and the dots.
    return row.left(comma + 1) + masked_key(row.mid(comma + 1));
}

void key_display_set_edit(const window_control& edit, const QString& text) {
    auto* box = static_cast<QLineEdit*>(edit.widget);
    // Stored first, because show_edit reads the property.
    box->setProperty(KEY_PROPERTY, text);
    show_edit(box, revealed(id_of(edit)));
}

QString key_display_edit_text(const window_control& edit) { return edit.widget->property(KEY_PROPERTY).toString(); }

QListWidgetItem* key_display_new_row(const QString& row) {
    auto* item = new QListWidgetItem(revealed(ID_ADDR_LIST) ? row : masked_row(row));
    item->setData(ROW_TEXT_ROLE, row);
    return item;
}

QString key_display_row_text(const QListWidgetItem* item) { return item->data(ROW_TEXT_ROLE).toString(); }

void key_display_wire(const window_control& aid) {
    // Copied so that the lambdas hold the number and not a reference to aid.
    const int target = aid.target;
    if ((aid.flags & REVEALS) != 0) {
        QObject::connect(static_cast<QCheckBox*>(aid.widget), &QCheckBox::toggled, [target] { show_target(target); });
    }
    if ((aid.flags & COPIES_KEY) != 0) {
        QObject::connect(static_cast<QPushButton*>(aid.widget), &QPushButton::clicked, [target] { copy_key(target); });
    }
}

void key_display_hide(const window_control& aid) {
    // Unticking a ticked box emits toggled, and the connection made in key_display_wire then masks
    // the target; an unticked box emits nothing.
    if ((aid.flags & REVEALS) != 0) static_cast<QCheckBox*>(aid.widget)->setChecked(false);
}
