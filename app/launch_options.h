// The command line of the zuvichat program, and the folder it keeps its files in.
//
// Three rules choose the folder: started from a terminal it uses the folder it is started in
// (as it always has); --folder DIR names one; --desktop (how the menu entry starts it) uses
// $XDG_DATA_HOME/zuvichat, or ~/.local/share/zuvichat where XDG_DATA_HOME is unset, empty or
// not an absolute path. The chosen folder becomes the current folder before start-up, so every
// file the program writes (keys/, settings/, bin/, debug.txt) lands there and nowhere else.
#pragma once

#include <string>
#include <vector>

enum class folder_rule { started_in, named, desktop };

struct launch_options {
    folder_rule rule = folder_rule::started_in;
    std::string folder;            // --folder DIR: DIR as given
    bool help = false;             // --help or -h
    bool version = false;          // --version
    std::string error;             // not empty: the command line is refused, for this reason
    std::vector<char*> qt_arguments;  // the program name and every argument left for Qt
};

// Reads our options out of argv. Arguments of a single dash (Qt's own: -platform, -style) and
// their values stay for Qt; an unknown "--" option, --folder without a folder, and --folder
// together with --desktop are refused.
launch_options parse_launch_options(int argc, char** argv);

// The text of --help.
const char* launch_help_text();

struct folder_choice {
    std::string path;   // absolute, without a trailing '/'; empty when error is set
    std::string error;  // why no folder could be chosen
};

// The folder the options choose. environment gives a variable's value or nullptr; current is
// the folder the program was started in (absolute).
folder_choice choose_data_folder(const launch_options& options, const char* (*environment)(const char* name),
                                 const std::string& current);

// Makes the chosen folder where it is missing (with any missing parents, each owner-only:
// mode 0700), for the desktop rule also makes an existing one owner-only, then makes it the
// current folder. Gives "" on success, otherwise why it failed (nothing is entered then). The
// folder it is started in is entered as it is.
std::string enter_data_folder(const folder_choice& choice, folder_rule rule);
