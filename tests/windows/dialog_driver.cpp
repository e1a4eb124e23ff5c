// Test program: drives the running zuvichat.exe (another process, under wine) through its window
// the way UI automation does on Windows: it finds dialog 1001 by its window class, clicks the
// real buttons and check boxes (BM_CLICK), types into the real edit boxes (WM_SETTEXT) and reads
// what the controls show (WM_GETTEXT). A message box that opens where none is expected fails the
// step with its text. Every wait is bounded.
//
//   dialog_driver chat-bob SYNC_FOLDER ROUNDS
//
// chat-bob is bob's side of the chat with the Linux client's chat-alice role (tests/e2e): his
// settings typed and saved, alice and the key she handed over (SYNC_FOLDER/shared.key) saved and
// chosen, online, then each round alice's line awaited in the conversation and bob's answer
// sent. It writes SYNC_FOLDER/windows-shot.ready after the second round and waits (bounded) for
// windows-shot.taken; after the last round it waits for bob.quit, clicks "Quit ZuviChat" and
// awaits the window's end. Exit status 0 when every step held, 1 with the failed step on stderr.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/wide_text.h"
#include "state/control_ids.h"

namespace {

constexpr int STEP_LIMIT_MS = 60'000;
const char* const ALICE_LINES[] = {"Hi Bob, the new key works. Lunch at noon?", "Fish & chips at the harbour, 12:30?",
                                   "Perfect, see you there."};
const char* const BOB_LINES[] = {"Hi Alice! Noon suits me.", "Yes, 100% - I'll book a table.", "Bye for now!"};
constexpr const char* BOB_PASSWORD = "b0b-Pa55";

std::string line_of(const char* const (&lines)[3], const char* who, int round) {
    return round < 3 ? lines[round] : std::string(who) + " says hello, round " + std::to_string(round + 1);
}

HWND g_dialog = nullptr;
std::string g_sync;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dialog_driver: FAILED: %s\n", what.c_str());
    std::exit(1);
}

bool within(const std::function<bool()>& done, int limit_ms = STEP_LIMIT_MS) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

HWND control(int id) {
    HWND found = GetDlgItem(g_dialog, id);
    if (found == nullptr) fail("no control " + std::to_string(id));
    return found;
}

std::string text_of(HWND window) {
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(length + 1), reinterpret_cast<LPARAM>(wide.data()));
    return utf8_from_wide(wide.c_str());
}

std::string shown(int id) { return text_of(control(id)); }

// A message box of the dialog is open: its text, or "".
std::string open_box_text() {
    HWND popup = GetWindow(g_dialog, GW_ENABLEDPOPUP);
    if (popup == nullptr || popup == g_dialog) return "";
    HWND text = GetDlgItem(popup, 0xFFFF);
    return "\"" + text_of(popup) + "\": " + (text != nullptr ? text_of(text) : std::string("(no text)"));
}

void expect_no_box(const std::string& after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (const std::string box = open_box_text(); !box.empty()) fail("a message box after " + after + ": " + box);
}

void click(int id) { SendMessageW(control(id), BM_CLICK, 0, 0); }

void type_into(int id, const std::string& text) {
    const std::wstring wide = wide_from_utf8(text.c_str());
    SendMessageW(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

void expect_shown(int id, const std::function<bool(const std::string&)>& holds, const std::string& what) {
    if (!within([&] { return holds(shown(id)); })) fail(what + " (control " + std::to_string(id) + " shows \"" + shown(id) + "\")");
}

std::string sync_path(const std::string& name) { return g_sync + "/" + name; }

std::string wait_for_sync(const std::string& name) {
    std::string content;
    if (!within([&] {
            std::ifstream in(sync_path(name), std::ios::binary);
            if (!in) return false;
            std::ostringstream all;
            all << in.rdbuf();
            content = all.str();
            return true;
        })) {
        fail("no " + name + " in the sync folder");
    }
    return content;
}

void write_sync(const std::string& name, const std::string& content) {
    const std::string part = sync_path(name + ".part");
    std::ofstream(part, std::ios::binary) << content;
    MoveFileExW(wide_from_utf8(part.c_str()).c_str(), wide_from_utf8(sync_path(name).c_str()).c_str(), MOVEFILE_REPLACE_EXISTING);
}

void role_chat_bob(int rounds) {
    // The dialog once it has its controls (they are made before it is shown).
    if (!within([] {
            g_dialog = FindWindowW(L"ZuviChatClass", nullptr);
            return g_dialog != nullptr && IsWindowVisible(g_dialog) && GetDlgItem(g_dialog, ID_USE_SERVER_1) != nullptr;
        })) {
        fail("no ZuviChat window");
    }
    expect_shown(ID_USE_SERVER_1, [](const std::string& t) { return t.rfind("Use Server 1: 127.0.0.1:", 0) == 0; },
                 "the server list");
    click(ID_PAGE_SETTINGS);
    type_into(ID_MY_USER_NAME, "bob");
    type_into(ID_MY_PW, BOB_PASSWORD);
    type_into(ID_MY_ACCT_NUM, "1002");
    click(ID_SAVE_SETTINGS);
    expect_no_box("saving the settings");

    const std::string key = wait_for_sync("shared.key");
    click(ID_PAGE_ADDRESS_BOOK);
    type_into(ID_ADDR_NAME, "alice");
    type_into(ID_ADDR_KEY, key);
    click(ID_SAVE_ADDR_ENTRY);
    expect_no_box("saving alice");
    click(ID_CHAT_WITH_USER);
    if (!within([] { return text_of(g_dialog).find("bob, chatting with alice") != std::string::npos; })) {
        fail("the caption names neither bob nor alice: " + text_of(g_dialog));
    }
    click(ID_PAGE_CHAT);
    click(ID_I_AM_ONLINE);
    expect_shown(ID_BALANCE, [](const std::string& t) { return t == "Bal: 50"; }, "bob's balance of 50");
    write_sync("bob-away", "1");  // the Linux alice sends her first line once bob is ready for it

    for (int round = 0; round < rounds; ++round) {
        const std::string hers = line_of(ALICE_LINES, "alice", round);
        expect_shown(ID_CONVERSATION, [&](const std::string& t) { return t.find("=== ALICE ===\r\n" + hers) != std::string::npos; },
                     "alice's line \"" + hers + "\"");
        if (round == 1) {
            write_sync("windows-shot.ready", "1");
            within([] { return GetFileAttributesW(wide_from_utf8(sync_path("windows-shot.taken").c_str()).c_str()) !=
                               INVALID_FILE_ATTRIBUTES; },
                   20'000);
        }
        const std::string his = line_of(BOB_LINES, "bob", round);
        type_into(ID_TYPING, his);
        click(ID_SEND);
        expect_no_box("sending \"" + his + "\"");
        expect_shown(ID_CONVERSATION, [&](const std::string& t) { return t.find("\r\n" + his) != std::string::npos; },
                     "bob's own line \"" + his + "\"");
        expect_shown(ID_BALANCE, [&](const std::string& t) { return t == "Bal: " + std::to_string(49 - round); },
                     "bob's balance after round " + std::to_string(round + 1));
    }
    wait_for_sync("bob.quit");
    click(ID_QUIT);
    if (!within([] { return !IsWindow(g_dialog); })) fail("\"Quit ZuviChat\" did not close the window");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "chat-bob") {
        std::fputs("usage: dialog_driver chat-bob SYNC_FOLDER ROUNDS\n", stderr);
        return 2;
    }
    g_sync = argv[2];
    role_chat_bob(std::atoi(argv[3]));
    std::puts("dialog_driver: chat-bob done");
    return 0;
}
