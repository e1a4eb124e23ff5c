// The zuvichat program itself: without a display it says so in one line on standard error,
// ends with 0 and makes no folder or file.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class program_test : public QObject {
    Q_OBJECT

private slots:
    void no_display_gives_one_line_and_leaves_the_folder_untouched_data() {
        QTest::addColumn<QString>("display");
        QTest::newRow("no display named") << QString();
        QTest::newRow("a display nobody serves") << QStringLiteral(":97");
    }

    void no_display_gives_one_line_and_leaves_the_folder_untouched() {
        QFETCH(QString, display);
        QTemporaryDir folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder.path());
        program.start(QStringLiteral(ZUVICHAT_PROGRAM), {});
        QVERIFY(program.waitForFinished(20'000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(errors.count(QLatin1Char('\n')), 1);
        QVERIFY2(errors.contains(QStringLiteral("no display")), qPrintable(errors));
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(program_test)
#include "program_test.moc"
