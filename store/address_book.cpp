// The address book's files and memory: the start-up scan and load of keys/, the list box rows,
// and saving an entry (new file, appended entry, or an existing entry overwritten on request).
#include "store/address_book.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "platform/file_system.h"
#include "store/file_replace.h"
#include "store/file_utils.h"
#include "store/partner_record.h"
#include "store/text_utils.h"
#include "ui/control_ids.h"
#include "ui/dialog_ops.h"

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

bool is_graphic(unsigned char c) { return c >= '!' && c <= '~'; }

bool valid_user_name_chars(const char* name) {
    if (name[0] == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

bool valid_key_chars(const char* key) {
    if (key[0] == '\0') return false;
    for (const char* p = key; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// The message of the last failing check, in the order the checks are made, or nullptr.
const char* input_error(const char* name, const char* key, char (&scratch)[200]) {
    const std::size_t name_length = std::strlen(name);
    const std::size_t key_length = std::strlen(key);
    const char* message = nullptr;
    if (!valid_user_name_chars(name)) {
        message = "Only Numbers, LowerCase Letters and the Underscore character are allowed in the UserName.";
    }
    if (!valid_key_chars(key)) {
        message = "Only Numbers, UpperCase Letters and LowerCase Letters are allowed in the Key.";
    }
    if (key_length > static_cast<std::size_t>(MAX_KEY_LEN)) {
        std::snprintf(scratch, sizeof scratch, "Your Key is too long, Max allowed Key length is: %d", MAX_KEY_LEN);
        message = scratch;
    }
    if (name_length > static_cast<std::size_t>(MAX_USER_NAME_LEN)) {
        std::snprintf(scratch, sizeof scratch, "Your UserName is too long. Max allowed UserName length is: %d",
                      MAX_USER_NAME_LEN);
        message = scratch;
    }
    if (name_length == 0 && key_length != 0) message = "UserName must be entered.";
    if (name_length != 0 && key_length == 0) message = "Encryption Key must be entered.";
    if (name_length == 0 && key_length == 0) message = "UserName and Encryption Key must be entered.";
    return message;
}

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

bool same_name_ignoring_case(const char* a, std::size_t a_length, const char* b) {
    if (std::strlen(b) != a_length) return false;
    for (std::size_t i = 0; i < a_length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Finds the first ';'-terminated entry of text whose user name equals name without regard to
// case. Gives true and the entry's bounds (without the line end before it and the ';').
bool find_entry(const char* text, const char* name, std::size_t* begin, std::size_t* end) {
    const char* field = text;
    while (const char* stop = std::strchr(field, ';')) {
        const char* first = field;
        const char* last = stop;
        while (first < last && !is_graphic(static_cast<unsigned char>(*first))) ++first;
        while (last > first && !is_graphic(static_cast<unsigned char>(last[-1]))) --last;
        const char* comma = static_cast<const char*>(std::memchr(first, ',', static_cast<std::size_t>(last - first)));
        const char* name_end = comma != nullptr ? comma : last;
        if (same_name_ignoring_case(first, static_cast<std::size_t>(name_end - first), name)) {
            *begin = static_cast<std::size_t>(first - text);
            *end = static_cast<std::size_t>(last - text);
            return true;
        }
        field = stop + 1;
    }
    return false;
}

// Reads an existing book file for a save into g_addr_file. Reports a failure itself and gives
// false: a file that cannot be read whole is never written on the strength of a partial read.
bool read_book_file(const char* path) {
    const int fd = fs_open_read(path);
    if (fd < 0) {
        show_path_error("Cannot open file: %s File or Folder Does Not Exist", path, READ_ERROR_CAPTION);
        return false;
    }
    const std::int64_t length = fs_length(fd);
    fs_close(fd);
    if (length < 0) {
        show_path_error("Error getting length of file: %s", path, READ_ERROR_CAPTION);
        return false;
    }
    if (static_cast<std::uint64_t>(length) > ADDR_FILE_READ_CAP) {
        show_path_error("AddrBk file is too long to be searched: %s", path, READ_ERROR_CAPTION);
        return false;
    }
    g_addr_file[0] = '\0';
    const int result = read_file_bytes(g_addr_file, path, 0, ADDR_FILE_READ_CAP);
    if (result == -10) {
        show_path_error("Cannot open file: %s File or Folder Does Not Exist", path, READ_ERROR_CAPTION);
        return false;
    }
    if (result == -20) {
        show_path_error("Error getting length of file: %s", path, READ_ERROR_CAPTION);
        return false;
    }
    // A zero byte inside would hide the rest of the file from the search and the rewrite.
    if (result != 0 || std::strlen(g_addr_file) != static_cast<std::size_t>(length)) {
        show_path_error("Error reading file: %s", path, READ_ERROR_CAPTION);
        return false;
    }
    return true;
}

}  // namespace

int scan_keys_folder(const char* folder, int* count) {
    *count = fs_count_files(folder);
    return 1;
}

int load_address_book(const char* folder) {
    g_app.g_addr_book[0] = '\0';
    std::size_t running = 0;
    std::size_t text_length = 0;
    int result = 0;
    const std::size_t folder_length = std::strlen(folder);
    const char* separator = folder_length > 0 && folder[folder_length - 1] != '/' ? "/" : "";
    for (int n = 1; n <= ADDR_BOOK_FILE_COUNT; ++n) {
        char name[16];
        nth_field(name, ADDR_BOOK_FILES, n, ',', sizeof name - 1);
        char path[BOOK_PATH_CAP + 1];
        const int path_length = std::snprintf(path, sizeof path, "%s%s%s", folder, separator, name);
        if (path_length < 0 || static_cast<std::size_t>(path_length) >= sizeof path) {
            result = -10;
            continue;
        }
        const int fd = fs_open_read(path);
        if (fd < 0) {
            result = -10;
            continue;
        }
        const std::int64_t length = fs_length(fd);
        if (length < 0) {
            result = -20;
        } else if (static_cast<std::uint64_t>(length) <= ADDR_BOOK_CAP &&
                   running + static_cast<std::size_t>(length) <= ADDR_BOOK_CAP) {
            // The text so far is never longer than the running length, so the read fits.
            const auto count = static_cast<std::size_t>(length);
            if (fs_read_all_from_start(fd, g_app.g_addr_book + text_length, count)) {
                g_app.g_addr_book[text_length + count] = '\0';
                text_length = std::strlen(g_app.g_addr_book);
            } else {
                g_app.g_addr_book[text_length] = '\0';
                result = -30;
            }
            running += count;
        }
        fs_close(fd);
    }
    g_app.g_addr_book_entries = count_char(g_app.g_addr_book, ',');
    g_app.g_addr_book_length = static_cast<int>(running);
    return result;
}

void split_entry(const char* row, char* user_name, std::size_t name_capacity, char* key, std::size_t key_capacity) {
    user_name[0] = '\0';
    key[0] = '\0';
    const char* comma = std::strchr(row, ',');
    if (comma == nullptr) {
        copy_bounded(user_name, row, name_capacity);
        return;
    }
    const auto name_length = static_cast<std::size_t>(comma - row);
    if (name_length <= name_capacity) {
        std::memcpy(user_name, row, name_length);
        user_name[name_length] = '\0';
    }
    const char* key_begin = comma + 1;
    const char* key_end = std::strchr(key_begin, ';');
    const std::size_t key_length = key_end != nullptr ? static_cast<std::size_t>(key_end - key_begin) : std::strlen(key_begin);
    if (key_length <= key_capacity) {
        std::memcpy(key, key_begin, key_length);
        key[key_length] = '\0';
    }
}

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
    if (const char* message = input_error(name, key, scratch)) {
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
    if (!find_entry(g_addr_file, name, &begin, &end)) {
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
    // Only the entry itself changes: every other byte of the file stays as it was. The new
    // content replaces the file in one step, so a failed write leaves the old file whole.
    const std::size_t entry_length = std::strlen(entry);
    const std::size_t tail_length = std::strlen(g_addr_file + end);
    std::memcpy(g_addr_file_new, g_addr_file, begin);
    std::memcpy(g_addr_file_new + begin, entry, entry_length);
    std::memcpy(g_addr_file_new + begin + entry_length, g_addr_file + end, tail_length + 1);
    const int written = replace_text_file(path, g_addr_file_new);
    if (written < 0) {
        show_write_error(written, path);
        return;
    }
    dlg_set_text(ID_STATUS_LINE, "Success Modifying User Data To AB File.");
    reload_book(name);
}
