// The Win32 backend of the dialog operations, in the real dialog under wine on a display: a
// worker thread's operations run on the dialog thread and have their effect when they return
// (texts in every script both ways, cut only at a character's edge; check boxes; the sorted
// address list with its numbers and masked keys; the caption, counting the messages that arrive
// while another window is in front), dlg_end from the worker ends the
// dialog with its result, and every operation returns at once afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "platform/win32/wide_text.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "tests/store/temp_work_folder.h"
#include "ui/win32/win32_window.h"

namespace {

void no_worker() {}
void worker_steps();
std::atomic<bool> g_steps_done{false};

// The test's steps run as one of the workers the dialog starts once its opening steps are done,
// as the program's own workers do.
void steps_then_done() {
    worker_steps();
    g_steps_done = true;
}

const dialog_workers TEST_WORKERS{no_worker, no_worker, steps_then_done, 0};

std::vector<std::string> g_failures;  // written by the worker, read once it has said it is done

void expect(bool holds, const std::string& what) {
    if (!holds) g_failures.push_back(what);
}

std::string text_of(int id) {
    char buffer[4096];
    dlg_get_text(id, buffer, sizeof buffer);
    return buffer;
}

// What the list box itself shows for a row (the screen, not the whole text).
std::string shown_row(int row) {
    HWND list = win32_control(ID_ADDR_LIST);
    const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0);
    if (length < 0) return "<no row>";
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(wide.data()));
    return utf8_from_wide(wide.c_str());
}

void worker_steps() {
    // Texts both ways, as typed: scripts, symbols, emoji, and CR LF line ends.
    struct text_case {
        int id;
        const char* text;
    };
    const text_case texts[] = {
        {ID_STATUS_LINE, "Step 8 Complete Get-Server-Lists"},
        {ID_ADDR_NAME, "Z\xC3\xBCrich \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xF0\x9F\x94\x91"},
        {ID_CONVERSATION, "\r\n=== ALICE ===\r\nline one\r\nline two"},
        {ID_TYPING, ""},
    };
    for (const text_case& c : texts) {
        dlg_set_text(c.id, c.text);
        expect(text_of(c.id) == c.text, "text of " + std::to_string(c.id) + " reads back as \"" + text_of(c.id) + "\"");
    }
    // A buffer too small is filled up to the last whole character: "Z" and not half of "ü".
    char small[3];
    expect(dlg_get_text(ID_ADDR_NAME, small, sizeof small) == 1 && std::string(small) == "Z",
           "a short buffer holds \"" + std::string(small) + "\"");

    dlg_set_check(ID_I_AM_ONLINE, 1);
    expect(dlg_get_check(ID_I_AM_ONLINE) == 1, "the check box is checked");
    dlg_set_check(ID_I_AM_ONLINE, 0);
    expect(dlg_get_check(ID_I_AM_ONLINE) == 0, "the check box is unchecked");

    // The address list: sorted without regard to case, each row keeping its number, the whole
    // text read back while the screen shows the key cut short.
    dlg_list_reset();
    const char* const rows[] = {"bob,Kbbbbbbbbbb", "Ann,Kaaaaaaaaaa", "carl,Kcccccccccc"};
    for (int i = 0; i < 3; ++i) dlg_list_set_data(dlg_list_add(rows[i]), 100 + i);
    const char* const sorted[] = {"Ann,Kaaaaaaaaaa", "bob,Kbbbbbbbbbb", "carl,Kcccccccccc"};
    for (int row = 0; row < 3; ++row) {
        char buffer[64];
        dlg_list_row_text(row, buffer, sizeof buffer);
        expect(std::string(buffer) == sorted[row], "row " + std::to_string(row) + " is \"" + buffer + "\"");
        expect(shown_row(row).find(std::string(sorted[row]).substr(std::string(sorted[row]).find(',') + 5)) ==
                   std::string::npos,
               "row " + std::to_string(row) + " shows its whole key: " + shown_row(row));
    }
    char none[8];
    expect(dlg_list_row_text(3, none, sizeof none) == -1, "a row past the end does not exist");
    expect(dlg_list_selection() == LIST_NO_SELECTION, "nothing is selected");

    dlg_set_title("ZuviChat \xE2\x80\x93 bob");
    wchar_t caption[128];
    GetWindowTextW(win32_dialog(), caption, 128);
    expect(utf8_from_wide(caption) == "ZuviChat \xE2\x80\x93 bob", "the caption is \"" + utf8_from_wide(caption) + "\"");

    // A message while another window is in front: counted in the caption until the dialog is
    // active again.
    HWND other = nullptr;
    win32_relay_run([&] {
        other = CreateWindowExW(0, L"STATIC", L"another program", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
        SetForegroundWindow(other);
    });
    dlg_message_arrived("alice", "Lunch at noon?");
    dlg_message_arrived("alice", "Or one?");
    const auto caption_now = [] {
        wchar_t text[128] = L"";
        GetWindowTextW(win32_dialog(), text, 128);
        return utf8_from_wide(text);
    };
    bool counted = false;
    for (int i = 0; i < 400 && !counted; ++i) {
        counted = caption_now() == "(2) ZuviChat \xE2\x80\x93 bob";
        if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    expect(counted, "the caption counts two unread messages: \"" + caption_now() + "\"");
    win32_relay_run([&] {
        SetForegroundWindow(win32_dialog());
        DestroyWindow(other);
    });
    expect(caption_now() == "ZuviChat \xE2\x80\x93 bob", "back in front, the caption is \"" + caption_now() + "\"");

    dlg_end(5);
    // Ended: the operations return at once and give their empty answers.
    dlg_set_text(ID_STATUS_LINE, "too late");
    expect(text_of(ID_STATUS_LINE).empty(), "a text is read after the end");
    expect(dlg_message("too late", "ZuviChat", message_kind::question) == MESSAGE_ANSWER_NO, "a box after the end");
}

int open_with_worker() {
    const int result = win32_run_dialog(TEST_WORKERS);
    // The steps after the end return at once; the worker is detached, so its end is awaited.
    for (int i = 0; i < 2'000 && !g_steps_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return g_steps_done.load() ? result : -1;
}

}  // namespace

TEST(win32_window, a_workers_operations_take_effect_on_the_dialog_thread_and_stop_at_the_end) {
    temp_work_folder work;
    const int result = run_startup([] { return open_with_worker(); });
    EXPECT_EQ(result, 5);
    for (const std::string& failure : g_failures) ADD_FAILURE() << failure;
}
