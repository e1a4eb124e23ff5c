// The zuvichat-server program as its users run it: --help, the administration commands and
// their refusals (exit status 2), the first run without a server list, a signed update
// published and served, acknowledged messages surviving a kill -9 (also in the middle of
// concurrent sends), the modes of its folder and files, the verified credentials kept across a
// graceful restart, a taken address (exit status 1), a header flood against its memory, and the
// clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "server/hex_text.h"
#include "server_test_support.h"

// Each test works in its own temp_dir and starts the built binary through spawn_server, either to
// its end with run or in the background with serve. It then judges the program by exit status, by
// the captured output files and by the replies that post brings back over HTTP. serve learns the
// port from the start line in the tag's .err file, and stop signals and reaps the process. Output
// files are named by tag, so servers whose logs are both needed take different tags. The restart
// tests stop the first server before the second opens the same database.
extern char** environ;

namespace {

// status stays -1 when the program could not be started or was ended by a signal, a value no
// normal exit can give.
struct run_result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string and no error, so a loop that polls a log just
// finds nothing in it yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// child started next reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Starts the program with stdin from a file and stdout, stderr into files of dir.
pid_t spawn_server(const temp_dir& dir, const std::vector<std::string>& args, const std::string& input,
                   const std::string& tag) {
    // Standard input ends right after this text. An empty input is therefore an immediate end of
    // file, which is how the "no password" case is made, and the program never waits for a
    // terminal.
    write_text(dir.path + "/" + tag + ".in", input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (dir.path + "/" + tag + ".in").c_str(), O_RDONLY, 0);
    // O_TRUNC empties what an earlier process with the same tag wrote. Without it serve could find
    // an old start line and return a dead server's port.
    posix_spawn_file_actions_addopen(&fa, 1, (dir.path + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir.path + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The arguments are copied because posix_spawn wants pointers to non-const characters. The
    // vector must not change once argv points into its strings.
    std::vector<std::string> all = {ZUVICHAT_SERVER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and leaves errno alone, and pid counts only when that
    // number is 0. The child inherits the test's umask and resource limits, which the file mode
    // and open file limit tests depend on.
    int rc = posix_spawn(&pid, ZUVICHAT_SERVER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits without a time limit, so it suits only commands that end by themselves. Each call
// overwrites the run.out and run.err of the call before, so earlier output lives on only in the
// returned result. Output goes to files and not pipes, so a long text cannot block the child.
run_result run(const temp_dir& dir, const std::vector<std::string>& args, const std::string& input = "") {
    run_result r;
    pid_t pid = spawn_server(dir, args, input, "run");
    if (pid < 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash becomes -1 here and so cannot pass for an expected refusal with status 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(dir.path + "/run.out");
    r.err = read_text(dir.path + "/run.err");
    return r;
}

// A serving child process and the port it reported.
struct served {
    // port stays 0 until the start line was read, so tests check it before they post. pid is -1
    // after a failed start and after stop.
    pid_t pid = -1;
    int port = 0;
};

// Starts "serve --db DB" with the extra arguments (by default a loopback port of its choosing)
// and waits for its start line, whose address begins with listen_host.
served serve(const temp_dir& dir, const std::string& db, const std::string& tag,
             const std::vector<std::string>& extra = {"--listen", "127.0.0.1:0"},
             const std::string& listen_host = "127.0.0.1") {
    served s;
    std::vector<std::string> args = {"serve", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& o : serve_user_options()) args.push_back(o);
    s.pid = spawn_server(dir, args, "", tag);
    if (s.pid < 0) return s;
    const std::string marker = "serving on " + listen_host + ":";
    for (int i = 0; i < 500 && s.pid > 0; ++i) {
        std::string err = read_text(dir.path + "/" + tag + ".err");
        std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            s.port = std::stoi(err.substr(at + marker.size()));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
}

// Waits (at most 5 s) until the server's standard error holds count lines with every one of
// parts.
bool wait_for_err_lines(const temp_dir& dir, const std::string& tag, const std::vector<std::string>& parts,
                        std::size_t count) {
    // Each round reads the whole log again and counts from zero, so a line seen in two rounds is
    // not counted twice.
    for (int i = 0; i < 500; ++i) {
        std::istringstream err(read_text(dir.path + "/" + tag + ".err"));
        std::size_t found = 0;
        for (std::string line; std::getline(err, line);) {
            bool all = true;
            // The parts may stand anywhere in the line and in any order.
            for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) ++found;
        }
        if (found >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Blocks until the process has ended, so what it writes on its way out is complete when this
// returns. The result is the exit status, or the negated signal number when a signal ended it:
// SIGKILL gives -9. -100 stands for neither.
int stop(served* s, int signal_number) {
    kill(s->pid, signal_number);
    int status = 0;
    waitpid(s->pid, &status, 0);
    // Once reaped, the number may be given to an unrelated process, so it is not kept.
    s->pid = -1;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
}

TEST(ServerProgram, HelpDescribesEveryCommandAndOption) {
    temp_dir dir;
    run_result r = run(dir, {"--help"});
    EXPECT_EQ(r.status, 0);
    // Besides commands and options, the help must say where the password is read from and which
    // modes the files and folders get.
    for (const char* word : {"serve", "add-user", "set-balance", "keygen", "publish", "--db", "--listen",
                             "--server-list", "--threads", "--max-connections", "--max-connections-per-address",
                             "--verified-cache", "--key", "--help", "standard input", "0600", "0700"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST(ServerProgram, BadInputGivesOneClearErrorAndStatus2) {
    temp_dir dir;
    const std::string db = dir.path + "/s.db";
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "bob", "1002", "5"}, "pw\n").status, 0);
    write_text(dir.path + "/text.txt", "not a database at all, only a text file of some length here");
    write_text(dir.path + "/bad.key", "abcd\n");
    write_text(dir.path + "/empty-list.txt", "\n\n");
    write_text(dir.path + "/ZuviChat.000018.exe", "program");
    struct bad_case {
        std::vector<std::string> args;
        std::string input;
        std::string says;
    } cases[] = {
        {{}, "", "no command"},
        {{"frobnicate"}, "", "unknown command"},
        {{"serve", "--port", "80"}, "", "unknown option --port"},
        {{"serve", "--listen"}, "", "needs a value"},
        {{"serve", "--listen", "127.0.0.1"}, "", "--listen"},
        {{"serve", "--threads", "0"}, "", "--threads"},
        {{"serve", "--max-connections", "0"}, "", "--max-connections"},
        {{"serve", "--max-connections-per-address", "1e3"}, "", "--max-connections-per-address"},
        {{"serve", "--db", db, "--server-list", dir.path + "/missing.txt"}, "", "server list"},
        {{"serve", "--db", db, "--server-list", dir.path + "/empty-list.txt"}, "", "names no server"},
        {{"serve", "--db", dir.path + "/text.txt"}, "", "not a database"},
        {{"migrate", "--db", dir.path + "/text.txt"}, "", "not a database"},
        {{"copy-db", "--from", dir.path + "/text.txt", "--to", dir.path + "/copy.db"}, "", "not a database"},
        {{"serve", "--db", db, "--listen", "0.0.0.0:8080"}, "", "add --public-host HOST:PORT"},
        {{"serve", "--db", db, "--listen", "[::]:0"}, "", "add --public-host HOST:PORT"},
        {{"serve", "--db", db, "--listen", "0.0.0.0:0", "--public-host", "0.0.0.0:8080"}, "", "--public-host"},
        {{"serve", "--db", db, "--public-host", "chat.example.org"}, "", "--public-host"},
        {{"serve", "--db", db, "--public-host", "chat.example.org:0"}, "", "--public-host"},
        {{"serve", "--db", db, "--public-host", "a b:80"}, "", "--public-host"},
        {{"serve", "--db", db, "--public-host", "a:1", "--server-list", dir.path + "/empty-list.txt"}, "", "not both"},
        {{"add-user", "--db", db, "Bob", "1"}, "pw\n", "user name"},
        {{"add-user", "--db", db, "ann", "1%2C"}, "pw\n", "account number"},
        {{"add-user", "--db", db, "ann", "1", "-3"}, "pw\n", "balance"},
        {{"add-user", "--db", db, "ann", "1", "12x"}, "pw\n", "balance"},
        {{"add-user", "--db", db, "ann", "1"}, "", "no password"},
        {{"add-user", "--db", db, "ann", "1"}, "\n", "empty"},
        {{"add-user", "--db", db, "bob", "1"}, "pw\n", "exists already"},
        {{"add-user", "--db", db, "ann"}, "pw\n", "usage"},
        {{"set-balance", "--db", db, "zed", "5"}, "", "no user zed"},
        {{"set-balance", "--db", db, "bob", "five"}, "", "balance"},
        {{"keygen", dir.path + "/text.txt", dir.path + "/new.key"}, "", "exists already"},
        {{"publish", "--db", db, dir.path + "/text.txt", "--key", dir.path + "/bad.key"}, "", "program file name"},
        {{"publish", "--db", db, dir.path + "/ZuviChat.000018.exe"}, "", "usage"},
        {{"publish", "--db", db, dir.path + "/ZuviChat.000018.exe", "--key", dir.path + "/bad.key"}, "", "secret key"},
        {{"publish", "--db", db, dir.path + "/ZuviChat.000018.exe", "--key", dir.path + "/none.key"}, "",
         "cannot read"},
    };
    for (bad_case& c : cases) {
        if (!c.args.empty() && c.args[0] == "serve") {
            const std::vector<std::string> user = serve_user_options();
            c.args.insert(c.args.begin() + 1, user.begin(), user.end());
        }
        run_result r = run(dir, c.args, c.input);
        std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
    }
    EXPECT_NE(access((dir.path + "/new.key").c_str(), F_OK), 0);  // a refused keygen leaves no half key
}

// A first run without a server list: the list names what clients can reach, the start line
// says the address, the database and the list, and a database in a new file is made.
TEST(ServerProgram, FirstRunNamesAReachableServerListAndSaysWhatItServes) {
    temp_dir dir;
    // The blank line and the spaces around the second name must not reach clients. Four names are
    // one more than the start line shows, so it has to end with "and 1 more".
    write_text(dir.path + "/servers.txt", "one.example.org:8080\n\n two.example.org \nthree:1\nfour:2\n");
    struct first_run {
        std::vector<std::string> args;
        std::string listen_host;
        std::string list;     // the serverlistplain body; "@" stands for 127.0.0.1:PORT
        std::string summary;  // the end of the start line
    } runs[] = {
        {{"--listen", "127.0.0.1:0"}, "127.0.0.1", "@", "server list @ (the --listen address)"},
        // Every address, so the clients are told the public one (the test talks to 127.0.0.1).
        {{"--listen", "0.0.0.0:0", "--public-host", "chat.example.org:8080"}, "0.0.0.0", "chat.example.org:8080",
         "server list chat.example.org:8080 (from --public-host)"},
        {{"--listen", "127.0.0.1:0", "--public-host", "[2001:db8::1]:443"}, "127.0.0.1", "[2001:db8::1]:443",
         "server list [2001:db8::1]:443 (from --public-host)"},
        {{"--listen", "0.0.0.0:0", "--server-list", dir.path + "/servers.txt"}, "0.0.0.0",
         "one.example.org:8080\r\ntwo.example.org\r\nthree:1\r\nfour:2",
         "server list one.example.org:8080 two.example.org three:1 and 1 more (from " + dir.path + "/servers.txt)"},
    };
    int number = 0;
    for (const first_run& r : runs) {
        // A new file name for each round makes every start a first run.
        const std::string db = dir.path + "/db" + std::to_string(++number) + ".db";
        served s = serve(dir, db, "first", r.args, r.listen_host);
        ASSERT_GT(s.port, 0) << r.args[1] << ": " << read_text(dir.path + "/first.err");
        // The port is known only once the server runs, which is why the table holds "@" in its
        // place.
        const std::string self = "127.0.0.1:" + std::to_string(s.port);
        auto with_self = [&](std::string text) {
            // The loop ends because the inserted address holds no "@" itself.
            for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, self);
            return text;
        };
        std::string list = reply_body(post(s.port, "a=serverlistplain"));
        EXPECT_EQ(stop(&s, SIGTERM), 0);
        std::string err = read_text(dir.path + "/first.err");
        // The start line has to be the very first line on standard error, as everything before the
        // first line end is compared.
        std::string start_line = err.substr(0, err.find('\n'));
        // Entries are joined by CR LF and the body ends with one more, whatever line ends the list
        // file used.
        EXPECT_EQ(list, with_self(r.list) + "\r\n") << r.args[1];
        EXPECT_EQ(start_line, "zuvichat-server: serving on " + r.listen_host + ":" + std::to_string(s.port) +
                                  " with the database " + db + " and the " + with_self(r.summary));
        EXPECT_EQ(access(db.c_str(), F_OK), 0);
    }
}

TEST(ServerProgram, PublishedFileIsServedWithASignatureOfTheGeneratedKey) {
    temp_dir dir;
    const std::string db = dir.path + "/s.db";
    const std::string pub = dir.path + "/update.pub", sec = dir.path + "/update.key";
    ASSERT_EQ(run(dir, {"keygen", pub, sec}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(sec.c_str(), &st), 0);
    // Only the owner may read or write the secret key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pk;
    std::string pub_text = read_text(pub);
    // The first line of the public key file is the key in hex, and anything after it is left out
    // of the decoding.
    ASSERT_TRUE(decode_hex(pub_text.substr(0, pub_text.find('\n')), &pk));
    // libsodium reads a fixed number of bytes through the bare pointer below, so a shorter key
    // would make it read past the string. The signature's size is checked for the same reason.
    ASSERT_EQ(pk.size(), crypto_sign_PUBLICKEYBYTES);

    const std::string file = dir.path + "/ZuviChat.000018.exe";
    // The literal is split because "\x7fE" would read E as a further hex digit. The length is
    // given, 1 + 11 + 1 + 5 = 18, because a plain C string would end at the zero byte, which has
    // to survive publishing and download.
    write_text(file, std::string("\x7f" "ELF program\0bytes", 18));
    ASSERT_EQ(run(dir, {"publish", "--db", db, file, "--key", sec}).status, 0);
    // regdata puts this password into the request as it is, so the server must read its spaces and
    // its ampersand rightly although an ampersand also separates form fields.
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "bob", "1002", "5"}, "bob pw & more\n").status, 0);
    // The register reply below must show 7 and not the 5 bob was created with.
    ASSERT_EQ(run(dir, {"set-balance", "--db", db, "bob", "7"}).status, 0);

    served s = serve(dir, db, "serve");
    ASSERT_GT(s.port, 0);
    const std::string id = regdata("bob", "bob pw & more", "1002", "chatwith", "alice");
    EXPECT_EQ(status_of(reply_body(post(s.port, "a=register&regdata=" + regdata("bob", "bob pw & more", "1002")))),
              "Registered Balance=7.");
    EXPECT_EQ(reply_body(post(s.port, "a=getzuvichatbinlist2&regdata=" + id)), "[[http_status=OK]],ZuviChat.000018.exe");
    std::string content, sig;
    // dlfile answers in hex, for the program file and for its signature alike, so both are decoded
    // before they are compared or verified.
    ASSERT_TRUE(decode_hex(reply_body(post(s.port, "a=dlfile&fn=ZuviChat.000018.exe&regdata=" + id)), &content));
    ASSERT_TRUE(decode_hex(reply_body(post(s.port, "a=dlfile&fn=ZuviChat.000018.exe.sig&regdata=" + id)), &sig));
    EXPECT_EQ(content, read_text(file));
    ASSERT_EQ(sig.size(), crypto_sign_BYTES);
    // The signature binds the name (so the version) to the bytes; over the bytes alone it fails.
    const std::string signed_message = std::string("ZuviChat program file\0ZuviChat.000018.exe\0", 42) + content;
    // The 42 bytes put before the content are 21 of fixed text, a zero byte, 19 of file name and
    // another zero byte. Verification has to give 0 for that message and -1 for the bare content.
    for (const std::string* message : {&signed_message, static_cast<const std::string*>(&content)}) {
        EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                              reinterpret_cast<const unsigned char*>(message->data()), message->size(),
                                              reinterpret_cast<const unsigned char*>(pk.data())),
                  message == &signed_message ? 0 : -1);
    }
    EXPECT_EQ(stop(&s, SIGTERM), 0);
    EXPECT_NE(read_text(dir.path + "/serve.err").find("zuvichat-server: stopped"), std::string::npos);
}

TEST(ServerProgram, AcknowledgedMessagesSurviveKill9) {
    temp_dir dir;
    const std::string db = dir.path + "/s.db";
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "alice", "1001", "100"}, "a-pw\n").status, 0);
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "bob", "1002", "100"}, "b-pw\n").status, 0);
    const std::string from_alice = regdata("alice", "a-pw", "1001", "chatwith", "bob");
    const std::string to_bob = regdata("bob", "b-pw", "1002", "chatwith", "alice");
    constexpr int MESSAGES = 20;

    served first = serve(dir, db, "first");
    ASSERT_GT(first.port, 0);
    int acknowledged = 0;
    for (int i = 0; i < MESSAGES; ++i) {
        char msg[16];
        // The counter is written as four hex digits, so each message is distinct: i = 19 gives
        // 6a670013. Eight characters and the closing zero fit the 16 bytes.
        std::snprintf(msg, sizeof msg, "6a67%04x", i);
        std::string st = status_of(reply_body(post(first.port, "a=sendingchattext&regdata=" + from_alice + "&chatmsg=" + msg)));
        // Each send costs 1 of the 100, so the first reply says 99 and the last 80. A reply with
        // any other balance is not counted.
        if (st == "Sent Balance=" + std::to_string(99 - i) + ".") ++acknowledged;
    }
    ASSERT_EQ(acknowledged, MESSAGES);
    // SIGKILL cannot be caught, so the server gets no chance to flush or close anything. What the
    // second server finds must have been stored by then.
    EXPECT_EQ(stop(&first, SIGKILL), -SIGKILL);

    served second = serve(dir, db, "second");
    ASSERT_GT(second.port, 0);
    // Each poll hands out one message, and they must come in the order they were sent.
    for (int i = 0; i < MESSAGES; ++i) {
        char msg[16];
        std::snprintf(msg, sizeof msg, "6a67%04x", i);
        std::string body = reply_body(post(second.port, "a=retrievingchattext&regdata=" + to_bob));
        EXPECT_EQ(body, std::string("[[http_status=YES]]=== ALICE ===\r\n") + msg);
        // A delivery is logged as confirmed apart from the reply, so the test waits for the line
        // of message i + 1 before it polls again.
        EXPECT_TRUE(wait_for_err_lines(dir, "second", {"retrievingchattext bob YES", "confirmed"},
                                       static_cast<std::size_t>(i + 1)));
    }
    // After the last message nothing is left, so no delivered message is kept for a second
    // delivery.
    EXPECT_EQ(status_of(reply_body(post(second.port, "a=retrievingchattext&regdata=" + to_bob))), "NO");
    // SIGINT has to end the server as cleanly as SIGTERM does.
    EXPECT_EQ(stop(&second, SIGINT), 0);
}

TEST(ServerProgram, EveryAcknowledgedSendOfConcurrentBurstsSurvivesKill9) {
    temp_dir dir;
    const std::string db = dir.path + "/s.db";
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "alice", "1001", "10000"}, "a-pw\n").status, 0);
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "bob", "1002", "10000"}, "b-pw\n").status, 0);
    const std::string from_alice = regdata("alice", "a-pw", "1001", "chatwith", "bob");
    const std::string to_bob = regdata("bob", "b-pw", "1002", "chatwith", "alice");
    constexpr int SENDERS = 8;
    constexpr int SENDS = 40;

    served first = serve(dir, db, "first");
    ASSERT_GT(first.port, 0);
    // The password is verified once before the burst, so that the senders meet at the writes.
    ASSERT_EQ(status_of(reply_body(post(first.port, "a=retrievingchattext&regdata=" + to_bob))), "NO");
    // Guards acknowledged, which the sender threads fill while the main thread watches its size.
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
        // t is copied because the loop changes it while the threads run. The rest is captured by
        // reference and stays valid until the threads are joined below.
        senders.emplace_back([&, t] {
            for (int i = 0; i < SENDS; ++i) {
                char msg[16];
                // Thread and counter together make every message unique: thread 7 with send 39
                // gives 6a67070027.
                std::snprintf(msg, sizeof msg, "6a67%02x%04x", t, i);
                std::string reply = post(first.port, "a=sendingchattext&regdata=" + from_alice + "&chatmsg=" + msg);
                if (reply.empty()) return;  // the server is gone
                // Only a reply whose acknowledgement arrived counts. A message may be stored while
                // its reply is lost in the kill, and the test makes no demand on those.
                if (status_of(reply_body(reply)).rfind("Sent Balance=", 0) == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged.insert(msg);
                }
            }
        });
    }
    // Killed while the senders are still at it.
    for (int i = 0; i < 5'000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (acknowledged.size() >= SENDERS * SENDS / 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lock is free again here, so senders can finish recording replies they already hold.
    // Their next post finds no server, returns an empty string and ends the thread, which lets the
    // joins return.
    EXPECT_EQ(stop(&first, SIGKILL), -SIGKILL);
    for (std::thread& th : senders) th.join();
    // With nothing acknowledged the check for lost messages would pass without testing anything.
    ASSERT_FALSE(acknowledged.empty());

    served second = serve(dir, db, "second");
    ASSERT_GT(second.port, 0);
    std::set<std::string> found;
    const std::string preamble = "[[http_status=YES]]=== ALICE ===\r\n";
    // One round more than there were sends, so that even if all 320 were stored the last poll can
    // still meet the "NO".
    for (int i = 0; i <= SENDERS * SENDS; ++i) {
        std::string body = reply_body(post(second.port, "a=retrievingchattext&regdata=" + to_bob));
        if (body.rfind(preamble, 0) != 0) {
            EXPECT_EQ(status_of(body), "NO");
            break;
        }
        // insert reports false for a message already in the set, which reveals a double delivery.
        EXPECT_TRUE(found.insert(body.substr(preamble.size())).second) << "twice: " << body;
    }
    // The check goes one way only: found may hold more than acknowledged, namely messages stored
    // just before the kill whose reply never arrived.
    for (const std::string& msg : acknowledged) EXPECT_EQ(found.count(msg), 1u) << "lost: " << msg;
    EXPECT_EQ(stop(&second, SIGTERM), 0);
}

// The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so an unexpected one fails
// the comparison too. A missing file gives 0, which matches no expected mode.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for its life (a child process started meanwhile inherits it).
struct scoped_umask {
    // umask sets the new mask and returns the old one in a single call, and that old one is put
    // back at the end. The mask belongs to the whole process, so it also applies to files the test
    // itself writes meanwhile.
    mode_t before;
    explicit scoped_umask(mode_t mask) : before(::umask(mask)) {}
    ~scoped_umask() { ::umask(before); }
};

TEST(ServerProgram, TheDatabaseFolderIs0700AndItsFiles0600WhateverTheUmask) {
    temp_dir dir;
    // A mask of 0 takes nothing away from the requested modes, so 0700 and 0600 can come only from
    // the program itself.
    scoped_umask open_to_all(0);
    const std::string admin_db = dir.path + "/admin/chat.db";
    ASSERT_EQ(run(dir, {"add-user", "--db", admin_db, "bob", "1002", "5"}, "b-pw\n").status, 0);
    EXPECT_EQ(mode_of(dir.path + "/admin"), 0700u);
    EXPECT_EQ(mode_of(admin_db), 0600u);

    // Two folder levels are missing here, and both must be made with the closed mode, not just the
    // last one.
    const std::string db = dir.path + "/var/lib/chat.db";
    served s = serve(dir, db, "serve");
    ASSERT_GT(s.port, 0);
    for (const char* folder : {"/var", "/var/lib"}) EXPECT_EQ(mode_of(dir.path + folder), 0700u) << folder;
    // SQLite keeps its write-ahead log and shared memory files beside an open database, so they
    // are looked at while the server runs.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
    EXPECT_EQ(stop(&s, SIGTERM), 0);
    // This file is written when the server stops, so it can be checked only now.
    EXPECT_EQ(mode_of(db + "-verified"), 0600u);
}

TEST(ServerProgram, AfterAGracefulRestartAVerifiedUserIsAnsweredWithoutAPasswordHash) {
    temp_dir dir;
    scoped_umask open_to_all(0);
    const std::string db = dir.path + "/s.db";
    const std::string kept = db + "-verified";
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "bob", "1002", "5"}, "b-pw\n").status, 0);
    const std::string poll = "a=retrievingchattext&regdata=" + regdata("bob", "b-pw", "1002", "chatwith", "alice");

    served first = serve(dir, db, "first");
    ASSERT_GT(first.port, 0);
    // The first poll costs the one password hash check that the stop line reports below.
    EXPECT_EQ(status_of(reply_body(post(first.port, poll))), "NO");
    EXPECT_EQ(stop(&first, SIGTERM), 0);
    std::string log = read_text(dir.path + "/first.err");
    EXPECT_NE(log.find("1 verified credentials kept in " + kept), std::string::npos) << log;
    EXPECT_NE(log.find("stopped (1 password hash checks)"), std::string::npos) << log;
    EXPECT_EQ(mode_of(kept), 0600u);
    // The kept file must not hold the password as plain text.
    EXPECT_EQ(read_text(kept).find("b-pw"), std::string::npos);

    served second = serve(dir, db, "second");
    ASSERT_GT(second.port, 0);
    EXPECT_NE(access(kept.c_str(), F_OK), 0);  // read and removed while the server runs
    // This poll and the register after it must both be answered from the kept credentials, or the
    // count of 0 below fails.
    EXPECT_EQ(status_of(reply_body(post(second.port, poll))), "NO");
    EXPECT_EQ(status_of(reply_body(post(second.port, "a=register&regdata=" + regdata("bob", "b-pw", "1002")))),
              "Registered Balance=5.");
    EXPECT_EQ(stop(&second, SIGTERM), 0);
    log = read_text(dir.path + "/second.err");
    EXPECT_NE(log.find("1 verified credentials taken from " + kept), std::string::npos) << log;
    EXPECT_NE(log.find("stopped (0 password hash checks)"), std::string::npos) << log;

    // A file that someone else could have written is never used.
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    // The second stop wrote the file again, and the test has opened its mode to 0644. The third
    // server must ignore it and verify the password anew, hence one check in its log.
    served third = serve(dir, db, "third");
    ASSERT_GT(third.port, 0);
    EXPECT_EQ(status_of(reply_body(post(third.port, poll))), "NO");
    EXPECT_EQ(stop(&third, SIGTERM), 0);
    log = read_text(dir.path + "/third.err");
    EXPECT_NE(log.find("not used"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped (1 password hash checks)"), std::string::npos) << log;
}

TEST(ServerProgram, TakenAddressExitsWithStatus1AndTheFirstServerGoesOn) {
    temp_dir dir;
    const std::string db = dir.path + "/s.db";
    served first = serve(dir, db, "first");
    ASSERT_GT(first.port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(first.port);
    std::vector<std::string> args = {"serve", "--db", dir.path + "/t.db", "--listen", address};
    for (const std::string& o : serve_user_options()) args.push_back(o);
    pid_t second = spawn_server(dir, args, "", "second");
    ASSERT_GT(second, 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(second, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {  // it serves beside the first: the fault under test
        kill(second, SIGKILL);
        waitpid(second, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(read_text(dir.path + "/second.err").find("cannot listen on " + address + ": Address already in use"),
              std::string::npos)
        << read_text(dir.path + "/second.err");
    EXPECT_EQ(reply_body(post(first.port, "a=serverlistplain")), address + "\r\n");
    EXPECT_EQ(stop(&first, SIGTERM), 0);
}

TEST(ServerProgram, ServeRaisesTheOpenFileLimitForItsConnections) {
    temp_dir dir;
    // The server starts with a soft limit far below what it needs, as under many a login.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    // Only the soft limit is lowered, and never raised above the present one. The hard limit
    // stays, which is what allows the server to raise its own soft limit again.
    low.rlim_cur = std::min<rlim_t>(own.rlim_cur, 1'024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    served s = serve(dir, dir.path + "/s.db", "limits");
    // The child has its own copy of the limits by now, so the test process can take back its
    // former ones. This comes before the port check so that a failed start does not leave the low
    // limit behind.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(s.port, 0);
    const rlim_t wanted = 50'000 + 256;  // the default --max-connections and the files beside them
    // A process without privileges cannot go past the hard limit: with 4096 the server can reach
    // 4096, with no limit it reaches the full 50256.
    rlim_t expected = own.rlim_max == RLIM_INFINITY ? wanted : std::min(own.rlim_max, wanted);
    std::istringstream limits(read_text("/proc/" + std::to_string(s.pid) + "/limits"));
    long long soft = -1;
    for (std::string line; std::getline(limits, line);) {
        // The label is 14 characters long. atoll skips the blanks after it and stops after the
        // first number, which is the soft limit.
        if (line.rfind("Max open files", 0) == 0) soft = std::atoll(line.c_str() + 14);
    }
    EXPECT_EQ(soft, static_cast<long long>(expected));
    bool short_of_room = expected < wanted;
    // The warning must appear exactly when the hard limit is too low for the wanted number, and be
    // absent otherwise.
    EXPECT_EQ(read_text(dir.path + "/limits.err").find("leaves room for") != std::string::npos, short_of_room);
    EXPECT_EQ(stop(&s, SIGTERM), 0);
}

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(pid_t pid, const std::string& field) {
    std::istringstream text(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(text, line);) {
        // The colon makes the whole field name match. atol skips the white space after it and
        // stops before the unit.
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

TEST(ServerProgram, HeaderFloodIsCutWith431AndTheServerStaysSmall) {
    temp_dir dir;
    served s = serve(dir, dir.path + "/s.db", "flood");
    ASSERT_GT(s.port, 0);
    constexpr int FLOODERS = 64;
    constexpr std::size_t SEND_MAX = 8 * 1024 * 1024;  // far past what the server may take
    // Filled with whole lines of 12 bytes until it holds at least 4096, which makes 342 lines and
    // 4104 bytes.
    std::string lines;
    while (lines.size() < 4096) lines += "X-Flood: 1\r\n";
    struct flooder {
        // sent counts the header lines only, not the request line sent before the loop.
        int fd = -1;
        std::size_t sent = 0;
        std::string reply;
        bool active = true;  // until the server closes, or SEND_MAX went out
    };
    std::vector<flooder> all(FLOODERS);
    for (flooder& f : all) {
        f.fd = connect_loopback(s.port);
        ASSERT_GE(f.fd, 0);
        ::fcntl(f.fd, F_SETFL, O_NONBLOCK);
        // No empty line ever follows this request line, so the headers never end and the server
        // has to cut by size.
        const std::string start = "POST /chat/chatserv.php HTTP/1.0\r\n";
        ::send(f.fd, start.data(), start.size(), MSG_NOSIGNAL);
    }
    // Bounds the whole flood, so a server that neither reads nor closes cannot hang the test.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int active = FLOODERS; active > 0 && std::chrono::steady_clock::now() < give_up;) {
        std::vector<pollfd> polls;
        // The entries keep the order of all, so index i means the same connection in both. A
        // finished flooder asks for no events, but poll may still report an error or hang-up for
        // it, which is why active is tested again below.
        for (flooder& f : all) polls.push_back({f.fd, static_cast<short>(f.active ? POLLIN | POLLOUT : 0), 0});
        // The timeout of 1 s brings the loop back to its deadline even when no socket has anything
        // to report.
        if (::poll(polls.data(), polls.size(), 1'000) <= 0) continue;
        for (std::size_t i = 0; i < all.size(); ++i) {
            flooder& f = all[i];
            if (!f.active || polls[i].revents == 0) continue;
            char chunk[4096];
            // Reading comes before sending, so a reply that has arrived is collected before
            // further sending can provoke a reset.
            ssize_t got = ::recv(f.fd, chunk, sizeof chunk, 0);
            if (got > 0) f.reply.append(chunk, static_cast<std::size_t>(got));
            // 0 means the server closed its side. An error counts as closed too, a reset for
            // example, unless it only says that nothing is there to read yet.
            bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            if (!closed) {
                // The socket may take only part of the block, and the next send starts again at
                // its beginning. Broken lines do not matter here, only the number of bytes
                // accepted.
                ssize_t put = ::send(f.fd, lines.data(), lines.size(), MSG_NOSIGNAL);
                if (put > 0) f.sent += static_cast<std::size_t>(put);
                closed = put < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            }
            // Reaching SEND_MAX ends this flooder as well, but then the check on sent below fails
            // for it.
            if (closed || f.sent >= SEND_MAX) {
                f.active = false;
                --active;
            }
        }
    }
    std::size_t most = 0;
    for (flooder& f : all) {
        // The server cuts a flooder that goes on sending after its 431, and the reset that cut
        // sends may take the unread reply with it: a reply that did arrive is the 431.
        if (!f.reply.empty()) {
            EXPECT_EQ(f.reply.substr(0, f.reply.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
        }
        EXPECT_LT(f.sent, SEND_MAX) << "a flooder was never cut off";
        most = std::max(most, f.sent);
        ::close(f.fd);
    }
    // Far below what buffering the flood would take (64 x 8 MiB), peak included.
    long peak_kb = status_kb(s.pid, "VmHWM"), now_kb = status_kb(s.pid, "VmRSS");
    // status_kb gives -1 when it finds no figure, and -1 would pass the upper bound below. A
    // positive figure shows that the status file could be read.
    EXPECT_GT(now_kb, 0);
    EXPECT_LT(peak_kb, 200 * 1024) << "peak " << peak_kb << " kB";
    // After the flood an ordinary request must still be answered in full.
    EXPECT_EQ(reply_body(post(s.port, "a=serverlistplain")), "127.0.0.1:" + std::to_string(s.port) + "\r\n");
    std::printf("server memory after %d flooders (each cut after at most %zu bytes): %ld kB now, %ld kB at the peak\n",
                FLOODERS, most, now_kb, peak_kb);
    EXPECT_EQ(stop(&s, SIGTERM), 0);
}

}  // namespace
