// The template of the main dialog: its window attributes and its 53 controls, in template order
// (which is also the tab order), with positions in dialog units. The Qt window builds itself
// from this table alone; nothing else in the program knows a control's kind or place.
#pragma once

#include <cstddef>

enum class control_kind {
    push_button,
    check_box,       // automatic check box: a click toggles it, then its command arrives
    static_text,     // left-aligned, word-wrapping label
    edit,            // single line, automatic horizontal scroll
    password_edit,   // single line, every character shown as a mask character
    multiline_edit,  // word wrap, vertical scroll bar; Enter does not insert a line break
    list_box,        // sorted, with a number attached to every row
};

struct control_template {
    int id;
    control_kind kind;
    const char* text;  // initial text; "" for none
    int x, y, w, h;    // dialog units
};

inline constexpr const char* DIALOG_CAPTION = "ZuviChat Program";
inline constexpr const char* DIALOG_FONT_FAMILY = "MS Shell Dlg";
inline constexpr int DIALOG_FONT_POINTS = 10;
inline constexpr int DIALOG_X = 6, DIALOG_Y = 18, DIALOG_W = 498, DIALOG_H = 250;

inline constexpr std::size_t DIALOG_CONTROL_COUNT = 53;
extern const control_template DIALOG_CONTROLS[DIALOG_CONTROL_COUNT];

// The template entry of a control, or nullptr for an id the dialog does not have.
const control_template* find_control_template(int id);
