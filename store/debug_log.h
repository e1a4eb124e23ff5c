// The debug log ./debug.txt: start of a new log at every program start, and one line at a time.
//
// Lines are written when the debug level is 1 or 2; level-2 lines only at 2. The log adds no
// prefix, time stamp or line end of its own. No key, password or decrypted text may be passed.
#pragma once

// Sets g_app.g_debug_log_path, deletes a log left by an earlier run (and its rotated older
// part) and writes the "Debug filename=" line. A log that reaches LOG_FILE_CAP is rotated
// (store/capped_files.h).
void start_debug_log();

// Formats a line (printf style) and appends it to the debug log when the level allows.
// A line longer than the line buffer is cut at its capacity; nothing is reported.
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_log_level2(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Deletes the socket status log g_app.g_sock_stat_2_log, and its rotated older part, when they
// exist.
void reset_socket_status_log();
