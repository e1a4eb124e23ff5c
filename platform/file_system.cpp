// POSIX realisation of the file and folder calls.
#include "platform/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fs_open_read(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int fs_open_append(const char* path) {
    // Creating exclusively tells a new file from an existing one: only a file made here gets its
    // mode set (the umask may have taken bits from 0600); an existing file keeps its own. A file
    // that appears or vanishes between the two opens sends us round again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd;
        do {
            fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST) return -1;
        do {
            fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return -1;
}

void fs_close(int fd) {
    if (fd >= 0) ::close(fd);
}

std::int64_t fs_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool fs_read_all_from_start(int fd, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t fs_write_all(int fd, const void* data, std::size_t count) {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t fs_read_at(int fd, std::int64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool fs_sync(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool fs_is_folder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool fs_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

bool fs_make_folder(const char* path, unsigned mode) {
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) {
        // mkdir applies the umask; the requested mode is what the folder must have.
        ::chmod(path, static_cast<mode_t>(mode));
        return true;
    }
    const int why = errno;  // mkdir's reason, not the check's
    if (fs_is_folder(path)) return true;
    errno = why;
    return false;
}

bool fs_delete_file(const char* path) { return ::unlink(path) == 0; }

bool fs_set_mode(const char* path, unsigned mode) { return ::chmod(path, static_cast<mode_t>(mode)) == 0; }

bool fs_replace_file(const char* from, const char* to) { return std::rename(from, to) == 0; }

int fs_count_files(const char* folder) {
    DIR* listing = ::opendir(folder);
    if (listing == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        // A symbolic link counts as what it points to; a dangling one as a file.
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) != 0 &&
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(st.st_mode)) ++count;
    }
    ::closedir(listing);
    return count;
}

bool fs_current_folder(char* buffer, std::size_t capacity) {
    return ::getcwd(buffer, capacity + 1) != nullptr;
}

bool fs_enter_folder(const char* path) { return ::chdir(path) == 0; }

const char* fs_last_error() { return std::strerror(errno); }
