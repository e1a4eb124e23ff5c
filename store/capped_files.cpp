// Rotation of the logs and the cut of the copy files.
#include "store/capped_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "store/file_utils.h"
#include "store/utf8_text.h"

namespace {

std::string rotated_name(const char* path) { return std::string(path) + ".1"; }

// The length of the file at path, or 0 when it cannot be opened.
std::int64_t length_of(const char* path) {
    const int fd = fs_open_read(path);
    if (fd < 0) return 0;
    const std::int64_t length = fs_length(fd);
    fs_close(fd);
    return length < 0 ? 0 : length;
}

}  // namespace

int append_to_capped_log(const char* path, const char* text, std::size_t cap) {
    if (path[0] == '\0') return -1;
    const std::int64_t have = length_of(path);
    // An empty or missing log is not rotated, so a text longer than cap still goes in whole. With
    // cap 100 and 90 bytes held, 10 more are appended, while 11 start a new log.
    if (have > 0 && static_cast<std::uint64_t>(have) + std::strlen(text) > cap) {
        fs_replace_file(path, rotated_name(path).c_str());
    }
    return append_text_file(path, text);
}

void delete_rotated_log(const char* path) {
    if (path[0] == '\0') return;
    const std::string rotated = rotated_name(path);
    if (path_exists(rotated.c_str(), "") == 1) fs_delete_file(rotated.c_str());
}

int write_capped_copy(const char* path, const char* text, std::size_t cap) {
    if (path[0] == '\0') return -1;
    // The writes below append, so an old copy left in place would stay in front of the new text.
    if (path_exists(path, "") == 1) fs_delete_file(path);
    const std::size_t length = std::strlen(text);
    if (length <= cap) return append_text_file(path, text);
    // With cap 10 and a two-byte character at offsets 9 and 10, kept is 9. For a 12-byte text the
    // note then reports 3 bytes.
    const std::size_t kept = utf8_char_start(text, length, cap);
    const int written = append_bytes_file(path, text, kept);
    if (written < 0) return written;
    char note[100];
    std::snprintf(note, sizeof note, "\r\n[%zu more bytes not kept in this copy]\r\n", length - kept);
    // The note's own bytes are not counted in the result, but failing to write it gives -2.
    return append_text_file(path, note) < 0 ? -2 : written;
}
