// The Win32 backend of the dialog operations: each operation becomes window messages sent on
// the dialog thread through the relay, so that it has finished its effect when it returns,
// whichever thread called it. After the dialog has ended nothing runs and the operation gives
// its empty answer at once. Texts cross as UTF-8 on our side and UTF-16 at the controls; line
// ends are CR LF on both.
//
// Keys on screen, as on Linux: a masked key box shows its key as a password box does until its
// "Show" box is ticked, the address list shows each row's key cut to its first characters, and
// "Copy Key" puts the whole key on the clipboard. The operations always read and write whole keys.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sound.h"
#include "platform/win32/wide_text.h"
#include "store/utf8_text.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/dialog_template.h"
#include "ui/win32/win32_window.h"

void win32_key_aid_command(int id);

namespace {

constexpr wchar_t MASK_CHARACTER = L'\u25CF';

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

std::string window_text(HWND control) {
    const int length = GetWindowTextLengthW(control);
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, wide.data(), length + 1);
    return utf8_from_wide(wide.c_str());
}

// A row of the address list: its whole text and number live here, its shown text in the box.
struct list_row {
    std::string whole;
    long data = 0;
};

bool list_keys_revealed() {
    HWND reveal = win32_control(ID_REVEAL_LIST_KEYS);
    return reveal != nullptr && SendMessageW(reveal, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// "name,key" shows as "name,abcd" and 8 dots until revealed (at most half of a short key).
std::wstring shown_row(const std::string& whole) {
    const std::wstring wide = wide_from_utf8(whole.c_str());
    const std::size_t comma = wide.find(L',');
    if (comma == std::wstring::npos || list_keys_revealed()) return wide;
    const std::wstring key = wide.substr(comma + 1);
    const std::size_t kept = key.size() < 8 ? key.size() / 2 : 4;
    return wide.substr(0, comma + 1) + key.substr(0, kept) + std::wstring(8, MASK_CHARACTER);
}

list_row* row_record(HWND list, int row) {
    const LRESULT data = SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0);
    return data == LB_ERR ? nullptr : reinterpret_cast<list_row*>(data);
}

void list_clear(HWND list) {
    const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) delete row_record(list, row);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
}

int list_insert(HWND list, std::unique_ptr<list_row> record) {
    const std::wstring shown = shown_row(record->whole);
    const LRESULT row = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
    if (row < 0) return -1;
    SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(record.release()));
    return static_cast<int>(row);
}

// The list again with the rows shown as the "Show keys" box now says; the selection stays.
void list_reshow(HWND list) {
    const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    const int selected = static_cast<int>(SendMessageW(list, LB_GETCURSEL, 0, 0));
    std::vector<std::unique_ptr<list_row>> rows;
    list_row* chosen = selected >= 0 ? row_record(list, selected) : nullptr;
    for (int row = 0; row < count; ++row) rows.emplace_back(row_record(list, row));
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (std::unique_ptr<list_row>& record : rows) {
        list_row* raw = record.get();
        const int at = list_insert(list, std::move(record));
        if (raw == chosen && at >= 0) SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    }
}

void put_on_clipboard(HWND owner, const std::string& text) {
    const std::wstring wide = wide_from_utf8(text.c_str());
    if (!OpenClipboard(owner)) return;
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (memory != nullptr) {
        std::memcpy(GlobalLock(memory), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(memory);
        if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
    }
    CloseClipboard();
}

void set_control_text(HWND control, const char* text) {
    SetWindowTextW(control, wide_from_utf8(text).c_str());
}

void w_show(int id, int visible) {
    win32_relay_run([&] {
        HWND control = win32_control(id);
        if (control == nullptr) return;
        const control_template* entry = find_control_template(id);
        // A "Show" box that is hidden with its page is unticked: keys are masked again.
        if (visible == 0 && entry != nullptr && (entry->flags & REVEALS) != 0 &&
            SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED) {
            SendMessageW(control, BM_SETCHECK, BST_UNCHECKED, 0);
            win32_key_aid_command(id);
        }
        ShowWindow(control, visible != 0 ? SW_SHOW : SW_HIDE);
    });
}

void w_set_text(int id, const char* text) {
    win32_relay_run([&] {
        if (HWND control = win32_control(id)) set_control_text(control, text);
    });
}

void w_set_text_locked(int id, const char* text, std::mutex& guard) {
    win32_relay_run([&] {
        HWND control = win32_control(id);
        if (control == nullptr) return;
        std::wstring wide;
        {
            std::lock_guard lock(guard);
            wide = wide_from_utf8(text);
        }
        SetWindowTextW(control, wide.c_str());
    });
}

int w_get_text(int id, char* buffer, int capacity) {
    terminate_empty(buffer, capacity);
    int length = 0;
    win32_relay_run([&] {
        if (HWND control = win32_control(id)) length = copy_out(window_text(control), buffer, capacity);
    });
    return length;
}

int w_get_check(int id) {
    int checked = 0;
    win32_relay_run([&] {
        if (HWND control = win32_control(id)) checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
    });
    return checked;
}

void w_set_check(int id, int checked) {
    win32_relay_run([&] {
        if (HWND control = win32_control(id)) SendMessageW(control, BM_SETCHECK, checked != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
    });
}

void w_click(int id) {
    win32_relay_run([&] {
        // The command arrives as from a click, also for a hidden button (BM_CLICK needs a shown one).
        HWND control = win32_control(id);
        if (control != nullptr) SendMessageW(win32_dialog(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    });
}

void w_scroll_to_end(int id) {
    win32_relay_run([&] {
        HWND control = win32_control(id);
        if (control == nullptr) return;
        SendMessageW(control, EM_SETSEL, 0, -1);
        SendMessageW(control, EM_SETSEL, static_cast<WPARAM>(-1), -1);
        SendMessageW(control, EM_SCROLLCARET, 0, 0);
    });
}

void w_list_reset() {
    win32_relay_run([&] {
        if (HWND list = win32_control(ID_ADDR_LIST)) list_clear(list);
    });
}

int w_list_add(const char* text) {
    int index = -1;
    win32_relay_run([&] {
        HWND list = win32_control(ID_ADDR_LIST);
        if (list == nullptr) return;
        auto record = std::make_unique<list_row>();
        record->whole = text;
        index = list_insert(list, std::move(record));
    });
    return index;
}

void w_list_set_data(int row, long data) {
    win32_relay_run([&] {
        HWND list = win32_control(ID_ADDR_LIST);
        if (list_row* record = list != nullptr ? row_record(list, row) : nullptr) record->data = data;
    });
}

int w_list_selection() {
    int row = LIST_NO_SELECTION;
    win32_relay_run([&] {
        if (HWND list = win32_control(ID_ADDR_LIST)) {
            const LRESULT selected = SendMessageW(list, LB_GETCURSEL, 0, 0);
            row = selected == LB_ERR ? LIST_NO_SELECTION : static_cast<int>(selected);
        }
    });
    return row;
}

int w_list_row_text(int row, char* buffer, int capacity) {
    terminate_empty(buffer, capacity);
    int length = -1;
    win32_relay_run([&] {
        HWND list = win32_control(ID_ADDR_LIST);
        if (const list_row* record = list != nullptr ? row_record(list, row) : nullptr) {
            length = copy_out(record->whole, buffer, capacity);
        }
    });
    return length;
}

void w_focus(int id) {
    win32_relay_run([&] {
        HWND control = win32_control(id);
        if (control != nullptr) SendMessageW(win32_dialog(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    });
}

int w_message(const char* text, const char* caption, message_kind kind) {
    const bool question = kind == message_kind::question;
    HWND owner = win32_dialog();
    if (owner == nullptr) return question ? MESSAGE_ANSWER_NO : MESSAGE_ANSWER_OK;
    // Shown by the calling thread and owned by the dialog, which takes no input meanwhile; the
    // question's default is No, the answer that changes nothing.
    const UINT style = question ? (MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) : (MB_OK | MB_ICONINFORMATION);
    const int answer = MessageBoxW(owner, wide_from_utf8(text).c_str(), wide_from_utf8(caption).c_str(), style);
    if (!question) return MESSAGE_ANSWER_OK;
    return answer == IDYES ? MESSAGE_ANSWER_YES : MESSAGE_ANSWER_NO;
}

void w_play_sound(const char* file_name) {
    // On the dialog thread, which is busy meanwhile, as the dialog's contract says.
    win32_relay_run([&] { play_sound_file(file_name); });
}

void w_end(int result) {
    win32_relay_run([&] { win32_end_dialog(result); });
}

void w_set_title(const char* text) {
    win32_relay_run([&] { win32_set_title(text); });
}

void w_message_arrived(const char* sender, const char* text) { win32_message_arrived(sender, text); }

}  // namespace

// A click on a REVEALS box or a COPIES_KEY button of the template; other ids do nothing here.
// Dialog thread.
void win32_key_aid_command(int id) {
    const control_template* aid = find_control_template(id);
    if (aid == nullptr || (aid->flags & (REVEALS | COPIES_KEY)) == 0) return;
    HWND target = win32_control(aid->target);
    if (target == nullptr) return;
    const bool is_list = aid->target == ID_ADDR_LIST;
    if ((aid->flags & COPIES_KEY) != 0) {
        std::string text;
        if (is_list) {
            const LRESULT selected = SendMessageW(target, LB_GETCURSEL, 0, 0);
            if (const list_row* record = selected != LB_ERR ? row_record(target, static_cast<int>(selected)) : nullptr) {
                text = record->whole.substr(record->whole.find(',') == std::string::npos ? 0 : record->whole.find(',') + 1);
            }
        } else {
            text = window_text(target);
        }
        if (!text.empty()) put_on_clipboard(win32_dialog(), text);
        return;
    }
    if (is_list) {
        list_reshow(target);
        return;
    }
    const bool revealed = SendMessageW(win32_control(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
    SendMessageW(target, EM_SETPASSWORDCHAR, revealed ? 0 : MASK_CHARACTER, 0);
    InvalidateRect(target, nullptr, TRUE);
}

extern const dialog_backend WIN32_DIALOG_BACKEND = {
    w_show,           w_set_text,      w_get_text,       w_get_check,  w_set_check,
    w_click,          w_scroll_to_end, w_list_reset,     w_list_add,   w_list_set_data,
    w_list_selection, w_list_row_text, w_focus,          w_message,    w_play_sound,
    w_end,            w_set_text_locked, w_set_title,    w_message_arrived,
};
