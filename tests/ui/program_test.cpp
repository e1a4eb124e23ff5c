// The zuvichat program itself: without a display it says so in one line on standard error,
// ends with 0 and makes no folder or file; its options; and the folder each way of starting it
// keeps its files in.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Hidden entries count too, so a dot folder such as .local is noticed. The list is empty for an
// empty folder.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The program's environment for a run under test: offscreen, a master server nobody serves,
// no session bus of the user's, and the given home.
QProcessEnvironment test_environment(const QString& home) {
    // Starts from the caller's environment, so that the program still finds its libraries, and
    // then replaces what could lead it to the user's own data. XDG_DATA_HOME is taken out here,
    // and a test that needs it puts its own in.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ZUVICHAT_SERVER_HOST"), QStringLiteral("127.0.0.1:9"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return environment;
}

}  // namespace

// A slot whose name ends in _data fills a table, and QtTest runs the slot of the same name without
// that ending once for each row. The program runs as a separate process, so only its output, its
// exit code and the files it leaves can be checked.
class program_test : public QObject {
    Q_OBJECT

private slots:
    void no_display_gives_one_line_and_leaves_the_folder_untouched_data() {
        QTest::addColumn<QString>("display");
        // An empty value leaves DISPLAY unset below, while the second row names a display that
        // can't be reached. The program must treat both alike.
        QTest::newRow("no display named") << QString();
        QTest::newRow("a display nobody serves") << QStringLiteral(":97");
    }

    void no_display_gives_one_line_and_leaves_the_folder_untouched() {
        QFETCH(QString, display);
        QTemporaryDir folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // test_environment() won't do here, as it selects the offscreen platform, which needs no
        // display. All three variables have to go, or the program could still find a way to open
        // its window.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder.path());
        program.start(QStringLiteral(ZUVICHAT_PROGRAM), {});
        QVERIFY(program.waitForFinished(20'000));
        // A crash is reported through exitStatus, and exitCode means something only after a normal
        // exit, so the status is checked first.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        // Exactly one line end, so a further message, from Qt for instance, would fail the test as
        // well.
        QCOMPARE(errors.count(QLatin1Char('\n')), 1);
        QVERIFY2(errors.contains(QStringLiteral("no display")), qPrintable(errors));
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void options_are_told_and_a_wrong_one_is_refused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("said");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--folder DIR");
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("zuvichat 17");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--desk")} << 2
                                        << QStringLiteral("unknown option --desk");
        QTest::newRow("--folder without a folder") << QStringList{QStringLiteral("--folder")} << 2
                                                   << QStringLiteral("--folder needs a folder");
    }

    void options_are_told_and_a_wrong_one_is_refused() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exit_code);
        QFETCH(QString, said);
        QTemporaryDir folder;
        QProcess program;
        // The temporary folder is both the home and the working folder, so a file written to
        // either place shows up in the final check.
        program.setProcessEnvironment(test_environment(folder.path()));
        program.setWorkingDirectory(folder.path());
        program.start(QStringLiteral(ZUVICHAT_PROGRAM), arguments);
        QVERIFY(program.waitForFinished(20'000));
        QCOMPARE(program.exitCode(), exit_code);
        // Help and version, which end with 0, go to standard output; a refusal, which ends with 2,
        // goes to standard error.
        const QString output = QString::fromLocal8Bit(exit_code == 0 ? program.readAllStandardOutput()
                                                                     : program.readAllStandardError());
        QVERIFY2(output.contains(said), qPrintable(output));
        QCOMPARE(entries(folder.path()), QStringList());  // no window, no folder, no file
    }

    void each_way_of_starting_keeps_its_files_in_its_folder_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("with_xdg_data_home");
        QTest::addColumn<QString>("expected");  // under the test's root
        // XDG_DATA_HOME is set here and in the next row to show that it has no say without
        // --desktop. The relative "chosen" is taken from the working folder, start, hence
        // start/chosen.
        QTest::newRow("from a terminal") << QStringList{} << true << QStringLiteral("start");
        QTest::newRow("--folder") << QStringList{QStringLiteral("--folder"), QStringLiteral("chosen")} << true
                                  << QStringLiteral("start/chosen");
        QTest::newRow("from the menu, XDG_DATA_HOME set") << QStringList{QStringLiteral("--desktop")} << true
                                                          << QStringLiteral("data/zuvichat");
        QTest::newRow("from the menu, XDG_DATA_HOME unset") << QStringList{QStringLiteral("--desktop")} << false
                                                            << QStringLiteral("home/.local/share/zuvichat");
    }

    void each_way_of_starting_keeps_its_files_in_its_folder() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, with_xdg_data_home);
        QFETCH(QString, expected);
        QTemporaryDir root;
        for (const char* name : {"start", "home", "data", "runtime"}) QDir(root.path()).mkdir(QLatin1String(name));
        // The XDG standard wants the runtime folder open to its owner alone, so the permissions
        // mkdir gave it are narrowed.
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = test_environment(root.filePath(QStringLiteral("home")));
        if (with_xdg_data_home) environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(root.filePath(QStringLiteral("start")));
        program.start(QStringLiteral(ZUVICHAT_PROGRAM), arguments);
        QVERIFY(program.waitForStarted(20'000));
        // Start-up makes bin/ last of its folders, before the window opens.
        const QString folder = root.filePath(expected);
        // Checks again and again for up to 20 seconds, since the program goes on running with its
        // window open and its exit can't be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(folder + QStringLiteral("/bin")), 20'000);
        // Killed instead of closed, so the folders hold what start-up wrote and nothing from an
        // orderly end.
        program.kill();
        QVERIFY(program.waitForFinished(20'000));
        for (const char* name : {"keys", "settings", "debug.txt"}) {
            QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name)), name);
        }
        if (arguments.contains(QStringLiteral("--desktop"))) {
            // Picks out the read and enter bits of group and others; with --desktop none of them
            // may be set, so other users can't list or enter the folder.
            QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
                     QFile::Permissions());
        }
        // The folder it was started in holds nothing but what was asked for there.
        const QStringList left = entries(root.filePath(QStringLiteral("start")));
        if (expected == QStringLiteral("start")) QVERIFY(left.contains(QStringLiteral("settings")));
        else if (expected == QStringLiteral("start/chosen")) QCOMPARE(left, QStringList{QStringLiteral("chosen")});
        else QCOMPARE(left, QStringList());
        // The home folder must stay empty unless the files belong under it. In the last row the
        // hidden .local is found, so isEmpty() is false and matches the false on the right.
        QCOMPARE(entries(root.filePath(QStringLiteral("home"))).isEmpty(), expected != QStringLiteral("home/.local/share/zuvichat"));
    }
};

// The test only starts processes and looks at files, so it runs without a GUI application and
// needs no display of its own.
QTEST_GUILESS_MAIN(program_test)
#include "program_test.moc"
