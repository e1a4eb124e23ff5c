// The client's diagnostic files kept to a size a disk and a reader can take: the two logs
// (debug.txt and the socket status log), which rotate once, and the copies of the last
// request and reply, which keep their beginning.
#pragma once

#include <cstddef>

// A log grows to this size; then it becomes path.1 and a new one starts, so a log takes at most
// twice this on disk however long the program runs.
inline constexpr std::size_t LOG_FILE_CAP = 5 * 1024 * 1024;
// A copy of a request or reply keeps its first this many bytes: the head, the status and the
// beginning of an envelope, which is what a person looking into a failed exchange reads.
inline constexpr std::size_t COPY_FILE_CAP = 64 * 1024;

// Appends text to the log at path; when the log already holds cap bytes or more, or text would
// take it past cap, it is first moved to path + ".1" (replacing an older one) and text begins a
// new log. Gives append_text_file's result (the bytes written, or -1 or -2).
int append_to_capped_log(const char* path, const char* text, std::size_t cap);

// Deletes path + ".1" when it exists (a new run's logs begin empty).
void delete_rotated_log(const char* path);

// Replaces the file at path by text, or by its first cap bytes (cut before a character they
// would split) and a last line saying how many bytes were left out. Gives the number of bytes
// of text written, -1 when the file cannot be created, -2 when fewer were written.
int write_capped_copy(const char* path, const char* text, std::size_t cap);
