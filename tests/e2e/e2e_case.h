// The processes and folders of an end-to-end case: the chat server as a child process (and a
// server that only drips), the accounts, the clients' working folders, e2e_client processes
// with a session bus of their own when asked, and waiting for them all within the case's time.
// Inline, for the one test program (e2e_test.cpp) that plays its cases with them.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "postgres_test_cluster.h"

namespace e2e {

inline const QString SERVER_PROGRAM = QStringLiteral(ZUVICHAT_SERVER_BIN);
inline const QString CLIENT_PROGRAM = QStringLiteral(E2E_CLIENT_BIN);

inline bool product_pacing() { return qEnvironmentVariableIntValue("ZUVICHAT_E2E_PRODUCT_PACING") == 1; }

inline int rounds() {
    const int asked = qEnvironmentVariableIntValue("ZUVICHAT_E2E_ROUNDS");
    return asked > 0 ? asked : 3;
}

// Whole-case limit for the clients; the clients' own waits are shorter, so they fail first.
inline int case_limit_ms() { return product_pacing() ? 600'000 : 180'000; }

inline QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool write_file(const QString& path, const QByteArray& content, QFile::Permissions permissions) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) return false;
    return QFile::setPermissions(path, permissions);
}

constexpr QFile::Permissions OWNER_RW = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions OWNER_RWX = OWNER_RW | QFile::ExeOwner;

// The file's permission bits as the octal mode a user reads them in (0755).
inline int mode_of(const QString& path) {
    const QFile::Permissions p = QFileInfo(path).permissions();
    const QFile::Permission bits[9] = {QFile::ReadOwner, QFile::WriteOwner, QFile::ExeOwner,
                                       QFile::ReadGroup, QFile::WriteGroup, QFile::ExeGroup,
                                       QFile::ReadOther, QFile::WriteOther, QFile::ExeOther};
    int mode = 0;
    for (QFile::Permission bit : bits) mode = mode * 2 + (p.testFlag(bit) ? 1 : 0);
    return mode;
}

// Runs an administration command of the server; gives its exit code (-1 when it did not run).
inline int run_server_command(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(SERVER_PROGRAM, arguments);
    if (!process.waitForStarted(20'000)) return -1;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished(5'000);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    if (process.exitCode() != 0) qWarning() << arguments << process.readAllStandardError();
    return process.exitCode();
}

// One case's folder: the server's database and log, the sync folder, one folder per client.
struct case_folder {
    QTemporaryDir root;
    QString path(const QString& name) const { return root.filePath(name); }
    QString sync() const { return root.filePath(QStringLiteral("sync")); }
    QString db() const { return root.filePath(QStringLiteral("server/zuvichat-server.db")); }
    case_folder() {
        if (qEnvironmentVariableIntValue("ZUVICHAT_E2E_KEEP") == 1) {
            root.setAutoRemove(false);
            qInfo().noquote() << "kept for inspection:" << root.path();
        }
        QDir(root.path()).mkpath(QStringLiteral("sync"));
        QDir(root.path()).mkpath(QStringLiteral("server"));
    }
};

struct account {
    QString name;
    QString number;
    QByteArray password;
    int balance;
};

inline const account ALICE{QStringLiteral("alice"), QStringLiteral("1001"), "Alice's pw & more", 100};
inline const account BOB{QStringLiteral("bob"), QStringLiteral("1002"), "b0b-%2C-secret=1", 50};

// db: the database's path or connection string; the case folder's SQLite file when empty.
inline bool add_account(const case_folder& folder, const account& user, const QString& db = {}) {
    return run_server_command({QStringLiteral("add-user"), QStringLiteral("--db"), db.isEmpty() ? folder.db() : db,
                               user.name, user.number, QString::number(user.balance)},
                              user.password + "\n") == 0;
}

// A client's working folder as a user leaves it after saving the settings page (and, when a
// partner is given, with that partner in the address book).
inline bool prepare_client(const case_folder& folder, const account& user, const QString& partner = {},
                    const QByteArray& key = {}) {
    const QString dir = folder.path(user.name);
    QDir().mkpath(dir + QStringLiteral("/settings"));
    QDir().mkpath(dir + QStringLiteral("/keys"));
    QFile::setPermissions(dir + QStringLiteral("/settings"), OWNER_RWX);
    QFile::setPermissions(dir + QStringLiteral("/keys"), OWNER_RWX);
    bool ok = write_file(dir + QStringLiteral("/settings/my_username.txt"), user.name.toLatin1(), OWNER_RW) &&
              write_file(dir + QStringLiteral("/settings/my_userpw.txt"), user.password, OWNER_RW) &&
              write_file(dir + QStringLiteral("/settings/my_acctnum.txt"), user.number.toLatin1(), OWNER_RW);
    if (ok && !partner.isEmpty()) {
        ok = write_file(dir + QStringLiteral("/keys/%1.txt").arg(partner.left(1)), partner.toLatin1() + ',' + key + ";\r\n",
                        OWNER_RW);
    }
    return ok;
}

// The chat server as a child process on a free loopback port.
struct server_process {
    QProcess process;
    QString host;  // 127.0.0.1:PORT, or https://127.0.0.1:PORT
};

// db as for add_account; log: the server's log in the case folder; more: further options of
// serve (with --tls-cert the server is named https://127.0.0.1:PORT).
inline bool start_server(const case_folder& folder, server_process* server, const QString& server_list = {},
                  const QString& db = {}, const QString& log = QStringLiteral("server/server.log"),
                  const QStringList& more = {}) {
    server->process.setStandardErrorFile(folder.path(log));
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--db"), db.isEmpty() ? folder.db() : db,
                          QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")};
    if (!server_list.isEmpty()) arguments << QStringLiteral("--server-list") << server_list;
    arguments << more;
    const QString scheme = more.contains(QStringLiteral("--tls-cert")) ? QStringLiteral("https://") : QString();
    // Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
    if (::geteuid() == 0) arguments << QStringLiteral("--user") << QStringLiteral("root");
    server->process.start(SERVER_PROGRAM, arguments);
    if (!server->process.waitForStarted(20'000)) return false;
    const QByteArray marker = "serving on " + scheme.toLatin1() + "127.0.0.1:";
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30'000 && server->process.state() == QProcess::Running) {
        const QByteArray text = read_all(folder.path(log));
        const qsizetype at = text.indexOf(marker);
        const qsizetype end = at < 0 ? -1 : text.indexOf(' ', at + marker.size());
        if (end > 0) {
            const QByteArray port = text.mid(at + marker.size(), end - at - marker.size());
            server->host = scheme + QStringLiteral("127.0.0.1:") + QString::fromLatin1(port);
            return port.toInt() > 0;
        }
        QThread::msleep(10);
    }
    return false;
}

// Stops the server as its operator would (SIGTERM) and gives its exit code.
inline int stop_server(server_process* server) {
    if (server->process.state() == QProcess::NotRunning) return -1;
    server->process.terminate();
    if (!server->process.waitForFinished(30'000)) {
        server->process.kill();
        server->process.waitForFinished(5'000);
        return -1;
    }
    return server->process.exitStatus() == QProcess::NormalExit ? server->process.exitCode() : -1;
}

// One e2e_client process in the working folder of its user.
struct client_process {
    QString role;
    QString log;
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
};

// A session bus of the case's own (a dbus-daemon started for it and stopped with it), for a
// client whose desktop notifications the case looks at.
struct private_session_bus {
    QProcess daemon;
    QString address;

    bool start() {
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address=1")});
        if (!daemon.waitForStarted(10'000)) return false;
        for (int i = 0; i < 100 && !daemon.canReadLine(); ++i) daemon.waitForReadyRead(100);
        address = QString::fromLatin1(daemon.readLine()).trimmed();
        return !address.isEmpty();
    }
    ~private_session_bus() {
        daemon.terminate();
        if (!daemon.waitForFinished(5'000)) daemon.kill();
        daemon.waitForFinished(5'000);
    }
};

// session_bus: the address of the bus the client's desktop notifications go to; none when
// empty (nothing of a test then reaches the user's own desktop).
inline void start_client(client_process* client, const case_folder& folder, const QString& role, const QString& user,
                  const QString& host, QStringList extra = {}, const QString& session_bus = {}) {
    client->role = role;
    client->log = folder.path(QStringLiteral("sync/%1.log").arg(role));
    QDir().mkpath(folder.path(user));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZUVICHAT_SERVER_HOST"), host);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (!session_bus.isEmpty()) environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session_bus);
    // Qt wants a private runtime folder; the case's own keeps the logs free of its complaint.
    const QString runtime = folder.path(QStringLiteral("sync/runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, OWNER_RWX);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    QStringList arguments{role, QStringLiteral("--sync"), folder.sync()};
    if (product_pacing()) arguments << QStringLiteral("--product-pacing");
    arguments << extra;
    client->process->setProcessEnvironment(environment);
    client->process->setWorkingDirectory(folder.path(user));
    client->process->setProcessChannelMode(QProcess::MergedChannels);
    client->process->setStandardOutputFile(client->log);
    client->process->start(CLIENT_PROGRAM, arguments);
}

// Waits for every client to end (bounded); as soon as one ends otherwise than with 1, the
// others are stopped so a failure shows at once. Gives "" or what went wrong, with the logs.
inline QString finish_clients(std::vector<client_process*> clients, int limit_ms) {
    QString trouble;
    QElapsedTimer clock;
    clock.start();
    auto running = [&] {
        return std::any_of(clients.begin(), clients.end(),
                           [](client_process* c) { return c->process->state() != QProcess::NotRunning; });
    };
    while (running()) {
        for (client_process* c : clients) {
            if (c->process->state() == QProcess::NotRunning) continue;
            if (!c->process->waitForFinished(20)) continue;
            if (c->process->exitStatus() != QProcess::NormalExit || c->process->exitCode() != 1) {
                trouble += QStringLiteral("%1 ended with %2\n").arg(c->role).arg(c->process->exitCode());
            }
        }
        if (clock.elapsed() > limit_ms + 60'000) {
            trouble += QStringLiteral("a client could not be stopped\n");
            break;
        }
        if (!trouble.isEmpty() || clock.elapsed() > limit_ms) {
            for (client_process* c : clients) {
                if (c->process->state() == QProcess::NotRunning) continue;
                trouble += QStringLiteral("%1 was stopped\n").arg(c->role);
                c->process->kill();
                c->process->waitForFinished(5'000);
            }
        }
    }
    if (!trouble.isEmpty()) {
        for (client_process* c : clients) trouble += QStringLiteral("--- %1:\n%2").arg(c->role, QString::fromLocal8Bit(read_all(c->log)));
    }
    return trouble;
}

// A file of the sync folder appearing while the client that makes it runs.
inline bool wait_for_sync_file(const case_folder& folder, const QString& name, const client_process& maker) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < case_limit_ms()) {
        if (QFileInfo::exists(folder.path(QStringLiteral("sync/") + name))) return true;
        if (maker.process->state() == QProcess::NotRunning) return false;
        QThread::msleep(10);
    }
    return false;
}

// A chat server that takes every request and then answers one byte a second, never finishing:
// an exchange with it ends only by its deadline or a cut.
struct dripping_server {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::vector<std::thread> drips;

    dripping_server() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_fd, 8) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            return;
        }
        port = ntohs(at.sin_port);
        acceptor = std::thread([this] {
            while (!stopping.load()) {
                pollfd ready{listen_fd, POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0) continue;
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++connections;
                drips.emplace_back([this, fd] {
                    char request[4096];
                    pollfd in{fd, POLLIN, 0};
                    if (::poll(&in, 1, 1'000) > 0) (void)::recv(fd, request, sizeof request, MSG_DONTWAIT);
                    while (!stopping.load() && ::send(fd, "H", 1, MSG_NOSIGNAL) == 1) {
                        for (int waited = 0; waited < 1'000 && !stopping.load(); waited += 10) QThread::msleep(10);
                    }
                    ::close(fd);
                });
            }
        });
    }
    ~dripping_server() {
        stopping = true;
        if (acceptor.joinable()) acceptor.join();
        for (std::thread& t : drips) t.join();
        if (listen_fd >= 0) ::close(listen_fd);
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
};

// A shared key as the users would make and exchange it.
inline QByteArray some_key() { return "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h"; }

// Two partners who have exchanged a key: their accounts on the server, their clients' folders
// with each other in the address book, and the key where the roles find it.
inline bool pair_up(const case_folder& folder, const account& a, const account& b) {
    return add_account(folder, a) && add_account(folder, b) && prepare_client(folder, a, b.name, some_key()) &&
           prepare_client(folder, b, a.name, some_key()) &&
           write_file(folder.path(QStringLiteral("sync/shared.key")), some_key(), OWNER_RW);
}

// Plays alice's and bob's roles against the server to their end: empty when both ended well,
// else what went wrong.
inline QString play_roles(const case_folder& folder, const server_process& server, const QString& alice_role,
                   const QString& bob_role) {
    client_process alice, bob;
    start_client(&alice, folder, alice_role, ALICE.name, server.host);
    start_client(&bob, folder, bob_role, BOB.name, server.host);
    return finish_clients({&alice, &bob}, case_limit_ms());
}

// Milliseconds from the click on "Send" (sent-N) to the text shown on the other side (seen-N).
inline double send_to_appearance_ms(const case_folder& folder, const QString& number) {
    const qint64 sent = read_all(folder.path(QStringLiteral("sync/sent-") + number)).toLongLong();
    const qint64 seen = read_all(folder.path(QStringLiteral("sync/seen-") + number)).toLongLong();
    return static_cast<double>(seen - sent) / 1000.0;
}

inline void report_timings(const std::vector<double>& samples) {
    if (samples.empty()) return;
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    QString line = QStringLiteral("send to appearance (%1 pacing), ms:").arg(product_pacing() ? "product" : "test");
    for (double ms : samples) line += QStringLiteral(" %1").arg(ms, 0, 'f', 1);
    line += QStringLiteral("; median %1 over %2 messages").arg(median, 0, 'f', 1).arg(n);
    qInfo().noquote() << line;
}

}  // namespace e2e
