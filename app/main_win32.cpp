// The zuvichat program on Windows: its options, the data folder, start-up, and the Win32 main
// dialog. Started from a console or from Explorer in a folder it keeps its files in that folder;
// from the Start-menu shortcut (--desktop) in %APPDATA%\ZuviChat. A refused command line or a
// folder that cannot be used ends it with 2, saying why in a message box (a GUI program has no
// console to read).
#include <windows.h>
#include <commctrl.h>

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
#include "platform/win32/wide_text.h"
#include "ui/win32/win32_window.h"

namespace {

constexpr int REFUSED_EXIT = 2;

void say(const std::string& text, const wchar_t* caption, UINT icon) {
    // To the console when there is one (a start from cmd.exe with its output redirected), and
    // always in a box.
    std::fputs(text.c_str(), stderr);
    MessageBoxW(nullptr, wide_from_utf8(text.c_str()).c_str(), caption, MB_OK | icon);
}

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
        say("zuvichat: " + options.error + "\n", L"ZuviChat", MB_ICONERROR);
        return REFUSED_EXIT;
    }
    if (options.help) {
        say(launch_help_text(), L"ZuviChat", MB_ICONINFORMATION);
        return 0;
    }
    if (options.version) {
        say("zuvichat " + std::to_string(PROGRAM_VERSION) + "\n", L"ZuviChat", MB_ICONINFORMATION);
        return 0;
    }
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    if (const std::string why = enter_chosen_folder(options); !why.empty()) {
        say("zuvichat: " + why + "\n", L"ZuviChat cannot start", MB_ICONERROR);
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
