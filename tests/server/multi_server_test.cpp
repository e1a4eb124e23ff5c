// Two zuvichat-server programs on one PostgreSQL (a cluster of the test's own), driven over
// HTTP as clients drive them: with the users split between them they give the replies of one
// server on SQLite; users, presence, messages, balances and failure counts are shared; a kill -9
// of one during sends through both loses no acknowledged send; a database that goes away and
// comes back; the admin commands and copy-db on PostgreSQL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "postgres_test_cluster.h"
#include "server/hex_text.h"
#include "server/postgres_store.h"
#include "server_test_support.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace {

// A file that cannot be opened gives an empty string and no error. The wait in serve relies on
// this, since it may look for the output before the child has created it.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the program with stdin from a file and stdout, stderr into files of dir named by tag.
pid_t spawn_server(const temp_dir& dir, const std::vector<std::string>& args, const std::string& input,
                   const std::string& tag) {
    // The temporary stream is closed at the end of this statement, so the input is completely
    // written before the child opens it.
    std::ofstream(dir.path + "/" + tag + ".in", std::ios::binary) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions are carried out in the child before the program starts. With a file as stdin,
    // a command reads its password line and then meets the end of the input, so it cannot wait on
    // the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, (dir.path + "/" + tag + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir.path + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir.path + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> all = {ZUVICHAT_SERVER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in all, so that vector must be complete before they are
    // collected and stay untouched until the spawn; growing it could move the strings. The closing
    // null pointer marks the end of the arguments.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure by its return value, and the pid is meaningful only when that is
    // 0. On success the caller owns the child and has to wait for it.
    int rc = posix_spawn(&pid, ZUVICHAT_SERVER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// A status of -1 covers both a program that could not be started and one ended by a signal;
// otherwise it is the exit code.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs one command to its end. Every call uses the same run.in, run.out and run.err, which are
// overwritten each time, so calls in one directory must not overlap; the texts are therefore read
// into the result before returning.
run_result run(const temp_dir& dir, const std::vector<std::string>& args, const std::string& input = "") {
    run_result r;
    pid_t pid = spawn_server(dir, args, input, "run");
    if (pid < 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(dir.path + "/run.out");
    r.err = read_text(dir.path + "/run.err");
    return r;
}

// A serving child process and the port it reported; killed at the end of its test if still up.
struct served {
    pid_t pid = -1;
    int port = 0;
    served() = default;
    // A copy would leave two objects killing and reaping the same pid, the second time perhaps
    // after the number had been given to another process.
    served(const served&) = delete;
    served& operator=(const served&) = delete;
    ~served() {
        // The test for a positive pid matters: kill with -1 signals every process the caller is
        // permitted to signal. The wait afterwards reaps the child, so it is gone before a
        // directory declared earlier is destroyed.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void serve(const temp_dir& dir, const std::string& db, const std::string& tag, served* s,
           const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"serve", "--db", db, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    for (const std::string& o : serve_user_options()) args.push_back(o);
    s->pid = spawn_server(dir, args, "", tag);
    const std::string marker = "serving on 127.0.0.1:";
    for (int i = 0; i < 1000 && s->pid > 0; ++i) {
        std::string err = read_text(dir.path + "/" + tag + ".err");
        std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            s->port = std::stoi(err.substr(at + marker.size()));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << tag << " did not start: " << read_text(dir.path + "/" + tag + ".err");
}

// Folds both ways of ending into one number: an exit code as it is, a signal as its negative, so
// SIGKILL gives -9. It waits for the child without a time limit.
int stop(served* s, int signal_number) {
    kill(s->pid, signal_number);
    int status = 0;
    waitpid(s->pid, &status, 0);
    // Tells the destructor that there is nothing left to kill; the number may be reused once the
    // child has been reaped.
    s->pid = -1;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
}

// Drops what follows the status, such as a message's id or its text. Tests that care about those
// compare the whole reply body.
std::string status_at(int port, const std::string& body) { return status_of(reply_body(post(port, body))); }

struct user {
    std::string name, password, acct;
    // The presence question names its partner under "namechat", and sending and retrieving use
    // "chatwith". Actions without a partner leave both arguments empty.
    std::string id(const std::string& partner_key = "", const std::string& partner = "") const {
        return regdata(name, password, acct, partner_key, partner);
    }
};

const user ALICE{"alice", "a-pw", "1001"};
const user BOB{"bob", "b-pw", "1002"};
const user CAROL{"carol", "c-pw", "1003"};

void add_users(const temp_dir& dir, const std::string& db, const std::vector<std::pair<user, int>>& users) {
    for (const auto& [u, balance] : users) {
        // The password goes in through stdin and does not appear among the command's arguments.
        run_result r = run(dir, {"add-user", "--db", db, u.name, u.acct, std::to_string(balance)}, u.password + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

// Prepares one database with the admin commands, starts two servers on it and makes each change
// through one while observing it through the other. The steps build on each other: balances,
// registrations and queued messages carry over, so their order cannot be changed freely.
TEST(MultiServer, TwoServersShareUsersPresenceMessagesBalancesAndFailures) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    // An empty string means that the database could not be made, and the reason is then in
    // last_error.
    const std::string db = new_test_database("shared");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    add_users(dir, db, {{ALICE, 0}, {BOB, 5}, {CAROL, 1}});
    // The admin commands on PostgreSQL, in both forms of naming it.
    EXPECT_EQ(run(dir, {"add-user", "--db", db, "alice", "9", "1"}, "x\n").status, 2);
    // Names the same database in keyword form, where the other commands use the string in db. The
    // 3 credits set here are the balance alice's register reports later, which shows that both
    // forms reach the same place.
    run_result set = run(dir, {"set-balance", "--db", test_database_keywords("shared"), "alice", "3"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(run(dir, {"set-balance", "--db", db, "nobody", "3"}).status, 2);
    ASSERT_EQ(run(dir, {"keygen", dir.path + "/pub.key", dir.path + "/sec.key"}).status, 0);
    // The length is given because the content holds a zero byte, at which a plain literal would
    // end. It is 11 bytes: M, Z, the zero, the 01 byte and the seven letters.
    std::ofstream(dir.path + "/ZuviChat.000018.exe", std::ios::binary) << std::string("MZ\0\x01program", 11);
    run_result pub = run(dir, {"publish", "--db", db, dir.path + "/ZuviChat.000018.exe", "--key", dir.path + "/sec.key"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    // The commands above have already used this database, so migrate has to succeed on one with
    // data in it and still report the schema version.
    run_result migrated = run(dir, {"migrate", "--db", db});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_NE(migrated.out.find("schema version " + std::to_string(POSTGRES_SCHEMA_VERSION)), std::string::npos)
        << migrated.out;

    served a, b;
    serve(dir, db, "a", &a);
    serve(dir, db, "b", &b);
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);

    // Registered through one, online for a partner asking through the other, both ways.
    EXPECT_EQ(status_at(b.port, "a=isuseronline&regdata=" + BOB.id("namechat", "alice")), "Not Online");
    EXPECT_EQ(status_at(a.port, "a=register&regdata=" + ALICE.id()), "Registered Balance=3.");
    EXPECT_EQ(status_at(b.port, "a=isuseronline&regdata=" + BOB.id("namechat", "alice")), "Online");
    EXPECT_EQ(status_at(a.port, "a=isuseronline&regdata=" + ALICE.id("namechat", "bob")), "Not Online");
    EXPECT_EQ(status_at(b.port, "a=register&regdata=" + BOB.id()), "Registered Balance=5.");
    EXPECT_EQ(status_at(a.port, "a=isuseronline&regdata=" + ALICE.id("namechat", "bob")), "Online");

    // Sends through either server spend one shared balance, once per message.
    const std::string send = "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=";
    EXPECT_EQ(status_at(a.port, send + "6a6701"), "Sent Balance=2.");
    EXPECT_EQ(status_at(b.port, send + "6a6702"), "Sent Balance=1.");
    EXPECT_EQ(status_at(a.port, send + "6a6703"), "Sent Balance=0.");
    // A refused send leaves the balance at 0 and stores nothing: the retrieves below find only the
    // first three messages.
    EXPECT_EQ(status_at(b.port, send + "6a6704"), "FailSendNoBalance Balance=0.");
    // Retrieved through the other server, in order, each once.
    const std::string retrieve = "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice");
    for (const char* msg : {"6a6701", "6a6702", "6a6703"}) {
        // msg[5] is the last digit. The second message was sent through b and is fetched from a;
        // the first and third went through a and are fetched from b.
        EXPECT_EQ(reply_body(post(msg[5] == '2' ? a.port : b.port, retrieve)),
                  std::string("[[http_status=YES]]=== ALICE ===\r\n") + msg);
    }
    EXPECT_EQ(status_at(a.port, retrieve), "NO");
    EXPECT_EQ(status_at(b.port, retrieve), "NO");

    // Bob's 5 credits, ten sends at once through both servers: five go, each balance seen once.
    std::mutex mutex;
    // A multiset keeps equal statuses apart, so the five identical refusals are counted. The set
    // of statuses is fixed even though the order in which the threads finish is not.
    std::multiset<std::string> statuses;
    std::vector<std::thread> senders;
    for (int t = 0; t < 10; ++t) {
        senders.emplace_back([&, t] {
            // Even threads use a and odd ones b, five each. The lock is taken only after the reply
            // has come, so the requests themselves overlap.
            std::string st = status_at(t % 2 == 0 ? a.port : b.port,
                                       "a=sendingchattext&regdata=" + BOB.id("chatwith", "alice") + "&chatmsg=0b0" +
                                           std::to_string(t));
            std::lock_guard<std::mutex> lock(mutex);
            statuses.insert(st);
        });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(statuses, (std::multiset<std::string>{"Sent Balance=0.", "Sent Balance=1.", "Sent Balance=2.",
                                                    "Sent Balance=3.", "Sent Balance=4.", "FailSendNoBalance Balance=0.",
                                                    "FailSendNoBalance Balance=0.", "FailSendNoBalance Balance=0.",
                                                    "FailSendNoBalance Balance=0.", "FailSendNoBalance Balance=0."}));

    // Unregistered through one: offline through the other.
    EXPECT_EQ(status_at(b.port, "a=unregister&regdata=" + BOB.id()), "UnRegistered");
    EXPECT_EQ(status_at(a.port, "a=isuseronline&regdata=" + ALICE.id("namechat", "bob")), "Not Online");

    // The program file published into PostgreSQL is served by both.
    std::string content;
    // The file travels as hexadecimal text, so it is decoded before the bytes are compared, the
    // zero byte included.
    ASSERT_TRUE(decode_hex(reply_body(post(b.port, "a=dlfile&fn=ZuviChat.000018.exe&regdata=" + ALICE.id())), &content));
    EXPECT_EQ(content, std::string("MZ\0\x01program", 11));
    EXPECT_EQ(reply_body(post(a.port, "a=getzuvichatbinlist2&regdata=" + ALICE.id())),
              "[[http_status=OK]],ZuviChat.000018.exe");

    // Wrong passwords counted through one server block the pair at the other too, even for the
    // right password there (the block lasts a second after the fifth failure).
    const user wrong{CAROL.name, "not-it", CAROL.acct};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(status_at(a.port, "a=register&regdata=" + wrong.id()), "FailRegister1");
    EXPECT_EQ(status_at(b.port, "a=register&regdata=" + CAROL.id()), "FailRegister1 TooManyFailures");

    // An exit code of 0 means that the server handled SIGTERM and ended by itself; had the signal
    // killed it, stop would return -15.
    EXPECT_EQ(stop(&a, SIGTERM), 0);
    EXPECT_EQ(stop(&b, SIGTERM), 0);
}

// One request of a protocol script: who sends it (which decides the server when users are
// split), the body, and the reply body expected (a send's names the id its message was given).
struct scripted {
    std::string user;
    std::string body;
    std::string reply;
};

// The same conversation, refusals and all, whatever the servers: every action as the client
// sends it, with alice and carol on one server and bob and dave on the other when split.
std::vector<scripted> protocol_script() {
    const user dave{"dave", "dave-pw", "1004"};
    const user nobody{"carol", "nope", "1003"};
    const std::string msg_a = "6a67" + std::string(60, 'a') + "0123456789";
    const std::string msg_b = "6a67ffee";
    auto st = [](const std::string& status) { return "[[http_status=" + status + "]]"; };
    const std::string from_alice = "=== ALICE ===\r\n";
    const std::string from_bob = "=== BOB ===\r\n";
    return {
        {"bob", "a=isuseronline&regdata=" + BOB.id("namechat", "alice"), st("Not Online")},
        {"alice", "a=register&regdata=" + ALICE.id(), st("Registered Balance=10.") + "waitchattext=30"},
        {"bob", "a=isuseronline&regdata=" + BOB.id("namechat", "alice"), st("Online")},
        {"alice", "a=isuseronline&regdata=" + ALICE.id("namechat", "bob"), st("Not Online")},
        {"bob", "a=register&regdata=" + BOB.id(), st("Registered Balance=5.") + "waitchattext=30"},
        {"alice", "a=isuseronline&regdata=" + ALICE.id("namechat", "bob"), st("Online")},
        {"carol", "a=register&regdata=" + CAROL.id(), st("FailRegister2")},
        {"dave", "a=register&regdata=" + dave.id(), st("FailRegister3 Balance=0.")},
        {"carol", "a=register&regdata=" + nobody.id(), st("FailRegister1")},
        {"alice", "a=register&regdata=" + regdata("alice", ALICE.password, "9999"), st("FailRegister1")},
        {"alice", "a=register&regdata=" + regdata("zed", "x", "1"), st("FailRegister1")},
        {"alice", "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=" + msg_a,
         st("Sent Balance=9.") + "id=1"},
        {"alice", "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=" + msg_b,
         st("Sent Balance=8.") + "id=2"},
        {"alice", "a=sendingchattext&regdata=" + ALICE.id("chatwith", "zed") + "&chatmsg=" + msg_b,
         st("FailSendNoSuchUser")},
        {"alice", "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=6a6g", st("FailSendBadMessage")},
        {"dave", "a=sendingchattext&regdata=" + dave.id("chatwith", "alice") + "&chatmsg=" + msg_b,
         st("FailSendNoBalance Balance=0.")},
        {"carol", "a=sendingchattext&regdata=" + CAROL.id("chatwith", "alice") + "&chatmsg=" + msg_b,
         st("FailSendNoBalance")},
        {"carol", "a=retrievingchattext&regdata=" + CAROL.id("chatwith", "alice"), st("NO")},  // not hers
        {"bob", "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice"), st("YES") + from_alice + msg_a},
        {"bob", "a=retrievingchattext&regdata=" + BOB.id("chatwith", "ALICE"), st("YES") + from_alice + msg_b},
        {"bob", "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice"), st("NO")},
        {"bob", "a=sendingchattext&regdata=" + BOB.id("chatwith", "alice") + "&chatmsg=" + msg_b,
         st("Sent Balance=4.") + "id=3"},
        {"alice", "a=retrievingchattext&regdata=" + ALICE.id("chatwith", "bob"), st("YES") + from_bob + msg_b},
        {"alice", "a=retrievingchattext&regdata=" + regdata("ALICE", ALICE.password, "1001", "chatwith", "bob"), st("NO")},
        {"bob", "a=unregister&regdata=" + BOB.id(), st("UnRegistered")},
        {"alice", "a=isuseronline&regdata=" + ALICE.id("namechat", "bob"), st("Not Online")},
        {"bob", "a=unregister&regdata=" + regdata("bob", "nope", "1002"), st("FailUnRegister")},
        {"alice", "a=getzuvichatbinlist2&regdata=" + ALICE.id(), st("OK") + ","},
        {"bob", "a=dlfile&fn=ZuviChat.000018.exe&regdata=" + BOB.id("chatwith", "alice"), st("FailDownloadNoSuchFile")},
        {"alice", "a=serverlistplain", "chat1.example:8080\r\nchat2.example:8080\r\n"},
        {"bob", "a=nosuchaction&regdata=" + BOB.id(), st("FailBadRequest")},
    };
}

// Plays the script against the servers, each user's requests to the server port_of names.
void play_protocol_script(const std::function<int(const std::string&)>& port_of) {
    // Each reply is awaited before the next request goes out, so the order of the steps holds even
    // when they go to different servers.
    for (const scripted& step : protocol_script()) {
        EXPECT_EQ(reply_body(post(port_of(step.user), step.body)), step.reply) << step.user << ": " << step.body;
    }
}

TEST(MultiServer, ASendThroughOneServerWakesTheWaitHeldOnTheOther) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    const std::string db = new_test_database("waits");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    add_users(dir, db, {{ALICE, 10}, {BOB, 10}});
    served a, b;
    serve(dir, db, "a", &a);
    serve(dir, db, "b", &b);
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    // Each wait asks for 30 s and its client gives up after 20: a wait already held when the
    // send lands is answered in time only through the other server's wake (one not yet held
    // finds the message at once). Both ways, a few times.
    const std::string wait = "a=waitchattext&regdata=" + BOB.id("chatwith", "alice") + "&wait=30";
    const std::string send = "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=";
    for (int round = 0; round < 4; ++round) {
        const int wait_port = round % 2 == 0 ? b.port : a.port;
        const int send_port = round % 2 == 0 ? a.port : b.port;
        std::string waited;
        std::thread waiter([&] {
            waited = reply_body(raw_exchange(wait_port, client_request(wait, wait_port), std::chrono::seconds(20)));
        });
        const std::string text = "6a670" + std::to_string(round);
        std::string sent = reply_body(post(send_port, send + text));
        waiter.join();
        const std::size_t id_at = sent.find("]]id=");
        ASSERT_NE(id_at, std::string::npos) << sent;
        EXPECT_EQ(waited, "[[http_status=Messages count=1]]id=" + sent.substr(id_at + 5) + "\r\n=== ALICE ===\r\n" +
                              text + "\r\n")
            << "round " << round;
    }
    EXPECT_EQ(stop(&a, SIGTERM), 0);
    EXPECT_EQ(stop(&b, SIGTERM), 0);
}

// Plays the script first against one server on SQLite and then against two on PostgreSQL. Both
// runs are held to the same written replies, so passing both shows that the client cannot tell the
// setups apart. The accounts must be created alike for each run, since balances and ids start from
// them.
TEST(MultiServer, TwoServersWithTheUsersSplitGiveTheRepliesOfOneServerOnSqlite) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    std::ofstream(dir.path + "/servers.txt") << "chat1.example:8080\nchat2.example:8080\n";
    const user dave{"dave", "dave-pw", "1004"};
    // The script asks for the server list, so every server gets the same file. Its lines end in a
    // plain newline, while the reply expected from the servers ends them with CR LF.
    const std::vector<std::string> list = {"--server-list", dir.path + "/servers.txt"};
    {
        const std::string sqlite = dir.path + "/one.db";
        add_users(dir, sqlite, {{ALICE, 10}, {BOB, 5}, {dave, 0}});
        // Added without a balance argument, unlike dave with his 0; the script expects different
        // refusals for the two.
        ASSERT_EQ(run(dir, {"add-user", "--db", sqlite, "carol", "1003"}, "c-pw\n").status, 0);
        served one;
        serve(dir, sqlite, "one", &one, list);
        ASSERT_GT(one.port, 0);
        play_protocol_script([&](const std::string&) { return one.port; });
        EXPECT_EQ(stop(&one, SIGTERM), 0);
    }
    const std::string db = new_test_database("split");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    add_users(dir, db, {{ALICE, 10}, {BOB, 5}, {dave, 0}});
    ASSERT_EQ(run(dir, {"add-user", "--db", db, "carol", "1003"}, "c-pw\n").status, 0);
    served a, b;
    serve(dir, db, "a", &a, list);
    serve(dir, db, "b", &b, list);
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    // Splits the partners: alice on a and bob on b, so their presence and messages have to pass
    // through the shared database.
    play_protocol_script([&](const std::string& name) { return name == "alice" || name == "carol" ? a.port : b.port; });
    EXPECT_EQ(stop(&a, SIGTERM), 0);
    EXPECT_EQ(stop(&b, SIGTERM), 0);
}

// Eight threads send through two servers, one of which is killed midway. Each message whose send
// was acknowledged must then be retrievable through the survivor, and no message may come twice.
TEST(MultiServer, Kill9OfOneServerDuringSendsThroughBothLosesNoAcknowledgedSend) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    const std::string db = new_test_database("kill9");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    // The test makes at most 242 sends before the kill is checked, so with 10,000 credits none can
    // be refused for lack of balance.
    add_users(dir, db, {{ALICE, 10'000}, {BOB, 10}});
    served a, b;
    serve(dir, db, "a", &a);
    serve(dir, db, "b", &b);
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    const std::string send = "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=";
    const std::string retrieve = "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice");
    // Passwords verified before the burst, so that the senders meet at the writes.
    ASSERT_EQ(status_at(a.port, retrieve), "NO");
    ASSERT_EQ(status_at(a.port, send + "00"), "Sent Balance=9999.");
    ASSERT_EQ(status_at(b.port, send + "01"), "Sent Balance=9998.");

    constexpr int SENDERS = 8;  // half through each server
    constexpr int SENDS = 30;
    std::mutex mutex;
    // Starts with the two warm-up messages, which are still waiting for bob and will be retrieved
    // with the rest.
    std::set<std::string> acknowledged = {"00", "01"};
    // Atomic because the main thread polls it without taking the mutex.
    std::atomic<int> acknowledged_by_a{0};
    std::vector<std::thread> senders;
    const int a_port = a.port;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            const int port = t % 2 == 0 ? a_port : b.port;
            for (int i = 0; i < SENDS; ++i) {
                char msg[16];
                // Thread and counter make each text unique: thread 3 at its tenth repeat, i = 10,
                // sends 6a6703000a. The duplicate check below depends on this.
                std::snprintf(msg, sizeof msg, "6a67%02x%04x", t, i);
                std::string reply = post(port, send + msg);
                // A send cut off here may or may not have been stored. It is not noted as
                // acknowledged, so either outcome is accepted.
                if (reply.empty()) return;  // the server is gone
                if (status_of(reply_body(reply)).rfind("Sent Balance=", 0) == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged.insert(msg);
                    if (port == a_port) ++acknowledged_by_a;
                }
            }
        });
    }
    // Killed while its senders are still at it.
    for (int i = 0; i < 10'000 && acknowledged_by_a.load() < SENDERS * SENDS / 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The negative value confirms that the signal ended the server and that it had not already
    // exited by itself.
    EXPECT_EQ(stop(&a, SIGKILL), -SIGKILL);
    for (std::thread& th : senders) th.join();

    // Every acknowledged send, whichever server took it, is retrieved through the other.
    std::set<std::string> found;
    const std::string preamble = "[[http_status=YES]]=== ALICE ===\r\n";
    // At most 242 messages can be waiting, 240 from the threads and the two before them. The bound
    // allows one round more for the final NO.
    for (int i = 0; i <= SENDERS * SENDS + 2; ++i) {
        std::string body = reply_body(post(b.port, retrieve));
        if (body.rfind(preamble, 0) != 0) {
            EXPECT_EQ(status_of(body), "NO");
            break;
        }
        // insert reports false for a text already found, which would mean that a message was
        // delivered twice.
        EXPECT_TRUE(found.insert(body.substr(preamble.size())).second) << "twice: " << body;
    }
    // Checks in one direction only: found may also hold messages that were stored before the kill
    // but whose reply was lost.
    for (const std::string& msg : acknowledged) EXPECT_EQ(found.count(msg), 1u) << "lost: " << msg;

    // The killed one comes back and serves.
    served again;
    serve(dir, db, "again", &again);
    ASSERT_GT(again.port, 0);
    // Only the start is compared, because sends that were stored but not acknowledged may have
    // spent credits too, so the balance is not known here.
    EXPECT_EQ(status_at(again.port, send + "0c").rfind("Sent Balance=", 0), 0u);
    EXPECT_EQ(reply_body(post(b.port, retrieve)), preamble + "0c");
    EXPECT_EQ(stop(&again, SIGTERM), 0);
    EXPECT_EQ(stop(&b, SIGTERM), 0);
}

// Stops the database under a running server, checks that requests get errors, and starts it again.
// The same server process must then go on without a restart, and the failed send must have left no
// trace.
TEST(MultiServer, ADatabaseThatGoesAwayGivesServerErrorsAndTheServerGoesOnWhenItIsBack) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    const std::string db = new_test_database("restarted");
    ASSERT_FALSE(db.empty()) << test_postgres().last_error;
    add_users(dir, db, {{ALICE, 10}, {BOB, 10}});
    served a;
    serve(dir, db, "a", &a);
    ASSERT_GT(a.port, 0);
    const std::string send = "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=";
    const std::string retrieve = "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice");
    EXPECT_EQ(status_at(a.port, send + "6a6701"), "Sent Balance=9.");
    // This retrieve also takes the first message out of the queue, so the one read after the
    // restart can only be a later one.
    EXPECT_EQ(status_at(a.port, retrieve), "YES");  // the pool holds connections now

    ASSERT_TRUE(stop_test_postgres());
    // The whole reply is kept because two things are checked in it, the HTTP status 500 and the
    // status in the body.
    std::string down_send = post(a.port, send + "6a6702");
    EXPECT_NE(down_send.find(" 500 "), std::string::npos) << down_send;
    EXPECT_EQ(status_of(reply_body(down_send)), "FailServerError");
    // A retrieve must report the error as well: a NO here would tell the client that no message is
    // waiting.
    EXPECT_EQ(status_at(a.port, retrieve), "FailServerError");
    ASSERT_TRUE(start_test_postgres());

    // Back at once: no request fails on a connection of the pool that died meanwhile.
    EXPECT_EQ(status_at(a.port, send + "6a6703"), "Sent Balance=8.");
    // The balance went from 9 to 8 and the next message is 6a6703, so the send refused during the
    // outage neither spent a credit nor stored 6a6702. The NO that follows confirms that nothing
    // else is queued.
    EXPECT_EQ(reply_body(post(a.port, retrieve)), "[[http_status=YES]]=== ALICE ===\r\n6a6703");
    EXPECT_EQ(status_at(a.port, retrieve), "NO");
    EXPECT_EQ(stop(&a, SIGTERM), 0);
}

TEST(MultiServer, CopyDbMovesASqliteDatabaseToPostgresqlAndBackCheckedByCounts) {
    POSTGRES_OR_SKIP();
    temp_dir dir;
    const std::string sqlite = dir.path + "/one.db";
    add_users(dir, sqlite, {{ALICE, 5}, {BOB, 5}});
    ASSERT_EQ(run(dir, {"keygen", dir.path + "/pub.key", dir.path + "/sec.key"}).status, 0);
    std::ofstream(dir.path + "/ZuviChat.000018.exe") << "program";
    ASSERT_EQ(run(dir, {"publish", "--db", sqlite, dir.path + "/ZuviChat.000018.exe", "--key", dir.path + "/sec.key"})
                  .status,
              0);
    const std::string send = "a=sendingchattext&regdata=" + ALICE.id("chatwith", "bob") + "&chatmsg=";
    {
        served one;
        serve(dir, sqlite, "one", &one);
        ASSERT_GT(one.port, 0);
        EXPECT_EQ(status_at(one.port, send + "6a6701"), "Sent Balance=4.");
        EXPECT_EQ(status_at(one.port, send + "6a6702"), "Sent Balance=3.");
        EXPECT_EQ(stop(&one, SIGTERM), 0);
    }

    const std::string pg = new_test_database("copied");
    ASSERT_FALSE(pg.empty()) << test_postgres().last_error;
    run_result r = run(dir, {"copy-db", "--from", sqlite, "--to", pg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("copied 2 accounts, 2 messages, 1 program files"), std::string::npos) << r.out;
    // Refusals, like every refusal of an admin command, exit 2.
    r = run(dir, {"copy-db", "--from", sqlite, "--to", pg});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not empty"), std::string::npos) << r.err;
    r = run(dir, {"copy-db", "--from", sqlite, "--to", pg, "--force"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("alice"), std::string::npos) << r.err;
    struct bad_case {
        std::vector<std::string> args;
        std::string says;
    } bad[] = {
        {{"copy-db", "--from", sqlite}, "usage"},
        {{"copy-db", "--from", sqlite, "--to", sqlite}, "same database"},
        {{"copy-db", "--from", sqlite, "--to", pg, "--force=yes"}, "takes no value"},
        {{"copy-db", "--from", dir.path + "/missing.db", "--to", pg}, "no database at"},
        {{"migrate", "--db", sqlite, "extra"}, "usage"},
    };
    for (const bad_case& c : bad) {
        r = run(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_NE(access((dir.path + "/missing.db").c_str(), F_OK), 0);  // a refused copy makes no file
    r = run(dir, {"--help"});
    for (const char* word : {"migrate", "copy-db", "--from", "--force", "postgresql://", "pg:"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }

    {
        served moved;
        serve(dir, pg, "moved", &moved);
        ASSERT_GT(moved.port, 0);
        const std::string retrieve = "a=retrievingchattext&regdata=" + BOB.id("chatwith", "alice");
        EXPECT_EQ(reply_body(post(moved.port, retrieve)), "[[http_status=YES]]=== ALICE ===\r\n6a6701");
        EXPECT_EQ(status_at(moved.port, send + "6a6703"), "Sent Balance=2.");
        EXPECT_EQ(stop(&moved, SIGTERM), 0);
    }
    r = run(dir, {"copy-db", "--from", pg, "--to", dir.path + "/back/two.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("copied 2 accounts, 2 messages, 1 program files"), std::string::npos) << r.out;
    served back;
    serve(dir, dir.path + "/back/two.db", "back", &back);
    ASSERT_GT(back.port, 0);
    EXPECT_EQ(status_at(back.port, send + "6a6704"), "Sent Balance=1.");
    EXPECT_EQ(stop(&back, SIGTERM), 0);
}

}  // namespace
