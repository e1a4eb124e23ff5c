// The address book's files and memory: the start-up scan and load of keys/, the rows of the
// list and their parts, the rules an entry must keep, and reading, searching and rewriting one
// file of the book for a save.
#include "store/address_book.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/file_system.h"
#include "store/file_utils.h"
#include "state/app_state.h"
#include "state/text_utils.h"

namespace {

constexpr std::size_t BOOK_PATH_CAP = PATH_CAP + 16;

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

bool same_name_ignoring_case(const char* a, std::size_t a_length, const char* b) {
    if (std::strlen(b) != a_length) return false;
    for (std::size_t i = 0; i < a_length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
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

const char* address_entry_error(const char* name, const char* key, char (&scratch)[200]) {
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

bool find_address_entry(const char* text, const char* name, std::size_t* begin, std::size_t* end) {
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

address_file_read read_address_file(const char* path, char* buffer, std::size_t capacity) {
    const int fd = fs_open_read(path);
    if (fd < 0) return address_file_read::cannot_open;
    const std::int64_t length = fs_length(fd);
    fs_close(fd);
    if (length < 0) return address_file_read::no_length;
    if (static_cast<std::uint64_t>(length) > capacity) return address_file_read::too_long;
    buffer[0] = '\0';
    const int result = read_file_bytes(buffer, path, 0, capacity);
    if (result == -10) return address_file_read::cannot_open;
    if (result == -20) return address_file_read::no_length;
    // A zero byte inside would hide the rest of the file from the search and the rewrite.
    if (result != 0 || std::strlen(buffer) != static_cast<std::size_t>(length)) return address_file_read::read_failed;
    return address_file_read::whole;
}

void replace_address_entry(const char* text, std::size_t begin, std::size_t end, const char* entry, char* out) {
    const std::size_t entry_length = std::strlen(entry);
    const std::size_t tail_length = std::strlen(text + end);
    std::memcpy(out, text, begin);
    std::memcpy(out + begin, entry, entry_length);
    std::memcpy(out + begin + entry_length, text + end, tail_length + 1);
}
