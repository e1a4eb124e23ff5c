// A PostgreSQL of its own for one test program (see postgres_test_cluster.h).
#include "postgres_test_cluster.h"

#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

// Runs a private PostgreSQL server for one test program and hands out fresh databases on it. The
// first call of test_postgres makes a temporary folder, starts a guard shell, then runs initdb and
// pg_ctl, and the one static cluster record keeps the result for later calls. The guard holds the
// read end of a pipe whose write end stays in this process, so its clean-up hangs on that pipe
// closing. Failures are kept as text in the record instead of being thrown.
extern char** environ;

namespace {

// The newest PostgreSQL's programs that Debian installs, or "" when none.
std::string postgres_bin_dir() {
    glob_t g{};
    std::string found;
    // glob sorts its matches as text and the last one is taken: with 15 and 17 installed that is
    // 17's initdb, and cutting "/initdb" leaves /usr/lib/postgresql/17/bin.
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        found = g.gl_pathv[g.gl_pathc - 1];
        found.resize(found.size() - std::string("/initdb").size());
    }
    globfree(&g);
    return found;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program as the cluster's user, its output into log; gives its exit status (-1 when it
// did not run or ended on a signal).
int run_as_cluster_user(std::vector<std::string> args, const std::string& log) {
    // posix_spawn does not search PATH, so the program must be given as a full path. The "--" ends
    // runuser's own options, leaving -D and the like to the program.
    if (::geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets initdb and the later pg_ctl calls share one log, which the failure messages
    // read back.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int g_guard_pipe = -1;  // its other end is the guard's standard input
pid_t g_guard = -1;

// At a normal end: the guard sees its input close, stops the server and removes the folder.
void stop_cluster_at_exit() {
    // Negative means no guard was started, or its pipe is already closed.
    if (g_guard_pipe < 0) return;
    ::close(g_guard_pipe);
    g_guard_pipe = -1;
    int status = 0;
    // Waiting here means the folder is gone before the program has finished exiting.
    waitpid(g_guard, &status, 0);
}

// Starts the guard: a shell that waits for the end of its input (this process ending, whichever
// way), then stops the server at once and removes the folder.
bool start_guard(const std::string& bin, const std::string& folder) {
    int fds[2];
    // Close-on-exec keeps the write end out of initdb, pg_ctl and the server. If the server
    // inherited it, the guard would not see its input end while the server ran. The adddup2 below
    // gives the guard a descriptor 0 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string runner = ::geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : "";
    // cat returns when the pipe closes. The semicolons let rm run even when pg_ctl fails, as it
    // does when no server was started yet. An immediate stop skips the shutdown checkpoint, which
    // is no loss for data about to be deleted.
    std::string script = "cat >/dev/null; " + runner + "'" + bin + "/pg_ctl' -D '" + folder +
                         "/data' -m immediate stop >/dev/null 2>&1; rm -rf '" + folder + "'";
    std::vector<std::string> args = {"/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a ^C to the tests leaves it to clean up
    int rc = posix_spawn(&g_guard, "/bin/sh", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return false;
    }
    g_guard_pipe = fds[1];
    std::atexit(stop_cluster_at_exit);
    return true;
}

// Each early return leaves running false and a reason in why_not. The guard starts before initdb,
// so a failure or crash during setup still gets the folder removed.
void start(postgres_test_cluster* c) {
    const std::string bin = postgres_bin_dir();
    if (bin.empty()) {
        c->why_not = "no /usr/lib/postgresql/*/bin/initdb (Debian's postgresql package is not installed)";
        return;
    }
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr || ::access("/usr/sbin/runuser", X_OK) != 0) {
            c->why_not = "running as root without a postgres user or runuser to run PostgreSQL as";
            return;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    std::string pattern = "/tmp/zuvichat-pg-XXXXXX";
    // mkdtemp replaces the X's in place and makes a folder only its owner can enter, hence the
    // chown to the user the server runs as.
    if (mkdtemp(pattern.data()) == nullptr || ::chown(pattern.c_str(), uid, gid) != 0) {
        c->why_not = "cannot make a folder for the cluster under /tmp";
        return;
    }
    c->folder = pattern;
    c->socket_dir = pattern;
    if (!start_guard(bin, c->folder)) {
        c->why_not = "cannot start the process that stops the cluster at the end";
        return;
    }
    const std::string log = c->folder + "/setup.log";
    if (run_as_cluster_user({bin + "/initdb", "-D", c->folder + "/data", "-A", "trust", "-U", "postgres", "-E",
                             "UTF8", "--locale=C", "--no-sync"},
                            log) != 0) {
        c->why_not = "initdb failed: " + read_text(log);
        return;
    }
    // No TCP at all: the socket in the folder. fsync off: the tests kill servers of ours, never
    // this one, and the machine is shared.
    c->bin = bin;
    // Kept in the record because a later start must pass the same options again. The short
    // deadlock_timeout makes the server look for a deadlock after 50 ms of waiting instead of its
    // default second.
    const std::string settings = "-k " + c->socket_dir +
                                 " -c listen_addresses='' -c fsync=off -c max_connections=300"
                                 " -c shared_buffers=32MB -c deadlock_timeout=50ms";
    c->settings = settings;
    // -w waits up to 60 seconds for the server to accept connections, so running is set only once
    // tests can connect.
    if (run_as_cluster_user({bin + "/pg_ctl", "-D", c->folder + "/data", "-l", c->folder + "/server.log", "-w",
                             "-t", "60", "-o", settings, "start"},
                            log) != 0) {
        c->why_not = "pg_ctl start failed: " + read_text(log) + read_text(c->folder + "/server.log");
        return;
    }
    c->running = true;
}

// For statements that return no rows: a SELECT would give PGRES_TUPLES_OK and count as failed. The
// message belongs to the result, so it is copied before PQclear.
bool exec_on(PGconn* conn, const std::string& sql, std::string* error) {
    PGresult* r = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) *error = PQresultErrorMessage(r);
    PQclear(r);
    return ok;
}

}  // namespace

postgres_test_cluster& test_postgres() {
    static postgres_test_cluster cluster;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failed start is not repeated by each test.
        tried = true;
        start(&cluster);
    }
    return cluster;
}

std::string new_test_database(const std::string& name, std::string* why) {
    postgres_test_cluster& c = test_postgres();
    if (why == nullptr) why = &c.last_error;
    if (!c.running) {
        *why = "no PostgreSQL: " + c.why_not;
        return "";
    }
    // Connects to the "postgres" database, since a database cannot be dropped from within itself.
    // The warning level silences the notice DROP gives when there is nothing to drop.
    PGconn* conn = PQconnectdb(
        ("host=" + c.socket_dir + " dbname=postgres user=postgres options='-c client_min_messages=warning'").c_str());
    std::string error;
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) error = PQerrorMessage(conn);
    // Two separate calls, because PostgreSQL runs several statements sent in one string as one
    // transaction and refuses both of these inside one.
    ok = ok && exec_on(conn, "DROP DATABASE IF EXISTS " + name, &error) &&
         exec_on(conn, "CREATE DATABASE " + name, &error);
    PQfinish(conn);
    if (!ok) {
        *why = "cannot create the database " + name + ": " + error;
        return "";
    }
    return "postgresql:///" + name + "?host=" + c.socket_dir + "&user=postgres";
}

// Only builds the text; the database must already have been made by new_test_database.
std::string test_database_keywords(const std::string& name) {
    return "pg:host=" + test_postgres().socket_dir + " dbname=" + name + " user=postgres";
}

// running stays true after a stop: it says that setup succeeded, not that the server is up, and
// start_test_postgres relies on that. The data folder stays, so the databases are there again
// after the restart.
bool stop_test_postgres() {
    postgres_test_cluster& c = test_postgres();
    return c.running && run_as_cluster_user({c.bin + "/pg_ctl", "-D", c.folder + "/data", "-m", "fast", "-w", "stop"},
                                            c.folder + "/setup.log") == 0;
}

bool start_test_postgres() {
    postgres_test_cluster& c = test_postgres();
    // Without the saved settings the server would not put its socket in the cluster's folder, and
    // the connection strings already handed out would stop working.
    return c.running && run_as_cluster_user({c.bin + "/pg_ctl", "-D", c.folder + "/data", "-l", c.folder + "/server.log",
                                             "-w", "-t", "60", "-o", c.settings, "start"},
                                            c.folder + "/setup.log") == 0;
}
