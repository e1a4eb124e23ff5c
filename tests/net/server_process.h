// Test support: the chat server program (serving, or one of its administration commands) as a
// child process of a test: started with its standard input from a file and its standard error
// appended to a log, asked whether it has ended, and signalled. The Linux tests run it with
// posix_spawn (server_process_posix.cpp); the Windows tests, under wine, start the same Linux
// program through wine's launching of Unix programs (tests/windows/server_process_wine.cpp).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Starts program with arguments; input_file "" means no input. Gives its process id, or -1.
pid_t server_process_start(const char* program, const std::vector<std::string>& arguments,
                           const std::string& input_file, const std::string& log);

// Whether the process has ended; then *code is its exit code (-1 after a signal). A process is
// reported ended once; it is gone afterwards.
bool server_process_ended(pid_t pid, int* code);

// SIGTERM, or SIGKILL when hard.
void server_process_signal(pid_t pid, bool hard);
