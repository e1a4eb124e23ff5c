// The paced load generator: its requests are the chat client's own bytes (compared with what
// the client's task builders write), replies and /proc figures are read right, and the
// program runs against the real zuvichat-server and reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/paced/load_figures.h"
#include "bench/paced/paced_requests.h"
#include "cipher/zuvi512_crypt.h"
#include "net/net_state.h"
#include "net/outgoing_queue.h"
#include "net/send_chat_task.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/text_utils.h"
#include "tests/store/temp_work_folder.h"

// Tests the load generator from single requests up to a full run. The request tests put one user
// into the client's global state with set_client, let the client's builders write into
// g_net.g_task_request and compare that text with the generator's. The figure tests feed fixed
// replies, numbers and /proc texts to the functions behind the report. The last test starts real
// servers, learns their ports from what they print, runs the load program against them and reads
// its RESULT line. The child processes write to files in a temporary folder, which are read back
// afterwards.
extern char** environ;

namespace {

constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts user and server into the client's settings, as the window and the server list would.
void set_client(const paced_user& user, const std::string& host) {
    // Emptied first, so the message added at the end is the only one waiting when build_send_chat
    // runs.
    reset_outgoing_queue();
    {
        // The user's own data and the chat partner are guarded by different mutexes. Each is held
        // in a block of its own, so the two are not held together here.
        std::lock_guard lock(g_app.settings_mutex);
        copy_bounded(g_app.g_my_user_name, user.name.c_str(), SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_my_user_pw, user.password.c_str(), SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_my_acct_num, user.acct.c_str(), SETTINGS_TEXT_CAP);
    }
    {
        std::lock_guard lock(g_app.chat_mutex);
        // Despite its name this field takes the partner; the user's own name went into
        // g_my_user_name above.
        copy_bounded(g_app.g_chat_user_name, user.partner.c_str(), SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_key, KEY, SETTINGS_TEXT_CAP);
    }
    // A message waiting to go out, sealed as "Send" seals it.
    static char sealed[SEALED_CAPACITY + 1];
    const char* text = "hello from the load test";
    ASSERT_EQ(seal_chat_text(text, std::strlen(text), KEY, sealed), 1);
    ASSERT_EQ(outgoing_add(user.partner.c_str(), sealed), 1);
    copy_bounded(g_net.g_chat_server, host.c_str(), CHAT_SERVER_CAPACITY);
}

// Opens an envelope with the client's cipher, so a sample message is judged by the cipher code the
// client is built on and not by the generator's own idea of it. The hex text, the key and the
// direction go into the work area, and the plain text and its length come out of it.
std::string decrypt(const std::string& b16, const std::string& key) {
    auto area = std::make_unique<crypt_work_area>();
    copy_bounded(area->g_crypt_b16_in, b16.c_str(), CRYPT_B16_CAPACITY);
    copy_bounded(area->g_crypt_key, key.c_str(), CRYPT_KEY_CAPACITY);
    area->g_crypt_direction = CRYPT_DECRYPT;
    zuvi512_crypt_area(*area, CRYPT_DECRYPT);
    // A length below zero is taken as zero and gives an empty text; cast as it is, it would become
    // an enormous size.
    return std::string(reinterpret_cast<const char*>(area->g_crypt_out),
                       static_cast<std::size_t>(std::max(0, area->g_crypt_out_len)));
}

TEST(paced_requests, are_the_bytes_the_client_writes) {
    const std::string host = "127.0.0.1:18080";
    const paced_user user = paced_user_of("lu", "pw-7_x", 6, 10);
    // Has to come before the builders, which take the user, the partner and the server from the
    // global state and not from arguments.
    set_client(user, host);

    build_retrieve_chat();
    // The builders share one request buffer, so each result is compared before the next builder
    // overwrites it.
    EXPECT_EQ(client_request_text(host, retrieve_body(user)), g_net.g_task_request);
    build_online_check();
    EXPECT_EQ(client_request_text(host, online_check_body(user)), g_net.g_task_request);

    // A send's envelope differs each time (its header holds the time): compare around it.
    build_send_chat();
    const std::string sent = g_net.g_task_request;
    // "&chatmsg=" is 9 characters long, so this is the first character of the envelope.
    const std::size_t from = sent.find("&chatmsg=") + 9;
    // The search runs from the end because a blank line also closes the headers; the last one is
    // the one behind the body.
    const std::size_t to = sent.rfind("\r\n\r\n");
    ASSERT_LT(from, to);
    // The client's own envelope is put into the generator's body, so all the text around it is
    // compared byte for byte.
    EXPECT_EQ(client_request_text(host, send_body(user, sent.substr(from, to - from))), sent);
}

TEST(paced_requests, sample_message_is_a_real_envelope) {
    const std::string text = "A message of the paced load test.";
    const std::string b16 = sample_chatmsg(text, KEY);
    ASSERT_FALSE(b16.empty());
    // Nothing but lower-case hex digits, which can stand in a form body without any escaping.
    EXPECT_EQ(b16.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(decrypt(b16, KEY), text);
}

TEST(paced_requests, users_come_in_pairs) {
    struct row {
        int index, users;
        const char* name;
        const char* acct;
        const char* partner;
    };
    // An even index is paired with the next one and an odd index with the one before: 3 of 4 gives
    // lu2. The last of an odd number has no neighbour and writes to lu0, and a single user writes
    // to itself. The account is 1000000 plus the index.
    for (const row& r : {row{0, 4, "lu0", "1000000", "lu1"}, row{3, 4, "lu3", "1000003", "lu2"},
                         row{4, 5, "lu4", "1000004", "lu0"}, row{0, 1, "lu0", "1000000", "lu0"}}) {
        const paced_user u = paced_user_of("lu", "pw", r.index, r.users);
        EXPECT_EQ(u.name, r.name);
        EXPECT_EQ(u.acct, r.acct);
        EXPECT_EQ(u.partner, r.partner) << r.index << " of " << r.users;
    }
}

TEST(load_figures, replies_are_classified_as_the_server_meant_them) {
    struct row {
        const char* reply;
        outcome kind;
        bool delivered;
    };
    // 18 is the length of "[[http_status=NO]]" alone. The other bodies are longer or shorter and
    // are still classified as expected, so the kind does not hang on this number.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n";
    const std::string yes = head + "[[http_status=YES]]=== LU1 ===\r\n6a67aa";
    const std::string no = head + "[[http_status=NO]]";
    const std::string online = head + "[[http_status=Not Online]]";
    const std::string fail = head + "[[http_status=FailRetrieveLogin]]";
    const std::string no_markup = head + "hello";
    const std::string unclosed = head + "[[http_status=NO";
    // The markup stands before the blank line, in the headers, and must not be taken for the
    // server's answer. The last row below is alike: without a blank line there is no body to read.
    const std::string markup_in_head = "HTTP/1.1 200 OK\r\nX: [[http_status=NO]]\r\n\r\nplain";
    // The rows point into the strings above, which have to live as long as the loop.
    for (const row& r : {row{yes.c_str(), outcome::ok, true},
                         row{no.c_str(), outcome::ok, false},
                         row{online.c_str(), outcome::ok, false},
                         row{fail.c_str(), outcome::refused, false},
                         row{"HTTP/1.1 503 Service Unavailable\r\n\r\n", outcome::status_503, false},
                         row{"HTTP/1.1 429 Too Many Requests\r\n\r\n", outcome::status_429, false},
                         row{"HTTP/1.0 400 Bad Request\r\n\r\n[[http_status=FailBadRequest]]", outcome::status_other, false},
                         row{"garbage", outcome::status_other, false},
                         row{"HTTP/1.1 2", outcome::status_other, false},
                         row{"", outcome::closed_empty, false},
                         row{no_markup.c_str(), outcome::bad_reply, false},
                         row{unclosed.c_str(), outcome::bad_reply, false},
                         row{markup_in_head.c_str(), outcome::bad_reply, false},
                         row{"HTTP/1.1 200 OK\r\n[[http_status=NO]]", outcome::bad_reply, false}}) {
        // Begins as the opposite of what is expected, so the check passes only if classify_reply
        // sets it, also for failed and empty replies.
        bool delivered = !r.delivered;
        EXPECT_EQ(classify_reply(r.reply, &delivered), r.kind) << r.reply;
        EXPECT_EQ(delivered, r.delivered) << r.reply;
    }
}

TEST(load_figures, percentiles_take_the_nearest_rank) {
    std::vector<std::uint32_t> none;
    // With no samples at all the result is 0, and no element is touched.
    EXPECT_EQ(percentile(none, 0.99), 0u);
    EXPECT_EQ(largest(none), 0u);
    std::vector<std::uint32_t> one = {7};
    EXPECT_EQ(percentile(one, 0.5), 7u);
    std::vector<std::uint32_t> hundred;
    for (std::uint32_t v = 100; v >= 1; --v) hundred.push_back(v);  // unsorted on purpose
    EXPECT_EQ(percentile(hundred, 0.50), 50u);
    EXPECT_EQ(percentile(hundred, 0.99), 99u);
    EXPECT_EQ(percentile(hundred, 1.0), 100u);
    // A thousand ones and a single spike make 1001 values. The 0.99 rank is 990.99, rounded up to
    // 991, which is still a one, so the spike shows only in the largest value.
    std::vector<std::uint32_t> spike(1000, 1);
    spike.push_back(5'000'000);
    EXPECT_EQ(percentile(spike, 0.99), 1u);
    EXPECT_EQ(largest(spike), 5'000'000u);
}

TEST(load_figures, proc_status_gives_memory_and_threads) {
    // A value that none of these texts can give, so an output left alone can be told from one that
    // was set.
    long long rss = -5;
    long long threads = -5;
    const std::string status = "Name:\tzuvichat-server\nVmPeak:\t  900 kB\nVmRSS:\t   12345 kB\nThreads:\t68\n";
    ASSERT_TRUE(parse_proc_status(status, &rss, &threads));
    EXPECT_EQ(rss, 12345);
    EXPECT_EQ(threads, 68);
    rss = threads = -5;
    EXPECT_FALSE(parse_proc_status("Name:\tx\nThreads:\t3\n", &rss, &threads));  // a zombie has no VmRSS
    EXPECT_FALSE(parse_proc_status("VmRSS:\t1 kB\nThreads:\tmany\n", &rss, &threads));
    // The text before had a good VmRSS and a bad thread count. The memory figure is still
    // untouched, so a failed parse writes no half result.
    EXPECT_EQ(rss, -5);

    // This process, twice: the sum of both.
    ASSERT_TRUE(sample_processes({getpid()}, &rss, &threads));
    long long rss2 = 0;
    long long threads2 = 0;
    ASSERT_TRUE(sample_processes({getpid(), getpid()}, &rss2, &threads2));
    EXPECT_GT(rss, 0);
    // The two samples are taken at different moments and memory may shrink in between, hence the
    // leeway of 1024.
    EXPECT_GE(rss2, 2 * rss - 1024);
    // Far above the largest process number Linux hands out, so no such process exists and the
    // sample has to fail.
    EXPECT_FALSE(sample_processes({0x3fffffff}, &rss, &threads));
}

// A file that does not exist reads as an empty text. The wait in start_server relies on this,
// since it may look before the log is there.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with stdin from input_path (or /dev/null) and its output into out_path.
pid_t spawn(const std::vector<std::string>& args, const std::string& input_path, const std::string& out_path,
            const std::string& err_path) {
    // These actions take effect in the child before the program begins, so the test's own input
    // and output stay as they are.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A copy, because argv wants writable characters and args is const. It has to live until the
    // spawn call has returned.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    // The null pointer ends the argument list. The program is argv[0] taken as a path, without a
    // search through PATH.
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Gives the exit code, or -1 when a signal ended the process.
int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of key=... in a RESULT line, or "" when absent.
std::string field(const std::string& line, const std::string& key) {
    // The space in front keeps a key from matching the end of a longer one. In " ok=12 " the key
    // "ok" is found at 0 and its value begins at 4: the space, two letters and the equals sign.
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// A zuvichat-server on its own database holding lu0 and lu1: its pid and port (0 when it did
// not start).
struct started_server {
    pid_t pid = -1;
    int port = 0;
};

started_server start_server(const std::string& dir, const std::string& tag) {
    started_server s;
    const std::string db = dir + "/paced-" + tag + ".db";
    std::ofstream(dir + "/pw.txt") << "paced-pw\n";
    for (const char* name : {"lu0", "lu1"}) {
        const std::string acct = name[2] == '0' ? "1000000" : "1000001";
        pid_t add = spawn({ZUVICHAT_SERVER_BIN, "add-user", "--db", db, name, acct, "1000"}, dir + "/pw.txt",
                          dir + "/add.out", dir + "/add.err");
        EXPECT_EQ(wait_for(add), 0) << read_text(dir + "/add.err");
    }
    const std::string err_path = dir + "/serve-" + tag + ".err";
    std::vector<std::string> serve_args = {ZUVICHAT_SERVER_BIN, "serve", "--db", db, "--listen", "127.0.0.1:0"};
    // Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
    if (::geteuid() == 0) serve_args.insert(serve_args.end(), {"--user", "root"});
    s.pid = spawn(serve_args, "", dir + "/serve.out", err_path);
    if (s.pid <= 0) return s;
    const std::string marker = "serving on 127.0.0.1:";
    for (int i = 0; i < 500 && s.port == 0; ++i) {
        const std::string err = read_text(err_path);
        const std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            s.port = std::stoi(err.substr(at + marker.size()));
        }
        if (s.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(s.port, 0) << read_text(err_path);
    return s;
}

// Against one server, and against two given as a list: each user keeps to its own, so both
// answer (with two users, one each).
TEST(paced_clients, runs_against_the_real_server_and_reports) {
    for (int servers : {1, 2}) {
        SCOPED_TRACE(std::to_string(servers) + " servers");
        temp_work_folder work;
        const std::string dir = work.path;
        std::vector<started_server> started;
        std::string hosts, pids;
        for (int i = 0; i < servers; ++i) {
            started.push_back(start_server(dir, std::to_string(i)));
            // The addresses and the process numbers are joined with commas in the same order, the
            // form the load program takes for several servers.
            hosts += (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(started.back().port);
            pids += (i > 0 ? "," : "") + std::to_string(started.back().pid);
        }
        bool all_up = true;
        for (const started_server& s : started) all_up = all_up && s.pid > 0 && s.port > 0;
        int load_status = -1;
        if (all_up) {
            pid_t load = spawn({ZUVICHAT_PACED_BIN, "--host", hosts, "--clients", "12", "--users", "2", "--seconds",
                                "2", "--idle", "2", "--drip", "2", "--send-one-in", "3", "--threads", "2", "--seed",
                                "7", "--label", "smoke", "--pid", pids},
                               "", dir + "/load.out", dir + "/load.err");
            load_status = wait_for(load);
        }
        for (const started_server& s : started) {
            // A server that was not started has the number -1, and kill with -1 would signal every
            // process the test is allowed to reach.
            if (s.pid <= 0) continue;
            kill(s.pid, SIGTERM);
            wait_for(s.pid);
        }
        // Asserted only now, because a failed ASSERT leaves the test at once and would have left
        // the servers running.
        ASSERT_TRUE(all_up);

        const std::string out = read_text(dir + "/load.out");
        ASSERT_EQ(load_status, 0) << out << read_text(dir + "/load.err");
        const std::size_t at = out.find("RESULT ");
        ASSERT_NE(at, std::string::npos) << out;
        // The line is cut at its line break and gets a closing space, so its last field ends in a
        // space like the others.
        const std::string line = out.substr(at, out.find('\n', at) - at) + " ";
        EXPECT_EQ(field(line, "label"), "smoke");
        EXPECT_EQ(field(line, "errors"), "0") << out;
        EXPECT_NE(field(line, "ok"), "0") << out;
        // The 2 idle and the 2 drip connections asked for above, all still open.
        EXPECT_EQ(field(line, "held_open"), "4") << out;
        EXPECT_GT(std::stod(field(line, "rss_mb")), 0.0) << out;
        EXPECT_GT(std::stoll(field(line, "threads")), 0) << out;
        // Sends went to the partner and came back through its retrieves.
        EXPECT_NE(out.find("sends acknowledged"), std::string::npos) << out;
        // Every server answered its users.
        const std::string by_server = field(line, "ok_by_server");
        std::vector<long long> counts;
        std::stringstream in(by_server);
        for (std::string part; std::getline(in, part, ',');) counts.push_back(std::stoll(part));
        // One count for each server given. With one user to a server, each count above zero shows
        // that both servers were really used, and together they have to make up the total in "ok".
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(servers)) << line;
        long long sum = 0;
        for (long long c : counts) {
            EXPECT_GT(c, 0) << line;
            sum += c;
        }
        EXPECT_EQ(std::to_string(sum), field(line, "ok")) << line;
    }
}

}  // namespace
