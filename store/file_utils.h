// File utilities: existence, whole-file and first-bytes reads, and appends.
//
// Every call opens, works and closes before it returns, on the failure paths too. Bytes are
// read and written as they are, with no line-end translation. Files created here are readable
// and writable by their owner only, whatever the umask.
#pragma once

#include <cstddef>

// 1 when folder/file_name (or file_name alone for an empty folder) can be opened for reading,
// -1 when not. With the name "nul" it tells whether the folder itself exists.
int path_exists(const char* file_name, const char* folder);

// Reads the whole file folder/file_name into buffer and terminates it. 0 on success, -10 cannot
// open, -20 cannot get the length, -30 read failed or the file is longer than capacity (the
// buffer then holds the empty text). The file name may have at most 500 characters.
int read_whole_file(char* buffer, const char* file_name, const char* folder, std::size_t capacity);

// Reads the first count bytes of path (0: the whole file) and terminates them. 0 on success,
// and also when count exceeds capacity (nothing read, buffer untouched); -10 cannot open, -20
// cannot get the length, -30 read failed, -40 the file is shorter than count.
int read_file_bytes(char* buffer, const char* path, std::size_t count, std::size_t capacity);

// Appends text without its terminator, creating the file when missing. Gives the number of
// bytes written (0 for an empty text), -1 cannot open or create, -2 fewer bytes written.
int append_text_file(const char* path, const char* text);

// Appends count bytes, creating the file when missing (also when refused for a count of 0).
// Gives count, -1 cannot open or create, -2 fewer bytes written, -3 count was 0.
int append_bytes_file(const char* path, const void* data, std::size_t count);
