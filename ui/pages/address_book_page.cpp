// The Address Book page's list and its save button: the list box filled from the book in
// memory, and "Save Above User To My Address Book" (a new file, an appended entry, or an
// existing entry overwritten on request), each outcome told in the status line or a box.
#include "ui/pages/address_book_page.h"

#include <cstdio>
#include <cstring>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/address_book.h"
#include "store/file_replace.h"
#include "store/file_utils.h"
#include "store/partner_record.h"

namespace {

// The boxes of an entry are read with a limit of 99 characters.
constexpr int ENTRY_BOX_CAPACITY = 100;
constexpr std::size_t BOOK_PATH_CAP = PATH_CAP + 16;
constexpr const char* INPUT_ERROR_CAPTION = "     Error In Your Input Fields";
constexpr const char* WRITE_ERROR_CAPTION = "Error Trying To Write To File.";
constexpr const char* READ_ERROR_CAPTION = "Error Trying To Read File.";

// One file of the book as read for a save, and its rewritten content: static, since they are
// large and only the dialog thread saves.
char g_addr_file[ADDR_FILE_READ_CAP + 1];
char g_addr_file_new[ADDR_FILE_READ_CAP + 2 * ENTRY_BOX_CAPACITY + 8];

void show_path_error(const char* format, const char* path, const char* caption) {
    char text[BOOK_PATH_CAP + 100];
    std::snprintf(text, sizeof text, format, path);
    dlg_message(text, caption, message_kind::information);
}

void show_write_error(int result, const char* path) {
    show_path_error(result == -1 ? "Cannot open file: %s File or Folder Does Not Exist" : "Problem Writing To file: %s",
                    path, WRITE_ERROR_CAPTION);
}

// After a successful write the book in memory and the list follow the files. The entry is
// this version's: its partner's client writes MACs, so one without is never taken as theirs.
void reload_book(const char* name) {
    partner_note_writes_mac(g_app.g_keys_dir, name);
    load_address_book(g_app.g_keys_dir);
    fill_address_list();
}

// Reads an existing book file for a save into g_addr_file. Reports a failure itself and gives
// false: a file that cannot be read whole is never written on the strength of a partial read.
bool read_book_file(const char* path) {
    switch (read_address_file(path, g_addr_file, ADDR_FILE_READ_CAP)) {
        case address_file_read::whole: return true;
        case address_file_read::cannot_open:
            show_path_error("Cannot open file: %s File or Folder Does Not Exist", path, READ_ERROR_CAPTION);
            return false;
        case address_file_read::no_length:
            show_path_error("Error getting length of file: %s", path, READ_ERROR_CAPTION);
            return false;
        case address_file_read::too_long:
            show_path_error("AddrBk file is too long to be searched: %s", path, READ_ERROR_CAPTION);
            return false;
        case address_file_read::read_failed: break;
    }
    show_path_error("Error reading file: %s", path, READ_ERROR_CAPTION);
    return false;
}

}  // namespace

void fill_address_list() {
    dlg_list_reset();
    bool added = false;
    for (int i = 1; i <= g_app.g_addr_book_entries; ++i) {
        char row[ADDR_ENTRY_CAP + 1];
        nth_field_trimmed(row, g_app.g_addr_book, i, ';', ADDR_ENTRY_CAP);
        // An entry too long for a row (only in a hand-edited file) is left out of the list.
        if (row[0] == '\0') continue;
        const int index = dlg_list_add(row);
        dlg_list_set_data(index, i);
        added = true;
    }
    if (added) dlg_focus(ID_ADDR_LIST);
}

void save_address_entry() {
    char name[ENTRY_BOX_CAPACITY];
    char key[ENTRY_BOX_CAPACITY];
    dlg_get_text(ID_ADDR_NAME, name, ENTRY_BOX_CAPACITY);
    dlg_get_text(ID_ADDR_KEY, key, ENTRY_BOX_CAPACITY);

    char scratch[200];
    if (const char* message = address_entry_error(name, key, scratch)) {
        dlg_message(message, INPUT_ERROR_CAPTION, message_kind::information);
        return;
    }

    char entry[2 * ENTRY_BOX_CAPACITY + 2];
    std::snprintf(entry, sizeof entry, "%s,%s", name, key);
    char line[sizeof entry + 4];
    std::snprintf(line, sizeof line, "%s;\r\n", entry);

    if (std::strlen(g_app.g_keys_dir) + 5 >= ADDR_PATH_LIMIT) {
        dlg_message("AddrBk filename is too long.", "Error In File Name Length", message_kind::information);
        return;
    }
    char path[ADDR_PATH_LIMIT + 1];
    const char file_name[] = {name[0], '.', 't', 'x', 't', '\0'};
    copy_bounded(path, g_app.g_keys_dir, ADDR_PATH_LIMIT);
    append_bounded(path, file_name, ADDR_PATH_LIMIT);

    if (path_exists(path, "") == -1) {
        const int written = append_text_file(path, line);
        if (written < 0) {
            show_write_error(written, path);
            return;
        }
        char status[ENTRY_BOX_CAPACITY + 60];
        std::snprintf(status, sizeof status, "Success writing New User To New AddrBk: %s", name);
        dlg_set_text(ID_STATUS_LINE, status);
        reload_book(name);
        return;
    }

    if (!read_book_file(path)) return;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!find_address_entry(g_addr_file, name, &begin, &end)) {
        const int written = append_text_file(path, line);
        if (written < 0) {
            show_write_error(written, path);
            return;
        }
        dlg_set_text(ID_STATUS_LINE, "Success writing New User To Existing AddrBk.");
        reload_book(name);
        return;
    }

    if (dlg_message("Do you want to over-write the existing entry with your new entry ?",
                    "UserName Is Already In Addr. Bk.", message_kind::question) != MESSAGE_ANSWER_YES) {
        return;
    }
    // The new content replaces the file in one step, so a failed write leaves the old file whole.
    replace_address_entry(g_addr_file, begin, end, entry, g_addr_file_new);
    const int written = replace_text_file(path, g_addr_file_new);
    if (written < 0) {
        show_write_error(written, path);
        return;
    }
    dlg_set_text(ID_STATUS_LINE, "Success Modifying User Data To AB File.");
    reload_book(name);
}
