// The window across threads: an operation called from a worker has finished when it returns, and
// shows a shared text as it is when the window shows it;
// a worker's message box blocks that worker and keeps the dialog from taking input; the end of
// the dialog releases every worker at once, whatever it was doing; a worker can end the dialog.
// Also the opening steps with real threads and the key request served by the key worker.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "ui/pages/key_worker.h"
#include "ui/pages/page_commands.h"
#include "window_fixture.h"

namespace {

// Serves the GUI thread's events until done() holds or about five seconds have passed.
template <typename Done>
bool serve_until(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Joins a worker once it has finished, or fails the test rather than hang.
struct worker {
    std::atomic<bool> finished{false};
    std::thread thread;

    template <typename Body>
    explicit worker(Body body)
        : thread([this, body] {
              body();
              finished.store(true);
          }) {}
    ~worker() {
        if (thread.joinable()) thread.join();
    }
};

std::atomic<int> g_started_workers{0};
std::atomic<int> g_server_list_seen_by_workers{0};

void counting_worker() {
    g_server_list_seen_by_workers.fetch_add(g_app.g_get_server_list.load());
    g_started_workers.fetch_add(1);
}

std::atomic<bool> g_key_worker_returned{false};
void key_worker_until_stopped() {
    key_worker();
    g_key_worker_returned.store(true);
}

QMessageBox* open_message_box() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    }
    return nullptr;
}

void click_in_window(QWidget* target) {
    QWindow* window = main_window()->windowHandle();
    QTest::mouseClick(window, Qt::LeftButton, {}, target->mapTo(main_window(), target->rect().center()));
}

}  // namespace

class window_threads_test : public QObject {
    Q_OBJECT

private slots:
    void opening_starts_the_three_workers_then_asks_for_the_server_list() {
        g_started_workers.store(0);
        g_server_list_seen_by_workers.store(0);
        open_window window({counting_worker, counting_worker, counting_worker, 300});
        QCOMPARE(g_app.g_get_server_list.load(), 1);
        QVERIFY(serve_until([] { return g_started_workers.load() == 3; }));
        // Started before the pause: none of them found the request already set.
        QCOMPARE(g_server_list_seen_by_workers.load(), 0);
    }

    void an_operation_from_a_worker_has_finished_when_it_returns() {
        open_window window;
        std::string read_back;
        int checked = -1;
        worker w([&] {
            dlg_set_text(ID_STATUS_LINE, "from the worker");
            char buffer[64];
            dlg_get_text(ID_STATUS_LINE, buffer, sizeof buffer);
            read_back = buffer;
            dlg_set_check(ID_USE_SERVER_2, 1);
            checked = dlg_get_check(ID_USE_SERVER_2);
        });
        QVERIFY(serve_until([&] { return w.finished.load(); }));
        QCOMPARE(read_back, std::string("from the worker"));
        QCOMPARE(checked, 1);
        QCOMPARE(control<QLabel>(ID_STATUS_LINE)->text(), QStringLiteral("from the worker"));
    }

    void a_worker_shows_the_conversation_as_it_is_when_the_window_shows_it() {
        open_window window;
        g_app.g_i_am_online.store(1);
        {
            std::lock_guard lock(g_app.chat_mutex);
            copy_bounded(g_app.g_chat_user_name, "bob", SETTINGS_TEXT_CAP);
            copy_bounded(g_app.g_chat_log, "\r\n=== BOB ===\r\nolder", CHAT_LOG_CAPACITY);
        }
        std::atomic<bool> asked{false};
        worker w([&] {
            asked.store(true);
            dlg_set_text_locked(ID_CONVERSATION, g_app.g_chat_log, g_app.chat_mutex);
        });
        // The worker's request waits for this thread, which meanwhile sends a text of its own.
        for (int i = 0; i < 1000 && !asked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        control<QPlainTextEdit>(ID_TYPING)->setPlainText(QString::fromUtf8("newer, 5 €"));
        page_command(ID_SEND);
        QVERIFY(serve_until([&] { return w.finished.load(); }));
        QCOMPARE(control<QPlainTextEdit>(ID_CONVERSATION)->toPlainText(),
                 QString::fromUtf8("\n=== BOB ===\nolder\n=== ME ===  [waiting]\nnewer, 5 €"));
    }

    void the_caption_and_an_arrived_message_from_a_worker() {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // no notification leaves this test
        open_window window;
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        worker w([&] {
            dlg_set_title("ZuviChat \xE2\x80\x93 bob");
            dlg_message_arrived("alice", "hi");
        });
        QVERIFY(serve_until([&] { return w.finished.load(); }));
        QCOMPARE(main_window()->windowTitle(), QStringLiteral("(1) ZuviChat \u2013 bob"));
    }

    void a_workers_message_box_blocks_it_and_the_window() {
        open_window window;
        QVERIFY(QTest::qWaitForWindowExposed(main_window()));
        std::atomic<int> answer{0};
        worker w([&] { answer.store(dlg_message("Please Be Patient", "Download", message_kind::information)); });
        // The box runs a nested event loop on this thread: look at it from a timer inside that loop.
        bool seen = false, modal_to_window = false, quit_ignored = false, worker_waited = false;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            QMessageBox* box = open_message_box();
            if (box == nullptr || seen) return;
            seen = true;
            modal_to_window = box->parentWidget() == main_window() && box->windowModality() == Qt::WindowModal;
            // The window takes no input meanwhile: a click on "Quit ZuviChat" does nothing.
            click_in_window(control(ID_QUIT));
            quit_ignored = g_app.g_task_unregister.load() == 0;
            worker_waited = !w.finished.load();
            box->button(QMessageBox::Ok)->click();
        });
        look.start(5);
        QVERIFY(serve_until([&] { return w.finished.load(); }));
        QVERIFY(seen);
        QVERIFY(modal_to_window);
        QVERIFY(quit_ignored);
        QVERIFY(worker_waited);
        QCOMPARE(answer.load(), MESSAGE_ANSWER_OK);
        // Once the box is closed the same click goes through.
        click_in_window(control(ID_QUIT));
        QVERIFY(serve_until([] { return g_app.g_task_unregister.load() == 22; }));
    }

    void closing_the_window_releases_workers_inside_operations() {
        open_window window;
        dlg_set_text(ID_STATUS_LINE, "running");
        std::atomic<int> calls{0};
        auto busy = [&] {
            char buffer[32];
            for (int i = 0; i < 100'000; ++i) {
                dlg_set_text(ID_ENGINE_PASS, "1");
                dlg_get_text(ID_ENGINE_PASS, buffer, sizeof buffer);
                dlg_set_check(ID_I_AM_ONLINE, i % 2);
                calls.fetch_add(1);
                if (dlg_get_text(ID_STATUS_LINE, buffer, sizeof buffer) == 0) break;  // ended
            }
        };
        worker a(busy);
        worker b(busy);
        worker asking([] {
            // Answered "no" by the end of the dialog, without anyone clicking.
            for (int i = 0; i < 1000; ++i) {
                if (dlg_message("Overwrite?", "Question", message_kind::question) != MESSAGE_ANSWER_NO) return;
            }
        });
        // Closed while the question is open and the other two are in the middle of their calls.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (calls.load() > 50 && open_message_box() != nullptr && main_window()->isVisible()) main_window()->close();
        });
        closer.start(5);
        QVERIFY(serve_until([&] { return a.finished.load() && b.finished.load() && asking.finished.load(); }));
        QCOMPARE(main_window_result(), 0);
        QCOMPARE(g_app.g_task_unregister.load(), 22);
    }

    void destroying_the_window_releases_a_worker_the_gui_never_served() {
        auto* window = new open_window;
        std::atomic<bool> returned{false};
        // The GUI thread serves no events from here on: the worker's call waits in the queue.
        std::thread w([&] {
            dlg_set_text(ID_STATUS_LINE, "never shown");
            returned.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QVERIFY(!returned.load());
        delete window;
        for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QVERIFY(returned.load());
        w.join();
        // With no window every operation returns at once.
        char buffer[8] = "x";
        QCOMPARE(dlg_get_text(ID_STATUS_LINE, buffer, sizeof buffer), 0);
        QCOMPARE(std::string(buffer), std::string());
    }

    void a_worker_ends_the_dialog_and_the_run_returns_its_result() {
        open_window window;
        std::atomic<int> message_answer{0};
        worker asking([&] { message_answer.store(dlg_message("Still there?", "Q", message_kind::question)); });
        worker ending([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            dlg_end(1);
            dlg_end(5);  // only the first end counts
        });
        QCOMPARE(main_window_run(), 1);
        QVERIFY(serve_until([&] { return asking.finished.load() && ending.finished.load(); }));
        QCOMPARE(message_answer.load(), MESSAGE_ANSWER_NO);
        QCOMPARE(main_window_result(), 1);
        QVERIFY(!main_window()->isVisible());
    }

    void generate_key_is_served_by_the_key_worker() {
        g_key_worker_returned.store(false);
        open_window window({key_worker_until_stopped, nullptr, nullptr, 0});
        QTest::mouseClick(control(ID_PAGE_ADDRESS_BOOK), Qt::LeftButton);
        QTest::mouseClick(control(ID_GENERATE_KEY), Qt::LeftButton);
        QCOMPARE(g_app.g_key_request.load(), 1);
        auto* key_box = control<QLineEdit>(ID_ADDR_KEY);
        QVERIFY(serve_until([&] { return key_box->text().size() == KEY_LENGTH; }));
        const QString key = key_box->text();
        for (QChar c : key) QVERIFY(QString::fromLatin1(KEY_ALPHABET).contains(c));
        QVERIFY(serve_until([] { return g_app.g_key_request.load() == 0; }));
        QCOMPARE(control<QLabel>(ID_STATUS_LINE)->text(), QStringLiteral("Key Create: 100% ============"));
        stop_key_worker();
        QVERIFY(serve_until([] { return g_key_worker_returned.load(); }));
    }
};

QTEST_MAIN(window_threads_test)
#include "window_threads_test.moc"
