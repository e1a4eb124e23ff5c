// The whole-file operations of the client (see file_utils.h for each contract).
#include "store/file_utils.h"

#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "state/text_utils.h"

namespace {

constexpr std::size_t FILE_NAME_MAX = 500;

std::string join_path(const char* folder, const char* file_name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += file_name;
    return path;
}

}  // namespace

int path_exists(const char* file_name, const char* folder) {
    // "nul" inside a folder names the folder itself: it exists exactly when the folder does.
    if (folder[0] != '\0' && std::strcmp(file_name, "nul") == 0) return fs_is_folder(folder) ? 1 : -1;
    const std::string path = join_path(folder, file_name);
    const int fd = fs_open_read(path.c_str());
    if (fd < 0) return -1;
    fs_close(fd);
    return 1;
}

int read_whole_file(char* buffer, const char* file_name, const char* folder, std::size_t capacity) {
    if (std::strlen(file_name) > FILE_NAME_MAX) return -10;
    // The path is joined apart from the buffer: built in a buffer too small for it, the folder
    // would be skipped and the bare file name read from the current folder instead.
    const std::string path = join_path(folder, file_name);
    const int fd = fs_open_read(path.c_str());
    if (fd < 0) return -10;
    int result = 0;
    const std::int64_t length = fs_length(fd);
    if (length < 0) {
        result = -20;
    } else if (static_cast<std::uint64_t>(length) > capacity) {
        buffer[0] = '\0';
        result = -30;
    } else if (!fs_read_all_from_start(fd, buffer, static_cast<std::size_t>(length))) {
        buffer[0] = '\0';
        result = -30;
    } else {
        buffer[length] = '\0';
    }
    fs_close(fd);
    return result;
}

int read_file_bytes(char* buffer, const char* path, std::size_t count, std::size_t capacity) {
    const int fd = fs_open_read(path);
    if (fd < 0) return -10;
    int result = 0;
    const std::int64_t length = fs_length(fd);
    if (length < 0) {
        result = -20;
    } else if (count > static_cast<std::uint64_t>(length)) {
        result = -40;
    } else {
        const std::size_t wanted = count == 0 ? static_cast<std::size_t>(length) : count;
        if (wanted <= capacity) {
            if (fs_read_all_from_start(fd, buffer, wanted)) {
                buffer[wanted] = '\0';
            } else {
                result = -30;
            }
        }
    }
    fs_close(fd);
    return result;
}

int append_text_file(const char* path, const char* text) {
    const int fd = fs_open_append(path);
    if (fd < 0) return -1;
    const std::size_t length = std::strlen(text);
    const std::size_t written = fs_write_all(fd, text, length);
    fs_close(fd);
    return written == length ? static_cast<int>(length) : -2;
}

int append_bytes_file(const char* path, const void* data, std::size_t count) {
    const int fd = fs_open_append(path);
    if (fd < 0) return -1;
    int result = -3;
    if (count > 0) {
        const std::size_t written = fs_write_all(fd, data, count);
        result = written == count ? static_cast<int>(count) : -2;
    }
    fs_close(fd);
    return result;
}
