// The main window: its widgets made from the template table (with their accessible names and
// the Tab order), the keys Enter and Escape, the close box, the caption with its unread count,
// and the life of the dialog from opening to destruction.
//
// Positions are dialog units turned into pixels by the dialog font, as the template intends:
// x * average character width / 4 and y * line height / 8, for each edge. The font is the
// desktop's (at least the template's 10 points), and Qt draws these pixels at the screen's
// device pixel ratio, so the window grows with the desktop's text size and stays sharp on a 2x
// screen. The window has no layout, so the controls keep their places when it is resized or
// maximized.
#include "ui/qt_main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/main_dialog.h"
#include "ui/qt_desktop_notice.h"
#include "ui/qt_gui_relay.h"
#include "ui/qt_key_display.h"
#include "ui/qt_window_parts.h"
#include "ui/window_title.h"

window_parts g_window;

namespace {

// Pixels per dialog unit come from these two numbers of the dialog font.
struct dialog_base_units {
    int char_width;   // average width of the letters A-Z and a-z, rounded
    int line_height;  // height of a line of text
};

dialog_base_units base_units_of(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

// Rounded like the system that defined dialog units rounds them.
int scale(int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; }

// "MS Shell Dlg" is a name for the system's dialog face; where no font answers to it, the
// desktop's own sans-serif face takes its place, at the desktop's size when that is larger than
// the template's 10 points (a desktop set to large text gets a larger window).
QFont dialog_font() {
    QFont wanted(QString::fromLatin1(DIALOG_FONT_FAMILY), DIALOG_FONT_POINTS);
    if (QFontInfo(wanted).exactMatch()) return wanted;
    QFont desktop = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    desktop.setPointSize(std::max(DIALOG_FONT_POINTS, desktop.pointSize()));
    desktop.setWeight(QFont::Normal);
    desktop.setItalic(false);
    return desktop;
}

QIcon program_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/zuvichat-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

class main_window_widget final : public QWidget {
public:
    main_window_widget() { setAttribute(Qt::WA_DeleteOnClose, false); }

protected:
    // Messages count as read once the user comes back to the window.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange && isActiveWindow() && g_window.unread > 0) {
            g_window.unread = 0;
            show_window_title();
            desktop_notice_clear();
        }
        QWidget::changeEvent(event);
    }

    // The close box, the system menu and Alt+F4.
    void closeEvent(QCloseEvent* event) override {
        if (!relay_ended()) main_dialog_close();
        event->accept();
    }

    // Enter stands for the dialog's OK command unless the focus is on a push button, which it
    // then clicks; Ctrl+Enter breaks a line in a multi-line edit; Escape does nothing.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) return true;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return QWidget::eventFilter(watched, event);
        if (auto* button = qobject_cast<QPushButton*>(watched)) {
            button->click();
            return true;
        }
        if (auto* edit = qobject_cast<QPlainTextEdit*>(watched); edit != nullptr && (key->modifiers() & Qt::ControlModifier)) {
            edit->insertPlainText(QStringLiteral("\n"));
            return true;
        }
        main_dialog_command(ID_OK_CLOSE);
        return true;
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) return;
        QWidget::keyPressEvent(event);
    }
};

// The window's own aids (revealing and copying keys) act in the window; every other button and
// box sends its command to the dialog procedure.
bool sends_commands(const control_template& control) { return (control.flags & (REVEALS | COPIES_KEY)) == 0; }

QWidget* make_control(const control_template& control, QWidget* parent) {
    const QString text = QString::fromLatin1(control.text);
    switch (control.kind) {
        case control_kind::push_button: {
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(false);
            button->setDefault(false);
            if (sends_commands(control)) {
                QObject::connect(button, &QPushButton::clicked, [id = control.id] { main_dialog_command(id); });
            }
            return button;
        }
        case control_kind::check_box: {
            auto* box = new QCheckBox(text, parent);
            // toggled, not clicked: assistive technology's Toggle action changes the state without
            // a click, and must count like one. The state has changed when the command arrives;
            // setting it from code (g_window.checking) sends none.
            if (sends_commands(control)) {
                QObject::connect(box, &QCheckBox::toggled, [id = control.id] {
                    if (!g_window.checking) main_dialog_command(id);
                });
            }
            return box;
        }
        case control_kind::static_text: {
            auto* label = new QLabel(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), parent);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case control_kind::edit:
        case control_kind::password_edit: {
            auto* edit = new QLineEdit(text, parent);
            if (control.kind == control_kind::password_edit) edit->setEchoMode(QLineEdit::Password);
            edit->setReadOnly((control.flags & READ_ONLY) != 0);
            edit->setCursorPosition(0);
            return edit;
        }
        case control_kind::multiline_edit: {
            auto* edit = new QPlainTextEdit(text, parent);
            edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
            edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setTabChangesFocus(true);
            if ((control.flags & READ_ONLY) != 0) {
                edit->setReadOnly(true);
                // Still read with the keyboard: the caret moves and selects, to copy a line.
                edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            }
            return edit;
        }
        case control_kind::list_box: {
            auto* list = new QListWidget(parent);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSortingEnabled(false);  // rows are placed in order as they are added
            QObject::connect(list, &QListWidget::itemDoubleClicked, [id = control.id] { main_dialog_command(id); });
            return list;
        }
    }
    return nullptr;
}

// What a screen reader announces: the template's name, or the control's own text on one line.
QString accessible_name_of(const control_template& control) {
    if (control.accessible_name != nullptr) return QString::fromUtf8(control.accessible_name);
    return QString::fromLatin1(control.text).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
}

void build_window(main_window_widget* window) {
    window->setWindowIcon(program_icon());
    window->setFont(dialog_font());
    const dialog_base_units units = base_units_of(window->font());
    auto px_x = [&](int x) { return scale(x, units.char_width, 4); };
    auto px_y = [&](int y) { return scale(y, units.line_height, 8); };
    for (const control_template& control : DIALOG_CONTROLS) {
        QWidget* widget = make_control(control, window);
        widget->setObjectName(QStringLiteral("control_%1").arg(control.id));
        // Edges are mapped, not sizes: controls that meet in dialog units meet in pixels, with
        // no pixel of one under the other.
        const int left = px_x(control.x);
        const int top = px_y(control.y);
        widget->setGeometry(left, top, px_x(control.x + control.w) - left, px_y(control.y + control.h) - top);
        // A static text's name is its text, which changes (the status line): leave it to Qt.
        if (control.kind != control_kind::static_text) widget->setAccessibleName(accessible_name_of(control));
        widget->installEventFilter(window);
        g_window.controls[control.id] = {widget, control.kind, control.flags, control.target};
    }
    for (const auto& [id, control] : g_window.controls) {
        if ((control.flags & (REVEALS | COPIES_KEY)) != 0) key_display_wire(control);
    }
    for (std::size_t i = 1; i < TAB_ORDER_COUNT; ++i) {
        QWidget::setTabOrder(g_window.controls[TAB_ORDER[i - 1]].widget, g_window.controls[TAB_ORDER[i]].widget);
    }
    window->resize(px_x(DIALOG_W), px_y(DIALOG_H));
    window->move(px_x(DIALOG_X), px_y(DIALOG_Y));
    g_window.title = DIALOG_CAPTION;
    g_window.unread = 0;
    show_window_title();
}

void focus_first_tab_stop() {
    for (int id : TAB_ORDER) {
        QWidget* widget = g_window.controls[id].widget;
        if (!widget->isHidden() && (widget->focusPolicy() & Qt::TabFocus)) {
            widget->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

}  // namespace

void show_window_title() {
    if (g_window.window == nullptr) return;
    g_window.window->setWindowTitle(QString::fromStdString(title_with_unread(g_window.title, g_window.unread)));
}

const window_control* find_window_control(int id) {
    auto found = g_window.controls.find(id);
    return found != g_window.controls.end() ? &found->second : nullptr;
}

void end_window_dialog(int result) {
    if (!relay_mark_ended()) return;
    g_window.result = result;
    // Boxes still open (a worker's, or one the dialog thread waits in) close with "no".
    for (QMessageBox* box : std::vector<QMessageBox*>(g_window.open_boxes)) box->done(QMessageBox::No);
    if (g_window.window != nullptr) g_window.window->hide();
    if (g_window.loop != nullptr) g_window.loop->exit(result);
}

void main_window_open(const dialog_workers& workers) {
    auto* window = new main_window_widget;
    g_window.window = window;
    g_window.relay_context = new QObject;
    g_window.result = -1;
    build_window(window);
    desktop_notice_start(window);
    relay_start(g_window.relay_context);
    install_dialog_backend(&QT_DIALOG_BACKEND);
    main_dialog_open(workers);
    if (relay_ended()) return;  // a command during opening may already have ended it
    window->show();
    focus_first_tab_stop();
}

int main_window_run() {
    if (!relay_ended()) {
        QEventLoop loop;
        g_window.loop = &loop;
        loop.exec();
        g_window.loop = nullptr;
    }
    return g_window.result;
}

void main_window_destroy() {
    end_window_dialog(0);
    relay_stop();
    install_dialog_backend(nullptr);
    desktop_notice_stop();
    delete g_window.relay_context;  // wake-ups still queued for it go with it
    g_window.relay_context = nullptr;
    g_window.controls.clear();
    delete g_window.window;
    g_window.window = nullptr;
}

int run_main_dialog() {
    main_window_open(PROGRAM_WORKERS);
    const int result = main_window_run();
    main_window_destroy();
    return result;
}

QWidget* main_window() { return g_window.window; }

QWidget* main_window_control(int id) {
    const window_control* control = find_window_control(id);
    return control != nullptr ? control->widget : nullptr;
}

int main_window_result() { return g_window.result; }
