// The template of the main dialog: its window attributes, its controls in template order with
// positions in dialog units, the name each control gives assistive technology, and the order
// the Tab key follows. The Qt window builds itself from these tables alone; nothing else in the
// program knows a control's kind or place.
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

// What a control does besides its kind.
enum control_flags : unsigned {
    NO_FLAGS = 0,
    READ_ONLY = 1u << 0,   // shows a text the program never reads back: typing into it is refused
    MASKED_KEY = 1u << 1,  // shows keys masked (their first characters, then dots) until revealed
    REVEALS = 1u << 2,     // check box: while ticked, the keys of `target` are shown whole
    COPIES_KEY = 1u << 3,  // push button: puts the key of `target` on the clipboard
};

struct control_template {
    int id;
    control_kind kind;
    const char* text;  // initial text; "" for none
    int x, y, w, h;    // dialog units
    // The name screen readers announce; nullptr: the control's own text names it.
    const char* accessible_name = nullptr;
    unsigned flags = NO_FLAGS;
    int target = 0;  // for REVEALS and COPIES_KEY: the control whose key they act on
};

// The caption until the dialog procedure names the user (ui/window_title.h).
inline constexpr const char* DIALOG_CAPTION = "ZuviChat";
inline constexpr const char* DIALOG_FONT_FAMILY = "MS Shell Dlg";
inline constexpr int DIALOG_FONT_POINTS = 10;
inline constexpr int DIALOG_X = 6, DIALOG_Y = 18, DIALOG_W = 498, DIALOG_H = 250;

inline constexpr std::size_t DIALOG_CONTROL_COUNT = 58;
extern const control_template DIALOG_CONTROLS[DIALOG_CONTROL_COUNT];

// The order the Tab key follows: the page buttons along the top, then each page's controls as
// the eye reads them, top to bottom and left to right. Every control that takes the keyboard
// focus is listed once; hidden controls are passed over.
inline constexpr std::size_t TAB_ORDER_COUNT = 42;
extern const int TAB_ORDER[TAB_ORDER_COUNT];

// The template entry of a control, or nullptr for an id the dialog does not have.
const control_template* find_control_template(int id);
