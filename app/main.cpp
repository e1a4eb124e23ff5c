// The zuvichat program: its options, the Qt application, the data folder, start-up, and the
// main dialog.
//
// Without a display no window can be opened: the program then says so in one line and ends
// with 0 before start-up has made any folder or file. A refused command line or a data folder
// that cannot be made ends it with 2, saying why (in a message box too when started from the
// menu, where nobody reads the terminal).
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/launch_options.h"
#include "app/startup.h"
#include "net/sign_off.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "ui/qt_main_window.h"

namespace {

constexpr int REFUSED_EXIT = 2;
constexpr const char* NO_DISPLAY_LINE = "zuvichat: no display to open the window on (set DISPLAY or WAYLAND_DISPLAY)\n";

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0';
}

// While the application object is made, Qt reports a display it cannot reach as a fatal
// message followed by an abort: say it our way and end as a run without a window does.
bool g_opening_display = true;

void quiet_while_opening(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (g_opening_display) {
        if (type == QtFatalMsg) {
            std::fputs(NO_DISPLAY_LINE, stderr);
            std::_Exit(0);
        }
        return;
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::abort();
}

const char* environment_value(const char* name) { return std::getenv(name); }

// Chooses the data folder by the options and enters it; gives "" or why it cannot be used.
std::string enter_chosen_folder(const launch_options& options) {
    char current[PATH_CAP + 1];
    if (!fs_current_folder(current, PATH_CAP)) return "the current folder cannot be read";
    const folder_choice choice = choose_data_folder(options, environment_value, current);
    if (!choice.error.empty()) return choice.error;
    return enter_data_folder(choice, options.rule);
}

}  // namespace

int main(int argc, char** argv) {
    launch_options options = parse_launch_options(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "zuvichat: %s\nTry 'zuvichat --help' for the options.\n", options.error.c_str());
        return REFUSED_EXIT;
    }
    if (options.help) {
        std::fputs(launch_help_text(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("zuvichat %d\n", PROGRAM_VERSION);
        return 0;
    }
    if (!named("QT_QPA_PLATFORM") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        std::fputs(NO_DISPLAY_LINE, stderr);
        return 0;
    }
    qInstallMessageHandler(quiet_while_opening);
    int result = 0;
    {
        int qt_argc = static_cast<int>(options.qt_arguments.size());
        options.qt_arguments.push_back(nullptr);
        QApplication application(qt_argc, options.qt_arguments.data());
        g_opening_display = false;
        qInstallMessageHandler(nullptr);
        QApplication::setApplicationName(QStringLiteral("zuvichat"));
        QApplication::setDesktopFileName(QStringLiteral("zuvichat"));
        QApplication::setQuitOnLastWindowClosed(false);
        // Only now, with a window possible, is any folder made.
        if (const std::string why = enter_chosen_folder(options); !why.empty()) {
            std::fprintf(stderr, "zuvichat: %s\n", why.c_str());
            if (options.rule == folder_rule::desktop) {
                QMessageBox::critical(nullptr, QStringLiteral("ZuviChat cannot start"), QString::fromLocal8Bit(why.c_str()));
            }
            return REFUSED_EXIT;
        }
        result = run_startup(run_main_dialog);
        // Closed by the close box: the unregister goes out behind the closed window.
        finish_sign_off();
    }
    // The workers are detached and may still be between two steps: end the process without
    // running the destructors of the state they share.
    std::fflush(nullptr);
    std::quick_exit(result);
}
