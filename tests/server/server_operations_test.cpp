// zuvichat-server as an operator runs it: /metrics read by the Prometheus client's own parser
// with its counters moving, /healthz turning 503 when the PostgreSQL under it goes, the service
// manager told of readiness, reloads and watchdog beats, root refused without --user and the
// change to --user nobody, and a full disk whose 500 names its cause in the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "postgres_test_cluster.h"
#include "server_test_support.h"

extern char** environ;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs program (ZUVICHAT_SERVER_BIN unless the first argument is a path of its own) with
// stdin from /dev/null, stdout and stderr into TAG.out and TAG.err of dir, and environment
// more added to this one's.
pid_t spawn_program(const temp_dir& dir, std::vector<std::string> args, const std::string& tag,
                    const std::vector<std::string>& more_environment = {}) {
    if (args.empty() || args[0].front() != '/') args.insert(args.begin(), ZUVICHAT_SERVER_BIN);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir.path + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir.path + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = more_environment;
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs an administration command to its end: its exit status.
int run_admin(const temp_dir& dir, const std::vector<std::string>& args, const std::string& input = "") {
    std::ofstream(dir.path + "/admin.in", std::ios::binary) << input;
    const std::string line = std::string(ZUVICHAT_SERVER_BIN) + " '" + [&] {
        std::string joined;
        for (const std::string& a : args) joined += (joined.empty() ? "" : "' '") + a;
        return joined;
    }() + "' < " + dir.path + "/admin.in > /dev/null 2>> " + dir.path + "/admin.err";
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Waits (at most 10 s) for a line of TAG.err holding marker; gives that line from marker on,
// or "" when none came.
std::string await_line(const temp_dir& dir, const std::string& tag, const std::string& marker) {
    for (int i = 0; i < 1'000; ++i) {
        const std::string err = read_text(dir.path + "/" + tag + ".err");
        const std::size_t at = err.find(marker);
        const std::size_t end = at == std::string::npos ? at : err.find('\n', at);
        if (end != std::string::npos) return err.substr(at, end - at);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// A server started with serve_args, its chat port and its metrics port (0 when it gave none).
struct running_server {
    pid_t pid = -1;
    int port = 0;
    int metrics_port = 0;
};

running_server start_serving(const temp_dir& dir, std::vector<std::string> serve_args, const std::string& tag,
                             const std::vector<std::string>& environment = {}) {
    running_server s;
    s.pid = spawn_program(dir, std::move(serve_args), tag, environment);
    const std::string chat = "serving on 127.0.0.1:", metrics = "metrics on http://127.0.0.1:";
    const std::string chat_line = await_line(dir, tag, chat);
    if (!chat_line.empty()) s.port = std::stoi(chat_line.substr(chat.size()));
    const std::string metrics_line = await_line(dir, tag, metrics);
    if (!metrics_line.empty()) s.metrics_port = std::stoi(metrics_line.substr(metrics.size()));
    return s;
}

void stop_serving(running_server* s) {
    if (s->pid <= 0) return;
    ::kill(s->pid, SIGTERM);
    wait_exit(s->pid);
    s->pid = -1;
}

std::vector<std::string> serve_args(const std::string& db, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"serve", "--db", db, "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GET path on the metrics address: the HTTP status and the body.
std::pair<int, std::string> get(int port, const std::string& path) {
    const std::string reply = raw_exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.0 ") != 0) return {0, reply};
    return {std::stoi(reply.substr(9, 3)), reply_body(reply)};
}

// The samples of a /metrics text as the Prometheus client's parser reads them, one a line:
// TYPE NAME{LABELS} VALUE (see parse_metrics.py); "" with the parser's complaint added to
// failure when it refuses the text.
std::string parsed_metrics(const temp_dir& dir, const std::string& text, std::string* failure) {
    std::ofstream(dir.path + "/metrics.txt", std::ios::binary) << text;
    const std::string line = std::string("/usr/bin/python3 ") + ZUVICHAT_METRICS_PARSER + " < " + dir.path +
                             "/metrics.txt > " + dir.path + "/parsed.txt 2> " + dir.path + "/parser.err";
    if (std::system(line.c_str()) != 0) {
        *failure = read_text(dir.path + "/parser.err");
        return "";
    }
    return read_text(dir.path + "/parsed.txt");
}

// The value of the sample "TYPE NAME{LABELS}" in parsed, or -1 when there is none.
double sample(const std::string& parsed, const std::string& type_name_labels) {
    const std::string key = "\n" + type_name_labels + " ";
    const std::string text = "\n" + parsed;
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

const std::string ALICE = regdata("alice", "alice-pw", "1001", "chatwith", "bob");
const std::string BOB = regdata("bob", "bob-pw", "1002", "chatwith", "alice");

void add_users(const temp_dir& dir, const std::string& db) {
    ASSERT_EQ(run_admin(dir, {"add-user", "--db", db, "alice", "1001", "50"}, "alice-pw\n"), 0);
    ASSERT_EQ(run_admin(dir, {"add-user", "--db", db, "bob", "1002", "50"}, "bob-pw\n"), 0);
}

TEST(ServerOperations, MetricsParseAndTheirCountersMove) {
    temp_dir dir;
    const std::string db = dir.path + "/chat.db";
    add_users(dir, db);
    running_server s = start_serving(dir, serve_args(db, serve_user_options()), "serve");
    ASSERT_GT(s.port, 0) << read_text(dir.path + "/serve.err");
    ASSERT_GT(s.metrics_port, 0) << read_text(dir.path + "/serve.err");

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(status_of(reply_body(post(s.port, "a=retrievingchattext&regdata=" + ALICE))), "NO");
    }
    EXPECT_EQ(status_of(reply_body(post(s.port, "a=sendingchattext&regdata=" + BOB + "&chatmsg=6a6701"))),
              "Sent Balance=49.");
    EXPECT_EQ(status_of(reply_body(post(s.port, "a=nosuchaction&regdata=" + BOB))), "FailBadRequest");
    // Refused by the listener itself, before any action.
    EXPECT_EQ(raw_exchange(s.port, "GET /chat/chatserv.php HTTP/1.0\r\n\r\n").substr(9, 3), "405");

    const auto [status, text] = get(s.metrics_port, "/metrics");
    ASSERT_EQ(status, 200) << text;
    std::string failure;
    const std::string parsed = parsed_metrics(dir, text, &failure);
    ASSERT_FALSE(parsed.empty()) << failure << "\n" << text;
    struct expected {
        std::string sample;
        double value;  // -2: present, any value
    } cases[] = {
        {"counter zuvichat_requests_total{action=\"retrievingchattext\",status=\"200\"}", 10},
        {"counter zuvichat_requests_total{action=\"sendingchattext\",status=\"200\"}", 1},
        {"counter zuvichat_requests_total{action=\"-\",status=\"400\"}", 1},
        {"histogram zuvichat_request_duration_seconds_count{action=\"retrievingchattext\"}", 10},
        {"histogram zuvichat_request_duration_seconds_bucket{action=\"retrievingchattext\",le=\"+Inf\"}", 10},
        {"histogram zuvichat_request_duration_seconds_sum{action=\"retrievingchattext\"}", -2},
        {"counter zuvichat_messages_queued_total{}", 1},
        {"counter zuvichat_messages_delivered_total{}", 0},
        {"counter zuvichat_password_checks_total{}", 2},  // one per user, then their hashes are known
        {"gauge zuvichat_password_checks_waiting{}", 0},
        {"counter zuvichat_store_errors_total{cause=\"disk_full\"}", 0},
        {"counter zuvichat_connections_refused_total{reason=\"busy\"}", 0},
        {"counter zuvichat_connections_refused_total{reason=\"method-not-allowed\"}", 1},
        {"gauge zuvichat_connections_open{}", -2},
        {"gauge process_resident_memory_bytes{}", -2},
        {"gauge process_open_fds{}", -2},
        {"counter process_cpu_seconds_total{}", -2},
    };
    for (const expected& c : cases) {
        const double v = sample(parsed, c.sample);
        if (c.value == -2) {
            EXPECT_GE(v, 0) << c.sample << "\n" << parsed;
        } else {
            EXPECT_EQ(v, c.value) << c.sample << "\n" << parsed;
        }
    }
    // No user name ever becomes a label.
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("bob"), std::string::npos);

    // Bob's retrieve hands the message out and its orderly close confirms it.
    EXPECT_EQ(status_of(reply_body(post(s.port, "a=retrievingchattext&regdata=" + ALICE))), "YES");
    double delivered = 0;
    for (int i = 0; i < 500 && delivered < 1; ++i) {
        delivered = sample(parsed_metrics(dir, get(s.metrics_port, "/metrics").second, &failure),
                           "counter zuvichat_messages_delivered_total{}");
        if (delivered < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(delivered, 1);

    // A connection held open, its request not yet sent, is counted as open.
    const int held = connect_loopback(s.port);
    ASSERT_GE(held, 0);
    double open_now = 0;
    for (int i = 0; i < 500 && open_now != 1; ++i) {
        open_now = sample(parsed_metrics(dir, get(s.metrics_port, "/metrics").second, &failure),
                          "gauge zuvichat_connections_open{}");
        if (open_now != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_now, 1);
    ::close(held);

    // What else the address answers.
    const struct {
        std::string request;
        std::string status_line;
    } others[] = {
        {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /chat/chatserv.php HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
        {"hello\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /metrics HTTP/1.0\r\n" + std::string(9'000, 'x'), "HTTP/1.0 431"},
    };
    for (const auto& o : others) {
        const std::string reply = raw_exchange(s.metrics_port, o.request);
        EXPECT_EQ(reply.compare(0, o.status_line.size(), o.status_line), 0) << o.request.substr(0, 40) << ": " << reply;
    }
    stop_serving(&s);
}

TEST(ServerOperations, HealthTurns503WithTheDatabaseGoneAndTheLogNamesTheCause) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    const std::string db = new_test_database("health");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    ASSERT_EQ(run_admin(dir, {"add-user", "--db", db, "alice", "1001", "50"}, "alice-pw\n"), 0);
    running_server s = start_serving(dir, serve_args(db, serve_user_options()), "serve");
    ASSERT_GT(s.metrics_port, 0) << read_text(dir.path + "/serve.err");
    EXPECT_EQ(get(s.metrics_port, "/healthz"), std::make_pair(200, std::string("ok\n")));

    ASSERT_TRUE(stop_test_postgres());
    const auto [status, cause] = get(s.metrics_port, "/healthz");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(cause.rfind("store: ", 0), 0u) << cause;
    const std::string reply = post(s.port, "a=register&regdata=" + regdata("alice", "alice-pw", "1001"));
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 500"), 0) << reply;
    EXPECT_FALSE(await_line(dir, "serve", "store: connection to PostgreSQL lost: ").empty())
        << read_text(dir.path + "/serve.err");
    std::string failure;
    EXPECT_GE(sample(parsed_metrics(dir, get(s.metrics_port, "/metrics").second, &failure),
                     "counter zuvichat_store_errors_total{cause=\"connection_lost\"}"),
              1)
        << failure;

    ASSERT_TRUE(start_test_postgres());
    int healthy = 0;
    for (int i = 0; i < 100 && healthy != 200; ++i) {
        healthy = get(s.metrics_port, "/healthz").first;
        if (healthy != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(healthy, 200);
    stop_serving(&s);
}

// A datagram socket standing for the service manager's notify socket.
struct notify_socket {
    int fd = -1;
    std::string path;
    explicit notify_socket(const std::string& at) : path(at) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~notify_socket() {
        if (fd >= 0) ::close(fd);
    }
    // The next message that is not a watchdog beat (or is one, when beats is set), within 10 s.
    std::string next(bool beats = false) const {
        char buffer[4096];
        for (int i = 0; i < 1'000; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            const std::string m(buffer, static_cast<std::size_t>(n));
            if ((m == "WATCHDOG=1") == beats) return m;
        }
        return "";
    }
};

TEST(ServerOperations, TheServiceManagerHearsReadyReloadingWatchdogAndStopping) {
    temp_dir dir;
    notify_socket manager(dir.path + "/notify");
    ASSERT_GE(manager.fd, 0);
    running_server s = start_serving(dir, serve_args(dir.path + "/chat.db", serve_user_options()), "serve",
                                     {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=200000"});
    ASSERT_GT(s.port, 0) << read_text(dir.path + "/serve.err");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(true), "WATCHDOG=1");
    ::kill(s.pid, SIGHUP);
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(true), "WATCHDOG=1");
    ::kill(s.pid, SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(wait_exit(s.pid), 0);
}

TEST(ServerOperations, RootIsRefusedWithoutUserAndBecomesTheUserNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be refused as root and to change user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    temp_dir dir;
    const std::string db = dir.path + "/chat.db";
    const struct {
        std::vector<std::string> more;
        std::string says;
    } refused[] = {
        {{}, "--user NAME"},
        {{"--user", "no-such-user-here"}, "no such user"},
    };
    for (const auto& r : refused) {
        const pid_t pid = spawn_program(dir, with(serve_args(db), r.more), "refused");
        EXPECT_EQ(wait_exit(pid), 2) << r.says;
        EXPECT_NE(read_text(dir.path + "/refused.err").find(r.says), std::string::npos)
            << read_text(dir.path + "/refused.err");
    }
    EXPECT_NE(::access(db.c_str(), F_OK), 0);  // refused before the database was opened
    // Not started as root, it may name only the user it is.
    const pid_t not_root = spawn_program(
        dir, with({"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                   ZUVICHAT_SERVER_BIN},
                  with(serve_args(db), {"--user", "daemon"})),
        "not-root");
    EXPECT_EQ(wait_exit(not_root), 2);
    EXPECT_NE(read_text(dir.path + "/not-root.err").find("only root may become another user"), std::string::npos)
        << read_text(dir.path + "/not-root.err");

    // The folder is the service user's, as the unit's state folder is.
    ASSERT_EQ(::chown(dir.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    running_server s = start_serving(dir, serve_args(db, {"--user", "nobody"}), "serve");
    ASSERT_GT(s.port, 0) << read_text(dir.path + "/serve.err");
    const std::string status = read_text("/proc/" + std::to_string(s.pid) + "/status");
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    for (const std::string& line : {"Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid,
                                    "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid,
                                    std::string("CapEff:\t0000000000000000"), std::string("CapPrm:\t0000000000000000")}) {
        EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
    }
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);  // made by the server after the change
    EXPECT_NE(reply_body(post(s.port, "a=serverlistplain")).find("127.0.0.1:"), std::string::npos);
    EXPECT_EQ(get(s.metrics_port, "/healthz").first, 200);
    stop_serving(&s);
    ::chown(dir.path.c_str(), 0, 0);
}

TEST(ServerOperations, ASendOnAFullDiskGets500AndTheLogNamesTheCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a small file system of its own";
    temp_dir dir;
    const std::string seed = dir.path + "/seed.db", disk = dir.path + "/disk", db = disk + "/chat.db";
    add_users(dir, seed);
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    // A file system of 512 KiB in a mount namespace of the server's own, so that nothing is
    // left mounted whatever becomes of the test.
    const std::string script = "mount -t tmpfs -o size=512k,mode=0700 zuvichat-full \"$1\" && cp \"$2\" \"$1\"/chat.db "
                               "&& shift 2 && exec \"$@\"";
    running_server s = start_serving(
        dir, with({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", disk, seed,
                   ZUVICHAT_SERVER_BIN},
                  serve_args(db, serve_user_options())),
        "serve");
    if (s.port == 0) GTEST_SKIP() << "no tmpfs of its own here: " << read_text(dir.path + "/serve.err");

    EXPECT_EQ(status_of(reply_body(post(s.port, "a=sendingchattext&regdata=" + BOB + "&chatmsg=6a6701"))),
              "Sent Balance=49.");
    // Fill what is left of the disk, through the server's own view of it.
    const std::string filler = "/proc/" + std::to_string(s.pid) + "/root" + disk + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << filler;
    const std::string block(4096, 'x');
    bool full = false;
    for (int i = 0; i < 1'000 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    ::close(fd);
    ASSERT_TRUE(full);

    const std::string reply = post(s.port, "a=sendingchattext&regdata=" + BOB + "&chatmsg=6a6702");
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 500"), 0) << reply;
    EXPECT_EQ(status_of(reply_body(reply)), "FailServerError");
    EXPECT_FALSE(await_line(dir, "serve", "store: database or disk is full").empty())
        << read_text(dir.path + "/serve.err");
    // What only needs a read still works: bob's retrieve, with nothing queued for him.
    EXPECT_EQ(status_of(reply_body(post(s.port, "a=retrievingchattext&regdata=" + BOB))), "NO");
    std::string failure;
    EXPECT_GE(sample(parsed_metrics(dir, get(s.metrics_port, "/metrics").second, &failure),
                     "counter zuvichat_store_errors_total{cause=\"disk_full\"}"),
              1)
        << failure;
    stop_serving(&s);
}

}  // namespace
