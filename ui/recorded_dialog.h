// The window-less dialog: a backend for the dialog operations that keeps each control's text,
// check state and visibility in memory, records every call, and answers message boxes from a
// script. Tests of everything but the window itself run against it.
#pragma once

#include <string>
#include <vector>

struct recorded_call {
    std::string op;    // "show", "set_text", "message", ... (the operation without "dlg_")
    int id = 0;        // the control id, or 0
    std::string text;  // text argument (message: the text, caption in extra; message_arrived:
                       // the sender, the text in extra)
    std::string extra;
    long value = 0;    // visible, checked, row, data, result or message kind
};

// Installs the recorder as the dialog backend, with every control empty, hidden and unchecked,
// no calls recorded and no scripted answers. Commands from dlg_click go to the handler.
void recorded_dialog_install(void (*command_handler)(int id) = nullptr);
void recorded_dialog_uninstall();

std::vector<recorded_call> recorded_calls();
std::vector<recorded_call> recorded_calls_of(const std::string& op);
void recorded_clear_calls();

// The state of one control as the operations left it.
std::string recorded_text(int id);
int recorded_check(int id);
bool recorded_visible(int id);
std::vector<std::string> recorded_list_rows();
long recorded_list_data(int row);
int recorded_end_result();  // -1 while the dialog has not ended
std::string recorded_title();  // the last caption set, "" before any

// What a user does: type into a control, tick a box, select a row (not recorded as calls).
void recorded_user_types(int id, const std::string& text);
void recorded_user_checks(int id, int checked);
void recorded_user_selects(int row);

// Scripted answers for the next message boxes, in order. When none is left an information box
// answers MESSAGE_ANSWER_OK and a question MESSAGE_ANSWER_NO.
void recorded_answer_messages(const std::vector<int>& answers);
