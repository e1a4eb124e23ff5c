// The zuvichat program on Windows: its options, the data folder, start-up, and the Win32 main
// dialog. Started from a console or from Explorer in a folder it keeps its files in that folder;
// from the Start-menu shortcut (--desktop) in %APPDATA%\ZuviChat. A refused command line or a
// folder that cannot be used ends it with 2, saying why in a message box (a GUI program has no
// console to read).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "app/launch_options.h"
#include "app/startup.h"
#include "net/sign_off.h"
#include "platform/file_system.h"
#include "platform/program_streams.h"
#include "ui/win32/win32_program.h"

namespace {

constexpr int REFUSED_EXIT = 2;

const char* environment_value(const char* name) { return std::getenv(name); }

std::string enter_chosen_folder(const launch_options& options) {
    char current[PATH_CAP + 1];
    if (!fs_current_folder(current, PATH_CAP)) return "the current folder cannot be read";
    const folder_choice choice = choose_data_folder(options, environment_value, current);
    if (!choice.error.empty()) return choice.error;
    return enter_data_folder(choice, options.rule);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments = program_arguments_utf8(argc, argv);
    std::vector<char*> utf8_argv;
    for (std::string& a : arguments) utf8_argv.push_back(a.data());
    launch_options options = parse_launch_options(static_cast<int>(utf8_argv.size()), utf8_argv.data());
    if (!options.error.empty()) {
        win32_program_notice("zuvichat: " + options.error + "\n", "ZuviChat", true);
        return REFUSED_EXIT;
    }
    if (options.help) {
        win32_program_notice(launch_help_text(), "ZuviChat", false);
        return 0;
    }
    if (options.version) {
        win32_program_notice("zuvichat " + std::to_string(PROGRAM_VERSION) + "\n", "ZuviChat", false);
        return 0;
    }
    win32_program_prepare();
    if (const std::string why = enter_chosen_folder(options); !why.empty()) {
        win32_program_notice("zuvichat: " + why + "\n", "ZuviChat cannot start", true);
        return REFUSED_EXIT;
    }
    const int result = run_startup(run_main_dialog);
    // Closed by the close box: the unregister goes out behind the closed window.
    finish_sign_off();
    // The workers are detached and may still be between two steps: end the process without
    // running the destructors of the state they share.
    std::fflush(nullptr);
    std::_Exit(result);
}
