// POSIX realisation of the standard streams and arguments (see program_streams.h): as they are.
#include "platform/program_streams.h"

void std_streams_binary() {}

std::vector<std::string> program_arguments_utf8(int argc, char** argv) { return {argv, argv + argc}; }
