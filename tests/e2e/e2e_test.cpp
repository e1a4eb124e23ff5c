// End to end: the real zuvichat-server and real client processes (e2e_client: the program's
// start-up and window, driven by clicks and typing) in temporary folders on 127.0.0.1.
//
// - two clients chat through the server: partners chosen, both online, texts both ways with
//   the server's preamble, balances dropping by one credit per message, "Quit ZuviChat" ending
//   each with exit code 1;
// - the same chat with each client on a server of its own, both servers on one PostgreSQL;
// - a message sent while the partner is not running waits on the server and is shown once he
//   starts and goes online;
// - a message stays marked sent on the sender's side while the partner's program has not
//   fetched it, and turns delivered once it has (and, in the chat, once he has answered);
// - text in several scripts with symbols, emoji and a line break typed by Ctrl+Enter crosses
//   both ways exactly as typed, and a line that looks like a heading cannot pass for one;
// - "one", Enter, "two", Enter and an empty Enter, typed at once, arrive as exactly the two
//   texts, in order, each marked sent on the sender's side;
// - the longest message (20,000 characters, pasted) arrives whole, and once the credit is spent
//   the next one is marked not sent, with the reason;
// - alice and bob chat and both quit while online; started again, each is online again by itself
//   and sees the earlier conversation, with its marks, once the partner is chosen, kept owner-only
//   and without clear text;
// - over TLS, online at once after the start, fifty messages in a row are each marked sent
//   without a retry, and the server sees no connection end before its request;
// - "Quit ZuviChat" ends the program in time while the chat server drips its answers, with the
//   product's own time limits (the time it took is printed);
// - an update signed with another key is refused and leaves nothing executable; one signed with
//   the trusted key is installed into bin/ with its launcher.
//
// The time from a click on "Send" to the text appearing in the other window is printed for each
// message. Environment: ZUVICHAT_E2E_SCREENSHOTS=FOLDER makes the chat case write the Chat pages
// of both clients there; ZUVICHAT_E2E_PRODUCT_PACING=1 keeps the product's network rhythm
// (slower, for measuring); ZUVICHAT_E2E_ROUNDS=N sets the chat case's rounds (default 3);
// ZUVICHAT_E2E_KEEP=1 keeps each case's folder (server log, client folders, logs) afterwards.
// The processes and folders the cases are played with are in e2e_case.h.
#include <QtTest>

#include "tests/e2e/e2e_case.h"

using namespace e2e;

class e2e_test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(SERVER_PROGRAM).isExecutable(), qPrintable(SERVER_PROGRAM));
        QVERIFY2(QFileInfo(CLIENT_PROGRAM).isExecutable(), qPrintable(CLIENT_PROGRAM));
    }

    void two_clients_chat_through_the_server() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE));
        QVERIFY(add_account(folder, BOB));
        // alice types her settings into the window; bob's were saved by an earlier run.
        QVERIFY(write_file(folder.path(QStringLiteral("sync/alice.pw")), ALICE.password, OWNER_RW));
        QVERIFY(prepare_client(folder, BOB));
        server_process server;
        QVERIFY2(start_server(folder, &server), read_all(folder.path(QStringLiteral("server/server.log"))).constData());

        QStringList extra{QStringLiteral("--rounds"), QString::number(rounds())};
        const QString shots = qEnvironmentVariable("ZUVICHAT_E2E_SCREENSHOTS");
        if (!shots.isEmpty()) extra << QStringLiteral("--shots") << QDir(shots).absolutePath();
        // bob's desktop: a session bus on which his client serves a notification double.
        private_session_bus bus;
        QVERIFY(bus.start());
        client_process alice, bob;
        start_client(&alice, folder, QStringLiteral("chat-alice"), ALICE.name, server.host, extra);
        start_client(&bob, folder, QStringLiteral("chat-bob"), BOB.name, server.host, extra, bus.address);
        const QString trouble = finish_clients({&alice, &bob}, case_limit_ms());
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));

        std::vector<double> samples;
        for (int n = 1; n <= 2 * rounds(); ++n) samples.push_back(send_to_appearance_ms(folder, QString::number(n)));
        report_timings(samples);
        // What alice typed on the settings page is what the program keeps on disk.
        QCOMPARE(read_all(folder.path(QStringLiteral("alice/settings/my_userpw.txt"))), ALICE.password);
        QCOMPARE(read_all(folder.path(QStringLiteral("alice/keys/b.txt"))),
                 "bob," + read_all(folder.path(QStringLiteral("sync/shared.key"))) + ";\r\n");
    }

    // The same chat with alice on one server and bob on another, both on one PostgreSQL (a
    // cluster of the test's own): presence, messages and balances cross between the servers.
    void two_clients_on_two_servers_chat_through_one_postgresql() {
        if (!test_postgres().running) QSKIP(qPrintable(QString::fromStdString("no PostgreSQL: " + test_postgres().why_not)));
        std::string why;
        const QString db = QString::fromStdString(new_test_database("e2e_two_servers", &why));
        QVERIFY2(!db.isEmpty(), why.c_str());
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE, db));
        QVERIFY(add_account(folder, BOB, db));
        QVERIFY(write_file(folder.path(QStringLiteral("sync/alice.pw")), ALICE.password, OWNER_RW));
        QVERIFY(prepare_client(folder, BOB));
        server_process first, second;
        QVERIFY2(start_server(folder, &first, {}, db, QStringLiteral("server/first.log")),
                 read_all(folder.path(QStringLiteral("server/first.log"))).constData());
        QVERIFY2(start_server(folder, &second, {}, db, QStringLiteral("server/second.log")),
                 read_all(folder.path(QStringLiteral("server/second.log"))).constData());

        client_process alice, bob;
        const QStringList extra{QStringLiteral("--rounds"), QString::number(rounds())};
        start_client(&alice, folder, QStringLiteral("chat-alice"), ALICE.name, first.host, extra);
        start_client(&bob, folder, QStringLiteral("chat-bob"), BOB.name, second.host, extra);
        const QString trouble = finish_clients({&alice, &bob}, case_limit_ms());
        QCOMPARE(stop_server(&first), 0);
        QCOMPARE(stop_server(&second), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        // Each server answered its own client only.
        const QByteArray first_log = read_all(folder.path(QStringLiteral("server/first.log")));
        const QByteArray second_log = read_all(folder.path(QStringLiteral("server/second.log")));
        QVERIFY(first_log.contains(" alice ") && !first_log.contains(" bob "));
        QVERIFY(second_log.contains(" bob ") && !second_log.contains(" alice "));
    }

    void message_waits_on_the_server_while_the_partner_is_away() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE));
        QVERIFY(add_account(folder, BOB));
        QVERIFY(prepare_client(folder, ALICE, BOB.name, some_key()));
        QVERIFY(prepare_client(folder, BOB, ALICE.name, some_key()));
        QVERIFY(write_file(folder.path(QStringLiteral("sync/shared.key")), some_key(), OWNER_RW));
        server_process server;
        QVERIFY(start_server(folder, &server));

        client_process alice;
        start_client(&alice, folder, QStringLiteral("offline-alice"), ALICE.name, server.host);
        QString trouble = finish_clients({&alice}, case_limit_ms());
        client_process bob;
        if (trouble.isEmpty()) {
            start_client(&bob, folder, QStringLiteral("late-bob"), BOB.name, server.host);
            trouble = finish_clients({&bob}, case_limit_ms());
        }
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        const QByteArray seen = read_all(folder.path(QStringLiteral("sync/backlog-seen")));
        if (!seen.isEmpty()) {
            const qint64 online = read_all(folder.path(QStringLiteral("sync/online"))).toLongLong();
            qInfo().noquote() << QStringLiteral("the backlog (%1 pacing) shown whole %2 ms after going online")
                                     .arg(product_pacing() ? "product" : "test")
                                     .arg(static_cast<double>(seen.toLongLong() - online) / 1000.0, 0, 'f', 1);
        }
    }

    void a_message_shows_delivered_once_the_partners_program_has_it_and_not_before() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(pair_up(folder, ALICE, BOB));
        server_process server;
        QVERIFY(start_server(folder, &server));
        const QString trouble = play_roles(folder, server, QStringLiteral("delivered-alice"), QStringLiteral("delivered-bob"));
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        // alice's program asked while bob's had not fetched yet, and was told nothing then.
        const QByteArray log = read_all(folder.path(QStringLiteral("server/server.log")));
        // Fetched by a poll, or by the waiting retrieve of a server that holds waits.
        const qsizetype polled = log.indexOf(" retrievingchattext bob YES ");
        const qsizetype fetched = polled > 0 ? polled : log.indexOf(" waitchattext bob Messages ");
        QVERIFY2(fetched > 0, log.constData());
        QVERIFY2(log.left(fetched).contains(" deliveredchattext alice Delivered "), log.constData());
    }

    void text_in_every_script_with_line_breaks_crosses_as_typed() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(pair_up(folder, ALICE, BOB));
        server_process server;
        QVERIFY(start_server(folder, &server));
        const QString trouble = play_roles(folder, server, QStringLiteral("utf8-alice"), QStringLiteral("utf8-bob"));
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    }

    void two_quick_sends_and_an_empty_enter_arrive_as_exactly_the_two() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(pair_up(folder, ALICE, BOB));
        server_process server;
        QVERIFY(start_server(folder, &server));
        const QString trouble = play_roles(folder, server, QStringLiteral("burst-alice"), QStringLiteral("burst-bob"));
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    }

    void the_longest_message_arrives_whole_and_one_without_credit_is_marked_not_sent() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        const account poor_alice{ALICE.name, ALICE.number, ALICE.password, 1};
        QVERIFY(pair_up(folder, poor_alice, BOB));
        server_process server;
        QVERIFY(start_server(folder, &server));
        const QString trouble = play_roles(folder, server, QStringLiteral("long-alice"), QStringLiteral("long-bob"));
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    }

    void both_quit_and_start_again_and_each_sees_the_earlier_conversation() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(pair_up(folder, ALICE, BOB));
        server_process server;
        QVERIFY(start_server(folder, &server));
        QString trouble = play_roles(folder, server, QStringLiteral("kept-alice"), QStringLiteral("kept-bob"));
        if (trouble.isEmpty()) {
            trouble = play_roles(folder, server, QStringLiteral("again-alice"), QStringLiteral("again-bob"));
        }
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        // Kept owner-only, and without the clear text.
        for (const QString& file : {QStringLiteral("alice/keys/history/bob.txt"), QStringLiteral("bob/keys/history/alice.txt")}) {
            QCOMPARE(mode_of(folder.path(file)), 0600);
            QVERIFY(!read_all(folder.path(file)).contains("keep this"));
        }
        QCOMPARE(mode_of(folder.path(QStringLiteral("alice/keys/history"))), 0700);
    }

    void quit_ends_the_program_in_time_against_a_dripping_chat_server() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE));
        QVERIFY(prepare_client(folder, ALICE, BOB.name, some_key()));
        QVERIFY(write_file(folder.path(QStringLiteral("sync/shared.key")), some_key(), OWNER_RW));
        dripping_server drip;
        QVERIFY(drip.port > 0);
        // The master server is real; the chat server it names only drips.
        const QString list = folder.path(QStringLiteral("server/list.txt"));
        QVERIFY(write_file(list, drip.host().toLatin1() + "\n", OWNER_RW));
        server_process server;
        QVERIFY(start_server(folder, &server, list));
        client_process alice;
        start_client(&alice, folder, QStringLiteral("drip-quit"), ALICE.name, server.host);
        const QString trouble = finish_clients({&alice}, case_limit_ms());
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        // The register hung on it, and the sign-off was tried there too.
        QVERIFY(drip.connections.load() >= 2);
        qInfo().noquote() << "Quit to the end of the program against a dripping server, ms:"
                          << read_all(folder.path(QStringLiteral("sync/quit-ms"))).constData();
    }

    // The real program over TLS, online and sending at once after it starts: fifty messages,
    // each marked sent before the next is typed; none may wait for a failed exchange, and the
    // server sees no connection that ended before its request. The time from each click on
    // "Send" to its "sent" mark is printed.
    void fifty_tls_sends_right_after_going_online() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE));
        QVERIFY(add_account(folder, BOB));
        QVERIFY(prepare_client(folder, ALICE, BOB.name, some_key()));
        QVERIFY(write_file(folder.path(QStringLiteral("sync/shared.key")), some_key(), OWNER_RW));
        const QString pki = folder.path(QStringLiteral("server/pki"));
        QDir().mkpath(pki);
        QVERIFY(write_file(pki + QStringLiteral("/server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n", OWNER_RW));
        const QString ec = QStringLiteral("ec_paramgen_curve:P-256");
        auto openssl = [](const QStringList& arguments) {
            QProcess p;
            p.start(QStringLiteral("openssl"), arguments);
            return p.waitForFinished(60'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        QVERIFY(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-days", "2", "-subj", "/CN=e2e CA",
                         "-keyout", pki + "/ca.key", "-out", pki + "/ca.pem"}));
        QVERIFY(openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                         pki + "/server.key", "-out", pki + "/server.csr"}));
        QVERIFY(openssl({"x509", "-req", "-days", "2", "-in", pki + "/server.csr", "-CA", pki + "/ca.pem", "-CAkey",
                         pki + "/ca.key", "-CAcreateserial", "-extfile", pki + "/server.ext", "-out",
                         pki + "/server.pem"}));
        QVERIFY(QFile::setPermissions(pki + QStringLiteral("/server.key"), OWNER_RW));
        server_process server;
        QVERIFY(start_server(folder, &server, {}, {}, QStringLiteral("server/server.log"),
                             {QStringLiteral("--tls-cert"), pki + QStringLiteral("/server.pem"),
                              QStringLiteral("--tls-key"), pki + QStringLiteral("/server.key")}));
        qputenv("ZUVICHAT_CA_FILE", (pki + QStringLiteral("/ca.pem")).toLocal8Bit());
        client_process alice;
        start_client(&alice, folder, QStringLiteral("tls-fifty"), ALICE.name, server.host);
        const QString trouble = finish_clients({&alice}, case_limit_ms());
        qunsetenv("ZUVICHAT_CA_FILE");
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
        const QByteArray log = read_all(folder.path(QStringLiteral("server/server.log")));
        QCOMPARE(log.count(" sendingchattext alice Sent "), 50);
        QVERIFY2(!log.contains(" incomplete "), log.constData());
        qInfo().noquote() << "TLS: from Send to the sent mark, ms:"
                          << read_all(folder.path(QStringLiteral("sync/tls-times"))).constData();
    }

    void update_is_refused_unless_signed_with_the_trusted_key() {
        case_folder folder;
        QVERIFY(folder.root.isValid());
        QVERIFY(add_account(folder, ALICE));
        QVERIFY(prepare_client(folder, ALICE));
        const QString keys = folder.path(QStringLiteral("server"));
        QCOMPARE(run_server_command({QStringLiteral("keygen"), keys + QStringLiteral("/trusted.pub"),
                                     keys + QStringLiteral("/trusted.sec")}), 0);
        QCOMPARE(run_server_command({QStringLiteral("keygen"), keys + QStringLiteral("/other.pub"),
                                     keys + QStringLiteral("/other.sec")}), 0);
        // Two small programs that say who they are; the launcher must start the installed one.
        const QString published = folder.path(QStringLiteral("publish"));
        QDir().mkpath(published);
        const QByteArray forged = "#!/bin/sh\necho forged update\n";
        // The genuine one is several of the pieces the server reads a download in (64 KiB each),
        // so that the client's copy is checked across their seams.
        const QByteArray genuine = "#!/bin/sh\necho ZuviChat 19 \"$@\"\nexit 0\n#" + QByteArray(300'000, 'z') + "\n";
        QVERIFY(write_file(published + QStringLiteral("/ZuviChat.000018.exe"), forged, OWNER_RW));
        QVERIFY(write_file(published + QStringLiteral("/ZuviChat.000019.exe"), genuine, OWNER_RW));
        QCOMPARE(run_server_command({QStringLiteral("publish"), QStringLiteral("--db"), folder.db(),
                                     published + QStringLiteral("/ZuviChat.000018.exe"), QStringLiteral("--key"),
                                     keys + QStringLiteral("/other.sec")}), 0);
        server_process server;
        QVERIFY(start_server(folder, &server));

        client_process updater;
        start_client(&updater, folder, QStringLiteral("updater"), ALICE.name, server.host,
                     {QStringLiteral("--update-key"), keys + QStringLiteral("/trusted.pub")});
        QString trouble;
        if (wait_for_sync_file(folder, QStringLiteral("refused.checked"), updater)) {
            // Published while the server runs, as an operator does.
            if (run_server_command({QStringLiteral("publish"), QStringLiteral("--db"), folder.db(),
                                    published + QStringLiteral("/ZuviChat.000019.exe"), QStringLiteral("--key"),
                                    keys + QStringLiteral("/trusted.sec")}) != 0 ||
                !write_file(folder.path(QStringLiteral("sync/trusted.published")), "", OWNER_RW)) {
                trouble = QStringLiteral("could not publish the trusted update\n");
            }
        }
        trouble += finish_clients({&updater}, case_limit_ms());
        QCOMPARE(stop_server(&server), 0);
        QVERIFY2(trouble.isEmpty(), qPrintable(trouble));

        const QString work = folder.path(ALICE.name);
        QCOMPARE(QDir(work + QStringLiteral("/bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("ZuviChat.000019.exe")});
        QCOMPARE(read_all(work + QStringLiteral("/bin/ZuviChat.000019.exe")), genuine);
        QCOMPARE(mode_of(work + QStringLiteral("/bin/ZuviChat.000019.exe")), 0755);
        QCOMPARE(read_all(work + QStringLiteral("/Run_ZuviChat.sh")), QByteArray("#!/bin/sh\nexec ./bin/ZuviChat.000019.exe \"$@\"\n"));
        QCOMPARE(mode_of(work + QStringLiteral("/Run_ZuviChat.sh")), 0755);
        // The launcher starts the installed program from the working folder.
        QProcess launcher;
        launcher.setWorkingDirectory(work);
        launcher.start(work + QStringLiteral("/Run_ZuviChat.sh"), {QStringLiteral("--from-launcher")});
        QVERIFY(launcher.waitForFinished(20'000));
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(launcher.readAllStandardOutput(), QByteArray("ZuviChat 19 --from-launcher\n"));
    }
};

QTEST_GUILESS_MAIN(e2e_test)
#include "e2e_test.moc"
