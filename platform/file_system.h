// The operating system's file and folder calls (POSIX), as used by the rest of the client.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of opening a file: a descriptor >= 0, or -1.
int fs_open_read(const char* path);
// Opens for appending, creating the file with mode 0600 (umask ignored) when missing.
int fs_open_append(const char* path);
void fs_close(int fd);
// Length of an open file, or -1.
std::int64_t fs_length(int fd);
// Reads exactly count bytes from the start of the file; true on success.
bool fs_read_all_from_start(int fd, void* buffer, std::size_t count);
// Writes every byte, continuing short writes; gives the number written.
std::size_t fs_write_all(int fd, const void* data, std::size_t count);
// Reads up to count bytes at offset, continuing short reads; gives the number read (fewer only
// at the end of the file), or -1.
std::int64_t fs_read_at(int fd, std::int64_t offset, void* buffer, std::size_t count);
// Puts what was written to the open file on the disk before returning; true on success.
bool fs_sync(int fd);
bool fs_is_folder(const char* path);
// Whether anything (a file, a folder, a link) has this name.
bool fs_exists(const char* path);
// Creates a folder with the given mode (umask ignored); true when it exists afterwards.
bool fs_make_folder(const char* path, unsigned mode);
bool fs_delete_file(const char* path);
bool fs_set_mode(const char* path, unsigned mode);
// Puts the file from in the place of to in one step (the old to, if any, is gone); true on success.
bool fs_replace_file(const char* from, const char* to);
// Number of entries in folder that are not folders themselves (0 when it cannot be listed).
int fs_count_files(const char* folder);
// The current folder, or false when it does not fit capacity + 1 bytes.
bool fs_current_folder(char* buffer, std::size_t capacity);
// Makes path the current folder; true on success.
bool fs_enter_folder(const char* path);
// The system's words for why the last call above failed ("Permission denied").
const char* fs_last_error();
