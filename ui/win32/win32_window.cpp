// The Win32 main dialog (see win32_window.h): the window class with icon group 8001, the modal
// dialog box from the in-memory template, the dialog procedure, the relay, the caption, the
// tray icon and the taskbar flash.
#include "ui/win32/win32_window.h"

#include <shellapi.h>

#include <atomic>
#include <memory>

#include "platform/win32/wide_text.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/dialog_template.h"
#include "store/notification_text.h"
#include "ui/win32/dialog_resource.h"
#include "ui/win32/win32_program.h"
#include "ui/window_title.h"

extern const dialog_backend WIN32_DIALOG_BACKEND;
void win32_key_aid_command(int id);  // the REVEALS and COPIES_KEY controls (win32_dialog_backend.cpp)

namespace {

constexpr UINT RELAY_MESSAGE = WM_APP + 1;    // lParam: the std::function to run
constexpr UINT ARRIVAL_MESSAGE = WM_APP + 2;  // lParam: an arrival record to take over
constexpr UINT TRAY_MESSAGE = WM_APP + 3;     // the tray icon's mouse messages
constexpr UINT TRAY_ICON_ID = 1;

struct arrival {
    std::string sender;
    std::string text;
};

struct dialog_state {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> ended{true};
    std::atomic<int> result{-1};
    DWORD thread = 0;
    const dialog_workers* workers = nullptr;
    std::string title = PROGRAM_TITLE;
    int unread = 0;
    HICON icon = nullptr;
    bool tray = false;
};

dialog_state g_dialog;

void show_title() {
    HWND window = g_dialog.window.load();
    if (window == nullptr) return;
    SetWindowTextW(window, wide_from_utf8(title_with_unread(g_dialog.title, g_dialog.unread).c_str()).c_str());
}

void copy_wide(wchar_t* to, std::size_t capacity, const std::string& utf8) {
    const std::wstring wide = wide_from_utf8(utf8.c_str());
    const std::size_t n = wide.size() < capacity - 1 ? wide.size() : capacity - 1;
    wide.copy(to, n);
    to[n] = L'\0';
}

NOTIFYICONDATAW tray_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    return data;
}

void tray_add(HWND window) {
    NOTIFYICONDATAW data = tray_data(window);
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = TRAY_MESSAGE;
    data.hIcon = g_dialog.icon;
    copy_wide(data.szTip, sizeof data.szTip / sizeof data.szTip[0], PROGRAM_TITLE);
    g_dialog.tray = Shell_NotifyIconW(NIM_ADD, &data) != 0;
}

void tray_remove(HWND window) {
    if (!g_dialog.tray) return;
    NOTIFYICONDATAW data = tray_data(window);
    Shell_NotifyIconW(NIM_DELETE, &data);
    g_dialog.tray = false;
}

// The window is in the background: count the message, say so in the caption, on the taskbar
// and in a notice from the tray icon (the text only where the user allows it).
void take_arrival(HWND window, const arrival& message) {
    if (GetForegroundWindow() == window) return;
    ++g_dialog.unread;
    show_title();
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = window;
    flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
    if (!g_dialog.tray) return;
    const notice_text notice = notice_for(message.sender.c_str(), message.text.c_str(), g_dialog.unread, notices_show_text());
    NOTIFYICONDATAW data = tray_data(window);
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copy_wide(data.szInfoTitle, sizeof data.szInfoTitle / sizeof data.szInfoTitle[0], notice.summary);
    copy_wide(data.szInfo, sizeof data.szInfo / sizeof data.szInfo[0], notice.body);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The Tab key follows TAB_ORDER (the eye's order, as on Linux) rather than the template's
// order: the dialog manager walks the controls in their z-order, so they are put in that order.
void follow_tab_order(HWND window) {
    HWND previous = HWND_TOP;
    for (int id : TAB_ORDER) {
        HWND control = GetDlgItem(window, id);
        if (control == nullptr) continue;
        SetWindowPos(control, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        previous = control;
    }
}

INT_PTR CALLBACK dialog_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            g_dialog.window = window;
            g_dialog.ended = false;
            install_dialog_backend(&WIN32_DIALOG_BACKEND);
            follow_tab_order(window);
            tray_add(window);
            show_title();
            main_dialog_open(*g_dialog.workers);
            return TRUE;
        case RELAY_MESSAGE:
            if (!g_dialog.ended.load()) (*reinterpret_cast<const std::function<void()>*>(lparam))();
            return TRUE;
        case ARRIVAL_MESSAGE: {
            std::unique_ptr<arrival> message_record(reinterpret_cast<arrival*>(lparam));
            if (!g_dialog.ended.load()) take_arrival(window, *message_record);
            return TRUE;
        }
        case TRAY_MESSAGE:
            if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == NIN_BALLOONUSERCLICK) {
                ShowWindow(window, SW_RESTORE);
                SetForegroundWindow(window);
            }
            return TRUE;
        case WM_ACTIVATE:
            if (LOWORD(wparam) != WA_INACTIVE && g_dialog.unread > 0) {
                g_dialog.unread = 0;
                show_title();
            }
            return FALSE;
        case WM_COMMAND: {
            const int id = LOWORD(wparam);
            const int code = HIWORD(wparam);
            if (g_dialog.ended.load()) return TRUE;
            if (id == IDCANCEL) return TRUE;  // Escape does nothing
            if (id == ID_ADDR_LIST) {
                if (code == LBN_DBLCLK) main_dialog_command(id);
                return TRUE;
            }
            if (lparam != 0 && code != BN_CLICKED) return TRUE;  // edits' notifications
            win32_key_aid_command(id);
            main_dialog_command(id);
            return TRUE;
        }
        case WM_CLOSE:
            if (!g_dialog.ended.load()) main_dialog_close();
            return TRUE;
        case WM_DESTROY:
            tray_remove(window);
            return FALSE;
        default:
            return FALSE;
    }
}

// "ZuviChatClass": the system's dialog window with the program's icon.
bool register_class(HINSTANCE instance) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefDlgProcW;
    window_class.cbWndExtra = DLGWINDOWEXTRA;
    window_class.hInstance = instance;
    window_class.hIcon = g_dialog.icon;
    window_class.hIconSm = g_dialog.icon;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = DIALOG_CLASS_NAME;
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

void win32_relay_run(const std::function<void()>& work) {
    if (g_dialog.ended.load()) return;
    if (GetCurrentThreadId() == g_dialog.thread) {
        work();
        return;
    }
    HWND window = g_dialog.window.load();
    if (window != nullptr) SendMessageW(window, RELAY_MESSAGE, 0, reinterpret_cast<LPARAM>(&work));
}

bool win32_relay_ended() { return g_dialog.ended.load(); }

HWND win32_dialog() { return g_dialog.ended.load() ? nullptr : g_dialog.window.load(); }

HWND win32_control(int id) {
    HWND window = win32_dialog();
    return window != nullptr ? GetDlgItem(window, id) : nullptr;
}

void win32_set_title(const std::string& title) {
    g_dialog.title = title;
    show_title();
}

void win32_message_arrived(const char* sender, const char* text) {
    HWND window = win32_dialog();
    if (window == nullptr) return;
    auto* message = new arrival{sender != nullptr ? sender : "", text != nullptr ? text : ""};
    if (!PostMessageW(window, ARRIVAL_MESSAGE, 0, reinterpret_cast<LPARAM>(message))) delete message;
}

void win32_end_dialog(int result) {
    HWND window = g_dialog.window.load();
    if (g_dialog.ended.exchange(true) || window == nullptr) return;
    g_dialog.result = result;
    EndDialog(window, result);
}

int win32_run_dialog(const dialog_workers& workers) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    g_dialog.icon = LoadIconW(instance, MAKEINTRESOURCEW(ICON_GROUP_ID));
    g_dialog.workers = &workers;
    g_dialog.thread = GetCurrentThreadId();
    g_dialog.result = -1;
    g_dialog.unread = 0;
    const bool own_class = register_class(instance);
    const std::vector<std::uint32_t> resource = dialog_template_bytes(own_class ? DIALOG_CLASS_NAME : nullptr);
    const INT_PTR result = DialogBoxIndirectParamW(instance, reinterpret_cast<LPCDLGTEMPLATEW>(resource.data()), nullptr,
                                                   dialog_procedure, 0);
    g_dialog.ended = true;
    install_dialog_backend(nullptr);
    g_dialog.window = nullptr;
    return result < 0 ? 0 : static_cast<int>(result);
}

int run_main_dialog() { return win32_run_dialog(PROGRAM_WORKERS); }

int win32_dialog_result() { return g_dialog.result.load(); }
