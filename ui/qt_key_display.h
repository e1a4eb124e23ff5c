// Keys on screen: the Chat page's key box and the address list show each key masked (its first
// characters, then dots) until the user reveals them on purpose, and a key is put on the
// clipboard with one click. The dialog operations always read and write the whole key: the
// masking is only what the screen shows. GUI thread only.
#pragma once

#include <QString>

class QListWidgetItem;
struct window_control;

// The list item role that keeps a row's whole text ("name,key").
// (Qt::UserRole keeps the row's number.)
inline constexpr int ROW_TEXT_ROLE = Qt::UserRole + 1;

// A key as it shows while not revealed: its first 4 characters (fewer for a key under 8, so at
// most half is ever shown) and 8 dots, whatever its length. The empty text and the not-set key
// text are not keys and show as they are.
QString masked_key(const QString& key);
// A list row "name,key" with its key masked; a row without a comma shows as it is.
QString masked_row(const QString& row);

// A masked edit box: keeps text whole and shows it masked unless its key is revealed.
void key_display_set_edit(const window_control& edit, const QString& text);
QString key_display_edit_text(const window_control& edit);

// A new row of the address list holding row whole, shown masked unless revealed.
QListWidgetItem* key_display_new_row(const QString& row);
QString key_display_row_text(const QListWidgetItem* item);

// Connects an aid of the template (a REVEALS check box or a COPIES_KEY button) to its target.
void key_display_wire(const window_control& aid);

// A REVEALS box that is being hidden (its page is left) is unticked: keys are masked again.
void key_display_hide(const window_control& aid);
