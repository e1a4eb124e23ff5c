// The command line of zuvichat-server: one command word, its options and its operands.
//
// Options may stand anywhere after the command, as "--name VALUE" or "--name=VALUE"; "--"
// ends the options. Every error is a text for the user; the caller prints it and exits with
// status 2.
#pragma once

#include <map>
#include <string>
#include <vector>

inline constexpr int EXIT_BAD_INPUT = 2;
inline constexpr int EXIT_FAILED = 1;

struct command_line {
    std::string command;
    std::map<std::string, std::string> options;  // name without "--" -> value
    std::vector<std::string> operands;
};

// Splits argv. allowed lists the option names the command takes: each takes a value, but for a
// name listed with a "!" after it, a flag without value (its value is then "yes"). Gives
// false with the reason in error for an unknown option or one without its value.
bool parse_command_line(int argc, char** argv, const std::vector<std::string>& allowed, command_line* out,
                        std::string* error);

// HOST:PORT (the host may be "[v6 address]"). Gives false for a missing host or a port that is
// not a number from 0 to 65535 (0: any free port).
bool parse_listen_address(const std::string& text, std::string* host, int* port);

// Whether a --listen host is a wildcard ("0.0.0.0", "::"): every address of the machine,
// which no client can connect to by that name.
bool is_wildcard_host(const std::string& host);

// A whole non-negative decimal number no larger than max.
bool parse_count(const std::string& text, long long max, long long* out);

// The text of --help.
const char* usage_text();
