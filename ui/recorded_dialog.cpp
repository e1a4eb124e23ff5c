// The window-less dialog backend: controls as in-memory records, calls as a log.
#include "ui/recorded_dialog.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "state/dialog_ops.h"

namespace {

struct control_record {
    std::string text;
    int checked = 0;
    bool visible = false;
};

struct list_row {
    std::string text;
    long data = 0;
};

struct recorder {
    std::mutex mutex;
    std::map<int, control_record> controls;
    std::vector<list_row> rows;
    int selection = LIST_NO_SELECTION;
    std::vector<recorded_call> calls;
    std::deque<int> answers;
    int end_result = -1;
    std::string title;
    void (*command_handler)(int) = nullptr;
};

recorder g_rec;

void record(recorded_call call) { g_rec.calls.push_back(std::move(call)); }

int copy_out(const std::string& text, char* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    const int length = std::min<int>(static_cast<int>(text.size()), capacity - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return length;
}

void rec_show(int id, int visible) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.controls[id].visible = visible != 0;
    record({"show", id, "", "", visible});
}

void rec_set_text(int id, const char* text) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.controls[id].text = text;
    record({"set_text", id, text, "", 0});
}

void rec_set_text_locked(int id, const char* text, std::mutex& guard) {
    std::string copy;
    {
        std::lock_guard lock(guard);
        copy = text;
    }
    rec_set_text(id, copy.c_str());
}

int rec_get_text(int id, char* buffer, int capacity) {
    std::lock_guard lock(g_rec.mutex);
    record({"get_text", id, "", "", capacity});
    return copy_out(g_rec.controls[id].text, buffer, capacity);
}

int rec_get_check(int id) {
    std::lock_guard lock(g_rec.mutex);
    record({"get_check", id, "", "", 0});
    return g_rec.controls[id].checked;
}

void rec_set_check(int id, int checked) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.controls[id].checked = checked != 0 ? 1 : 0;
    record({"set_check", id, "", "", checked});
}

void rec_click(int id) {
    void (*handler)(int) = nullptr;
    {
        std::lock_guard lock(g_rec.mutex);
        record({"click", id, "", "", 0});
        handler = g_rec.command_handler;
    }
    // The command runs without the lock: it calls operations of its own.
    if (handler != nullptr) handler(id);
}

void rec_scroll_to_end(int id) {
    std::lock_guard lock(g_rec.mutex);
    record({"scroll_to_end", id, "", "", 0});
}

void rec_list_reset() {
    std::lock_guard lock(g_rec.mutex);
    g_rec.rows.clear();
    g_rec.selection = LIST_NO_SELECTION;
    record({"list_reset", 0, "", "", 0});
}

int rec_list_add(const char* text) {
    std::lock_guard lock(g_rec.mutex);
    // Sorted like a list box: case-insensitive, a new row after its equals.
    auto less = [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    };
    const std::string row_text = text;
    auto at = std::upper_bound(g_rec.rows.begin(), g_rec.rows.end(), row_text,
                               [&](const std::string& t, const list_row& r) { return less(t, r.text); });
    const int index = static_cast<int>(at - g_rec.rows.begin());
    g_rec.rows.insert(at, list_row{row_text, 0});
    record({"list_add", 0, row_text, "", index});
    return index;
}

void rec_list_set_data(int row, long data) {
    std::lock_guard lock(g_rec.mutex);
    if (row >= 0 && row < static_cast<int>(g_rec.rows.size())) g_rec.rows[static_cast<std::size_t>(row)].data = data;
    record({"list_set_data", row, "", "", data});
}

int rec_list_selection() {
    std::lock_guard lock(g_rec.mutex);
    record({"list_selection", 0, "", "", g_rec.selection});
    return g_rec.selection;
}

int rec_list_row_text(int row, char* buffer, int capacity) {
    std::lock_guard lock(g_rec.mutex);
    record({"list_row_text", row, "", "", 0});
    if (row < 0 || row >= static_cast<int>(g_rec.rows.size())) {
        copy_out("", buffer, capacity);
        return -1;
    }
    return copy_out(g_rec.rows[static_cast<std::size_t>(row)].text, buffer, capacity);
}

void rec_focus(int id) {
    std::lock_guard lock(g_rec.mutex);
    record({"focus", id, "", "", 0});
}

int rec_message(const char* text, const char* caption, message_kind kind) {
    std::lock_guard lock(g_rec.mutex);
    record({"message", 0, text, caption, kind == message_kind::question ? 1 : 0});
    if (!g_rec.answers.empty()) {
        const int answer = g_rec.answers.front();
        g_rec.answers.pop_front();
        return answer;
    }
    return kind == message_kind::question ? MESSAGE_ANSWER_NO : MESSAGE_ANSWER_OK;
}

void rec_play_sound(const char* file_name) {
    std::lock_guard lock(g_rec.mutex);
    record({"play_sound", 0, file_name, "", 0});
}

void rec_end(int result) {
    std::lock_guard lock(g_rec.mutex);
    if (g_rec.end_result < 0) g_rec.end_result = result;
    record({"end", 0, "", "", result});
}

void rec_set_title(const char* text) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.title = text;
    record({"set_title", 0, text, "", 0});
}

void rec_message_arrived(const char* sender, const char* text) {
    std::lock_guard lock(g_rec.mutex);
    record({"message_arrived", 0, sender, text, 0});
}

const dialog_backend RECORDED_BACKEND = {
    rec_show,   rec_set_text,       rec_get_text,   rec_get_check,      rec_set_check,     rec_click,
    rec_scroll_to_end, rec_list_reset, rec_list_add, rec_list_set_data, rec_list_selection,
    rec_list_row_text, rec_focus,   rec_message,    rec_play_sound,     rec_end,
    rec_set_text_locked, rec_set_title, rec_message_arrived,
};

}  // namespace

void recorded_dialog_install(void (*command_handler)(int id)) {
    {
        std::lock_guard lock(g_rec.mutex);
        g_rec.controls.clear();
        g_rec.rows.clear();
        g_rec.selection = LIST_NO_SELECTION;
        g_rec.calls.clear();
        g_rec.answers.clear();
        g_rec.end_result = -1;
        g_rec.title.clear();
        g_rec.command_handler = command_handler;
    }
    install_dialog_backend(&RECORDED_BACKEND);
}

void recorded_dialog_uninstall() { install_dialog_backend(nullptr); }

std::vector<recorded_call> recorded_calls() {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.calls;
}

std::vector<recorded_call> recorded_calls_of(const std::string& op) {
    std::lock_guard lock(g_rec.mutex);
    std::vector<recorded_call> found;
    std::copy_if(g_rec.calls.begin(), g_rec.calls.end(), std::back_inserter(found),
                 [&](const recorded_call& c) { return c.op == op; });
    return found;
}

void recorded_clear_calls() {
    std::lock_guard lock(g_rec.mutex);
    g_rec.calls.clear();
}

std::string recorded_text(int id) {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.controls[id].text;
}

int recorded_check(int id) {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.controls[id].checked;
}

bool recorded_visible(int id) {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.controls[id].visible;
}

std::vector<std::string> recorded_list_rows() {
    std::lock_guard lock(g_rec.mutex);
    std::vector<std::string> texts;
    for (const list_row& r : g_rec.rows) texts.push_back(r.text);
    return texts;
}

long recorded_list_data(int row) {
    std::lock_guard lock(g_rec.mutex);
    if (row < 0 || row >= static_cast<int>(g_rec.rows.size())) return 0;
    return g_rec.rows[static_cast<std::size_t>(row)].data;
}

std::string recorded_title() {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.title;
}

int recorded_end_result() {
    std::lock_guard lock(g_rec.mutex);
    return g_rec.end_result;
}

void recorded_user_types(int id, const std::string& text) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.controls[id].text = text;
}

void recorded_user_checks(int id, int checked) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.controls[id].checked = checked;
}

void recorded_user_selects(int row) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.selection = row;
}

void recorded_answer_messages(const std::vector<int>& answers) {
    std::lock_guard lock(g_rec.mutex);
    g_rec.answers.assign(answers.begin(), answers.end());
}
