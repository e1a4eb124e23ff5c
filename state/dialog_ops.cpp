// Forwarding of the dialog operations to the backend that ui/ installed.
#include "state/dialog_ops.h"

#include <atomic>

namespace {

std::atomic<const dialog_backend*> g_backend{nullptr};

void terminate_empty(char* buffer, int capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
}

}  // namespace

void install_dialog_backend(const dialog_backend* backend) { g_backend.store(backend); }

void dlg_show(int id, int visible) {
    if (auto* b = g_backend.load()) b->show(id, visible);
}
void dlg_set_text(int id, const char* text) {
    if (auto* b = g_backend.load()) b->set_text(id, text);
}
void dlg_set_text_locked(int id, const char* text, std::mutex& guard) {
    if (auto* b = g_backend.load()) b->set_text_locked(id, text, guard);
}
int dlg_get_text(int id, char* buffer, int capacity) {
    if (auto* b = g_backend.load()) return b->get_text(id, buffer, capacity);
    terminate_empty(buffer, capacity);
    return 0;
}
int dlg_get_check(int id) {
    if (auto* b = g_backend.load()) return b->get_check(id);
    return 0;
}
void dlg_set_check(int id, int checked) {
    if (auto* b = g_backend.load()) b->set_check(id, checked);
}
void dlg_click(int id) {
    if (auto* b = g_backend.load()) b->click(id);
}
void dlg_scroll_to_end(int id) {
    if (auto* b = g_backend.load()) b->scroll_to_end(id);
}
void dlg_list_reset() {
    if (auto* b = g_backend.load()) b->list_reset();
}
int dlg_list_add(const char* text) {
    if (auto* b = g_backend.load()) return b->list_add(text);
    return -1;
}
void dlg_list_set_data(int row, long data) {
    if (auto* b = g_backend.load()) b->list_set_data(row, data);
}
int dlg_list_selection() {
    if (auto* b = g_backend.load()) return b->list_selection();
    return LIST_NO_SELECTION;
}
int dlg_list_row_text(int row, char* buffer, int capacity) {
    if (auto* b = g_backend.load()) return b->list_row_text(row, buffer, capacity);
    terminate_empty(buffer, capacity);
    return -1;
}
void dlg_focus(int id) {
    if (auto* b = g_backend.load()) b->focus(id);
}
int dlg_message(const char* text, const char* caption, message_kind kind) {
    if (auto* b = g_backend.load()) return b->message(text, caption, kind);
    return kind == message_kind::question ? MESSAGE_ANSWER_NO : MESSAGE_ANSWER_OK;
}
void dlg_play_sound(const char* file_name) {
    if (auto* b = g_backend.load()) b->play_sound(file_name);
}
void dlg_end(int result) {
    if (auto* b = g_backend.load()) b->end(result);
}
void dlg_set_title(const char* text) {
    if (auto* b = g_backend.load()) b->set_title(text);
}
void dlg_message_arrived(const char* sender, const char* text) {
    if (auto* b = g_backend.load()) b->message_arrived(sender, text);
}
