// The process's standard streams and arguments, as the command line programs take them: raw
// bytes through standard input and output, and every argument in UTF-8.
#pragma once

#include <string>
#include <vector>

// Makes standard input and output carry bytes as they are: no line-end translation and no end
// of input at a Ctrl+Z byte (Windows' C runtime does both in its default text mode). On POSIX
// they always do; nothing changes.
void std_streams_binary();

// The program's arguments in UTF-8, argv[0] first. On POSIX they are argv as given; on Windows
// they are read again from the wide command line, since argv there is in the ANSI code page and
// loses every character outside it.
std::vector<std::string> program_arguments_utf8(int argc, char** argv);
