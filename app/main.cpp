// The zuvichat program: the Qt application, start-up, and the main dialog.
//
// Without a display no window can be opened: the program then says so in one line and ends
// with 0 before start-up has made any folder or file.
#include <QApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "net/sign_off.h"
#include "ui/qt_main_window.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (!named("QT_QPA_PLATFORM") && !named("DISPLAY") && !named("WAYLAND_DISPLAY")) {
        std::fputs(NO_DISPLAY_LINE, stderr);
        return 0;
    }
    qInstallMessageHandler(quiet_while_opening);
    int result = 0;
    {
        QApplication application(argc, argv);
        g_opening_display = false;
        qInstallMessageHandler(nullptr);
        QApplication::setApplicationName(QStringLiteral("zuvichat"));
        QApplication::setDesktopFileName(QStringLiteral("zuvichat"));
        QApplication::setQuitOnLastWindowClosed(false);
        result = run_startup(run_main_dialog);
        // Closed by the close box: the unregister goes out behind the closed window.
        finish_sign_off();
    }
    // The workers are detached and may still be between two steps: end the process without
    // running the destructors of the state they share.
    std::fflush(nullptr);
    std::quick_exit(result);
}
