// The in-memory extended dialog template of dialog 1001 (see dialog_resource.h): the window
// attributes, then one item per row of DIALOG_CONTROLS with the class and styles of its kind.
#include "ui/win32/dialog_resource.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/wide_text.h"
#include "ui/dialog_template.h"

namespace {

// Appends to a byte buffer kept in 32-bit words, so that the start stays DWORD-aligned.
struct template_writer {
    std::vector<unsigned char> bytes;

    void word(std::uint16_t value) { raw(&value, sizeof value); }
    void dword(std::uint32_t value) { raw(&value, sizeof value); }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    void text(const wchar_t* value) {
        for (const wchar_t* c = value; *c != L'\0'; ++c) word(static_cast<std::uint16_t>(*c));
        word(0);
    }
    void align_dword() {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
    }
};

constexpr std::uint16_t CLASS_BUTTON = 0x0080;
constexpr std::uint16_t CLASS_EDIT = 0x0081;
constexpr std::uint16_t CLASS_STATIC = 0x0082;
constexpr std::uint16_t CLASS_LIST_BOX = 0x0083;

struct kind_style {
    std::uint16_t window_class;
    DWORD style;
};

// The styles of each kind, as the template lists them; every control is a visible child.
kind_style style_of(const control_template& control) {
    const DWORD base = WS_CHILD | WS_VISIBLE;
    const bool read_only = (control.flags & READ_ONLY) != 0;
    switch (control.kind) {
        case control_kind::push_button: return {CLASS_BUTTON, base | WS_TABSTOP | BS_PUSHBUTTON};
        case control_kind::check_box: return {CLASS_BUTTON, base | WS_TABSTOP | BS_AUTOCHECKBOX};
        case control_kind::static_text: return {CLASS_STATIC, base | WS_GROUP | SS_LEFT};
        case control_kind::edit:
            // A masked key shows as a password box until its key is revealed.
            return {CLASS_EDIT, base | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL |
                                    ((control.flags & MASKED_KEY) != 0 ? ES_PASSWORD : 0) |
                                    (read_only ? ES_READONLY : 0)};
        case control_kind::password_edit:
            return {CLASS_EDIT, base | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL | ES_PASSWORD};
        case control_kind::multiline_edit:
            // No ES_WANTRETURN: Enter is the dialog's OK command; Ctrl+Enter breaks the line.
            return {CLASS_EDIT, base | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_LEFT | ES_MULTILINE |
                                    (read_only ? ES_READONLY : 0)};
        case control_kind::list_box:
            return {CLASS_LIST_BOX, base | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_SORT | LBS_NOTIFY};
    }
    return {CLASS_STATIC, base};
}

}  // namespace

std::vector<std::uint32_t> dialog_template_bytes(const wchar_t* class_name) {
    template_writer out;
    out.word(1);       // dlgVer
    out.word(0xFFFF);  // signature: extended
    out.dword(0);      // helpID
    out.dword(0);      // exStyle
    out.dword(WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | DS_MODALFRAME |
              DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK);
    out.word(static_cast<std::uint16_t>(DIALOG_CONTROL_COUNT));
    out.word(DIALOG_X);
    out.word(DIALOG_Y);
    out.word(DIALOG_W);
    out.word(DIALOG_H);
    out.word(0);  // no menu
    if (class_name != nullptr) {
        out.text(class_name);
    } else {
        out.word(0);
    }
    out.text(wide_from_utf8(DIALOG_CAPTION).c_str());
    out.word(DIALOG_FONT_POINTS);
    out.word(FW_NORMAL);
    out.raw("\0", 1);                  // not italic
    out.raw("\x01", 1);                // DEFAULT_CHARSET
    out.text(wide_from_utf8(DIALOG_FONT_FAMILY).c_str());
    for (const control_template& control : DIALOG_CONTROLS) {
        out.align_dword();
        const kind_style kind = style_of(control);
        out.dword(0);  // helpID
        out.dword(0);  // exStyle
        out.dword(kind.style);
        out.word(static_cast<std::uint16_t>(control.x));
        out.word(static_cast<std::uint16_t>(control.y));
        out.word(static_cast<std::uint16_t>(control.w));
        out.word(static_cast<std::uint16_t>(control.h));
        out.dword(static_cast<std::uint32_t>(control.id));
        out.word(0xFFFF);
        out.word(kind.window_class);
        out.text(wide_from_utf8(control.text).c_str());
        out.word(0);  // no creation data
    }
    out.align_dword();
    std::vector<std::uint32_t> words(out.bytes.size() / 4);
    std::memcpy(words.data(), out.bytes.data(), out.bytes.size());
    return words;
}
