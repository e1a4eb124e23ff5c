// The program's options and the rule that picks its data folder.
#include "app/launch_options.h"

#include <cstring>

#include "platform/file_system.h"

namespace {

// Turns the command line into a current folder in three steps. parse_launch_options settles the
// rule, choose_data_folder turns the rule into a path without touching the disk, and
// enter_data_folder makes the folder where needed and enters it. Failures travel as text, and an
// empty text means success, so a caller checks it after each step before taking the next.
constexpr unsigned DATA_FOLDER_MODE = 0700;  // keys, password and logs: the owner's alone

const char HELP_TEXT[] =
    "Usage: zuvichat [--folder DIR | --desktop] [Qt options]\n"
    "ZuviChat: encrypted chat with the people you have exchanged a key with.\n"
    "\n"
    "Where it keeps its files (keys/, settings/, bin/ and debug.txt):\n"
    "  (no option)    the folder it is started in\n"
    "  --folder DIR   the folder DIR, made (owner-only) when missing\n"
#ifdef _WIN32
    "  --desktop      %APPDATA%\\ZuviChat, made owner-only (an access list for you alone);\n"
    "                 the Start-menu shortcut starts it this way\n"
#else
    "  --desktop      $XDG_DATA_HOME/zuvichat, or ~/.local/share/zuvichat without it,\n"
    "                 made owner-only (mode 0700); the menu entry starts it this way\n"
#endif
    "\n"
    "Other options:\n"
    "  -h, --help     show this text and end\n"
    "  --version      show the version and end\n"
    "Options of a single dash (-platform, -style, ...) are Qt's own and passed on to Qt.\n"
    "\n"
    "Environment: ZUVICHAT_SERVER_HOST=host[:port] names the master chat server for this run.\n";

#ifdef _WIN32
// "C:\..." or "C:/...", or a share's "\\server\...".
bool absolute(const char* path) {
    if (path == nullptr) return false;
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                       (path[2] == '\\' || path[2] == '/');
    return drive || (path[0] == '\\' && path[1] == '\\');
}
#else
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }
#endif

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

#ifdef _WIN32
constexpr const char* SEPARATORS = "/\\";
// The first separator after the root: past "C:\" of a drive path.
std::size_t first_folder_end(const std::string& path) {
    const bool drive = path.size() > 2 && path[1] == ':';
    return path.find_first_of(SEPARATORS, drive ? 3 : 1);
}
#else
constexpr const char* SEPARATORS = "/";
std::size_t first_folder_end(const std::string& path) { return path.find('/', 1); }
#endif

// Makes every missing folder of path, from the root down; gives "" or why one could not be made.
std::string make_folders(const std::string& path) {
    for (std::size_t at = first_folder_end(path);; at = path.find_first_of(SEPARATORS, at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (!fs_is_folder(part.c_str()) && !fs_make_folder(part.c_str(), DATA_FOLDER_MODE)) {
            return "cannot make the folder " + part + ": " + fs_last_error();
        }
        if (at == std::string::npos) return "";
    }
}

}  // namespace

// Stops at the first refused argument, with rule still at its default, so error must be looked at
// before anything else in the result.
launch_options parse_launch_options(int argc, char** argv) {
    launch_options options;
    bool named = false;
    bool desktop = false;
    // Qt expects the program name first. The list holds argv's own pointers, so argv must outlive
    // it.
    if (argc > 0) options.qt_arguments.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--desktop") {
            desktop = true;
        } else if (argument == "--folder" || argument.rfind("--folder=", 0) == 0) {
            std::string folder;
            if (argument == "--folder") {
                // Stepping i takes the value out of the loop's sight, even one that looks like an
                // option. When --folder comes last, folder stays empty and is refused below.
                if (i + 1 < argc) folder = argv[++i];
            } else {
                folder = argument.substr(std::strlen("--folder="));
            }
            if (folder.empty()) {
                options.error = "--folder needs a folder: zuvichat --folder DIR";
                return options;
            }
            // A repeated --folder replaces the earlier one.
            named = true;
            options.folder = folder;
        } else if (argument.rfind("--", 0) == 0) {
            options.error = "unknown option " + argument;
            return options;
        } else {
            // Plain words land here too, which keeps "-platform offscreen" together as a pair.
            options.qt_arguments.push_back(argv[i]);
        }
    }
    // Checked after the loop, so the order of the two options makes no difference.
    if (named && desktop) {
        options.error = "--folder and --desktop each choose the folder: give one of them";
        return options;
    }
    options.rule = named ? folder_rule::named : desktop ? folder_rule::desktop : folder_rule::started_in;
    return options;
}

const char* launch_help_text() { return HELP_TEXT; }

folder_choice choose_data_folder(const launch_options& options, const char* (*environment)(const char* name),
                                 const std::string& current) {
    switch (options.rule) {
        case folder_rule::started_in: return {current, ""};
        case folder_rule::named: {
            const std::string& folder = options.folder;
            return {without_trailing_slashes(absolute(folder.c_str()) ? folder : current + "/" + folder), ""};
        }
        case folder_rule::desktop: {
#ifdef _WIN32
            // The user's roaming application data, as Windows programs keep theirs.
            const char* app_data = environment("APPDATA");
            if (!absolute(app_data)) return {"", "APPDATA is not set to an absolute path: no place for the data folder"};
            return {without_trailing_slashes(app_data) + "\\ZuviChat", ""};
#endif
            const char* data_home = environment("XDG_DATA_HOME");
            if (absolute(data_home)) return {without_trailing_slashes(data_home) + "/zuvichat", ""};
            const char* home = environment("HOME");
            if (!absolute(home)) {
                return {"", "HOME is not set to an absolute path (nor XDG_DATA_HOME): no place for the data folder"};
            }
            return {without_trailing_slashes(home) + "/.local/share/zuvichat", ""};
        }
    }
    return {"", "no folder rule"};
}

std::string enter_data_folder(const folder_choice& choice, folder_rule rule) {
    const char* path = choice.path.c_str();
    if (rule != folder_rule::started_in) {
        if (std::string why = make_folders(choice.path); !why.empty()) return why;
        // make_folders leaves the mode of a folder that already exists alone, so the desktop rule
        // sets it here; a folder named with --folder keeps the mode it had.
        if (rule == folder_rule::desktop && !fs_set_mode(path, DATA_FOLDER_MODE)) {
            return "cannot make the folder " + choice.path + " owner-only: " + fs_last_error();
        }
    }
    // Comes last, so a failure above leaves the process in the folder it was started in.
    if (!fs_enter_folder(path)) return "cannot use the folder " + choice.path + ": " + fs_last_error();
    return "";
}
