// Win32 realisation of the file and folder calls (see platform/file_system.h). Names arrive in
// UTF-8 and go to the W calls in UTF-16. A descriptor is a C runtime number wrapping the file's
// HANDLE (_open_osfhandle), so the callers keep their plain ints; every read and write goes to
// the HANDLE itself. "Mode" 0700 or 0600 means an owner-only access list; any wider mode leaves
// the access list the folder gives.
#include "platform/file_system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/owner_only_access.h"
#include "platform/win32/wide_text.h"

namespace {

thread_local DWORD t_last_error = 0;
thread_local char t_last_error_text[256];

bool remember(bool ok) {
    if (!ok) t_last_error = GetLastError();
    return ok;
}

HANDLE handle_of(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A descriptor for the handle, or -1 (the handle is closed then).
int descriptor_for(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        t_last_error = GetLastError();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

bool owner_only_mode(unsigned mode) { return (mode & 077) == 0; }

// Other openers may read, write and rename or delete meanwhile, as POSIX allows: a reader
// must not stop the replace-by-rename of the file it reads.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

int fs_open_read(const char* path) {
    const std::wstring name = wide_from_utf8(path);
    return descriptor_for(CreateFileW(name.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr),
                          _O_RDONLY | _O_BINARY);
}

int fs_open_append(const char* path) {
    const std::wstring name = wide_from_utf8(path);
    // As on POSIX: only a file made here gets the owner-only list; an existing one keeps its
    // own. A file that appears or vanishes between the two opens sends us round again.
    owner_only_security owner_only;
    if (!owner_only.ready) return -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        HANDLE made = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, SHARE_ALL, &owner_only.attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made != INVALID_HANDLE_VALUE) return descriptor_for(made, _O_WRONLY | _O_APPEND | _O_BINARY);
        if (GetLastError() != ERROR_FILE_EXISTS) {
            t_last_error = GetLastError();
            return -1;
        }
        HANDLE existing = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing != INVALID_HANDLE_VALUE) return descriptor_for(existing, _O_WRONLY | _O_APPEND | _O_BINARY);
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            t_last_error = GetLastError();
            return -1;
        }
    }
    return -1;
}

void fs_close(int fd) {
    if (fd >= 0) _close(fd);  // closes the handle too
}

std::int64_t fs_length(int fd) {
    LARGE_INTEGER size{};
    if (!remember(GetFileSizeEx(handle_of(fd), &size) != 0)) return -1;
    return static_cast<std::int64_t>(size.QuadPart);
}

namespace {

// One ReadFile at offset, at most a DWORD's worth; gives the count, 0 at the end, -1.
long long read_once(HANDLE handle, std::int64_t offset, void* buffer, std::size_t count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const DWORD ask = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(handle, buffer, ask, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        t_last_error = GetLastError();
        return -1;
    }
    return got;
}

}  // namespace

bool fs_read_all_from_start(int fd, void* buffer, std::size_t count) {
    const std::int64_t got = fs_read_at(fd, 0, buffer, count);
    return got >= 0 && static_cast<std::size_t>(got) == count;
}

std::size_t fs_write_all(int fd, const void* data, std::size_t count) {
    HANDLE handle = handle_of(fd);
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD wrote = 0;
        if (!remember(WriteFile(handle, in + done, ask, &wrote, nullptr) != 0) || wrote == 0) break;
        done += wrote;
    }
    return done;
}

std::int64_t fs_read_at(int fd, std::int64_t offset, void* buffer, std::size_t count) {
    HANDLE handle = handle_of(fd);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const long long got = read_once(handle, offset + static_cast<std::int64_t>(done), out + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool fs_sync(int fd) { return remember(FlushFileBuffers(handle_of(fd)) != 0); }

bool fs_is_folder(const char* path) {
    const DWORD attributes = GetFileAttributesW(wide_from_utf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool fs_exists(const char* path) {
    return remember(GetFileAttributesW(wide_from_utf8(path).c_str()) != INVALID_FILE_ATTRIBUTES);
}

bool fs_make_folder(const char* path, unsigned mode) {
    const std::wstring name = wide_from_utf8(path);
    owner_only_security owner_only;
    if (owner_only_mode(mode) && !owner_only.ready) return false;
    if (CreateDirectoryW(name.c_str(), owner_only_mode(mode) ? &owner_only.attributes : nullptr)) return true;
    const DWORD why = GetLastError();  // CreateDirectoryW's reason, not the check's
    if (fs_is_folder(path)) return true;
    t_last_error = why;
    return false;
}

bool fs_delete_file(const char* path) { return remember(DeleteFileW(wide_from_utf8(path).c_str()) != 0); }

bool fs_set_mode(const char* path, unsigned mode) {
    const std::wstring name = wide_from_utf8(path);
    if (owner_only_mode(mode)) return remember(set_owner_only(name.c_str()));
    // Wider modes (a program file's 0755) need nothing on Windows, where any file may run.
    return remember(GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES);
}

namespace {

// The rename of Windows 10 1809 and newer with POSIX's meaning: the name moves over the old
// file even while another opener holds it (it keeps reading the old content), in one step.
// FILE_RENAME_INFO with its Flags, as the SDK's header gives it for FileRenameInfoEx.
bool rename_over(const std::wstring& source, const std::wstring& target) {
    constexpr FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD REPLACE_IF_EXISTS = 0x1;
    constexpr DWORD POSIX_SEMANTICS = 0x2;
    struct rename_info {
        DWORD flags;
        HANDLE root;
        DWORD name_bytes;
        WCHAR name[1];
    };
    wchar_t full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameW(target.c_str(), sizeof full / sizeof full[0], full, nullptr);
    if (length == 0 || length >= sizeof full / sizeof full[0]) return false;
    std::string storage(sizeof(rename_info) + length * sizeof(WCHAR), '\0');
    auto* info = reinterpret_cast<rename_info*>(storage.data());
    info->flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    info->root = nullptr;
    info->name_bytes = length * sizeof(WCHAR);
    std::memcpy(info->name, full, length * sizeof(WCHAR));
    HANDLE file = CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = SetFileInformationByHandle(file, RENAME_INFO_EX, info, static_cast<DWORD>(storage.size())) != 0;
    CloseHandle(file);
    return ok;
}

}  // namespace

bool fs_replace_file(const char* from, const char* to) {
    const std::wstring source = wide_from_utf8(from);
    const std::wstring target = wide_from_utf8(to);
    if (rename_over(source, target)) return true;
    // Older systems: ReplaceFileW swaps the contents in while the old file's name stays taken throughout; it
    // needs an existing target and fails on some file systems, where the rename with
    // replacement does the same in one step.
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES &&
        ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        return true;
    }
    return remember(MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0);
}

int fs_count_files(const char* folder) {
    std::wstring pattern = wide_from_utf8(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) ++count;
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    return count;
}

bool fs_current_folder(char* buffer, std::size_t capacity) {
    wchar_t wide[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(sizeof wide / sizeof wide[0]), wide);
    if (length == 0 || length >= sizeof wide / sizeof wide[0]) return false;
    const std::string folder = utf8_from_wide(wide);
    if (folder.size() > capacity) return false;
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = '\0';
    return true;
}

bool fs_enter_folder(const char* path) { return remember(SetCurrentDirectoryW(wide_from_utf8(path).c_str()) != 0); }

const char* fs_last_error() {
    wchar_t wide[200];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        t_last_error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    std::string text = length > 0 ? utf8_from_wide(wide) : "error " + std::to_string(t_last_error);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    std::snprintf(t_last_error_text, sizeof t_last_error_text, "%s", text.c_str());
    return t_last_error_text;
}
