// TLS between the real client engine and the real zuvichat-server, with a throwaway CA the
// test makes: the master list comes in TLS, a chat crosses in TLS with its delivery confirmed,
// the request inside is today's,
// and a published update is listed, downloaded, checked and installed;
// a certificate for another host, a self-signed one and one from an unknown CA are refused
// with a step line saying why and nothing sent, unless the certificate is pinned; a pair
// renewed under the running server (SIGHUP) is served to new connections, a bad one leaves the
// old in place; the engine's next exchanges resume the session; plain HTTP on the TLS port gets
// a plain 400 and an orderly close; a key file others may read keeps the server from starting.
// Also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "net/exchange_link.h"
#include "net/http_exchange.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "net/update_signature.h"
#include "platform/tls_socket.h"
#include "tests/net/engine_threads.h"
#include "tests/net/net_fixture.h"
#include "tests/net/test_pki.h"
#include "ui/pages/page_commands.h"

// The fixture makes a CA and a localhost certificate, adds two accounts to a fresh database and
// runs the server as a child process, while the client engine runs inside the test itself. Tests
// judge the client by its recorded status lines and the server by its standard error, which lands
// in serve.err and is polled because the two processes share no other signal. start_tls must come
// before anything that builds an entry, since it learns the ports from that log. To change
// certificates, a test overwrites the served pair and then calls reload. The last test needs no
// server and checks only how entries are parsed.
extern char** environ;

namespace {

// The real zuvichat-server program as a child process with its database in the test's folder;
// stopped (SIGTERM, then waited for) when the record goes.
struct server_program {
    // Holds the database and the .in, .out and .err files of each spawned command.
    std::string folder;
    std::string db;
    // -1 means no child is running. stop relies on this, because kill with 0 or -1 would signal a
    // process group or every process the user may signal.
    pid_t pid = -1;
    // Stays 0 until start_tls has read the real port from the server's log, so host() is of use
    // only after that.
    int port = 0;

    explicit server_program(const std::string& work_folder)
        : folder(work_folder), db(work_folder + "/server.db") {}
    ~server_program() { stop(); }
    // A copy would hold the same pid, and its destructor would signal and wait for a child that
    // the first record had already ended.
    server_program(const server_program&) = delete;
    server_program& operator=(const server_program&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Runs the program with args, input on its standard input, output into files named by tag.
    pid_t spawn(const std::vector<std::string>& args, const std::string& input, const std::string& tag) const {
        std::ofstream(folder + "/" + tag + ".in", std::ios::binary) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (folder + "/" + tag + ".in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (folder + "/" + tag + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (folder + "/" + tag + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {ZUVICHAT_SERVER_BIN};
        all.insert(all.end(), args.begin(), args.end());
        // Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
        if (!args.empty() && args[0] == "serve" && ::geteuid() == 0) all.insert(all.end(), {"--user", "root"});
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        const int rc = posix_spawn(&child, ZUVICHAT_SERVER_BIN, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? child : -1;
    }

    std::string read_text(const std::string& name) const {
        // A file that cannot be opened reads as empty text, so callers that poll simply see that
        // nothing has been logged yet.
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Adds an account with a balance; true when the program said yes.
    bool add_user(const std::string& name, const std::string& password, const std::string& account, int balance) {
        // The password travels on standard input, ended by a newline, while the name, account and
        // balance are arguments.
        const pid_t child = spawn({"add-user", "--db", db, name, account, std::to_string(balance)}, password + "\n",
                                  "add-user");
        if (child < 0) return false;
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal has no exit code, so WIFEXITED is asked first and such an end
        // counts as failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        // Waiting reaps the child and makes sure it has ended before teardown goes on. Setting pid
        // to -1 then turns the destructor's second stop, after the one in TearDown, into a no-op.
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

// Both sides of the chat test set this same key for their partner; with different keys the text
// could not come out as it was typed.
constexpr const char* KEY_ALICE_BOB = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";

// Gives the fingerprint in the hex form that the pins file and the refusal message use. The buffer
// has one place more than the digits, for the ending zero.
std::string fingerprint(const std::string& pem) {
    char hex[TLS_FINGERPRINT_HEX + 1] = "";
    tls_file_fingerprint(pem.c_str(), hex);
    return hex;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". Tests compare counts before and after an action, because the server log
// only grows.
std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// SetUp leaves the server unstarted, so that a test can first make more certificates, publish an
// update or change the key's mode, and then call start_tls itself.
struct tls_exchange_test : net_fixture {
    test_pki pki;
    std::unique_ptr<server_program> chat;
    // Port of the server's second, unencrypted listener; -1 until start_tls has found it in the
    // log.
    int plain_port = -1;

    void SetUp() override {
        net_fixture::SetUp();
        // Both limits are in milliseconds, so an exchange that stalls is given up after about five
        // seconds.
        g_network_pacing.connect_timeout_ms = 5'000;
        g_network_pacing.receive_idle_timeout_ms = 5'000;
        pki.folder = folder + "/pki";
        ASSERT_TRUE(pki.make_ca("test"));
        ASSERT_TRUE(pki.make_certificate("localhost", "DNS:localhost,IP:127.0.0.1", "test"));
        ::setenv(TLS_CA_FILE_VARIABLE, pki.path("test-ca.pem").c_str(), 1);
        // The accounts are added by short runs of the same program on the same database, before
        // the server opens it.
        chat = std::make_unique<server_program>(folder);
        ASSERT_TRUE(chat->add_user("alice", "alice pw", "1001", 100));
        ASSERT_TRUE(chat->add_user("bob", "bob pw", "1002", 100));
        serve_as("localhost");
    }

    void TearDown() override {
        chat->stop();
        ::unsetenv(TLS_CA_FILE_VARIABLE);
        net_fixture::TearDown();
    }

    // The served pair: copies of certificate NAME, which a SIGHUP reads again.
    void serve_as(const std::string& name) {
        // The server is given the same two paths for its whole life, so its certificate is changed
        // by overwriting these files. A running server takes up the new pair only after reload.
        std::filesystem::copy_file(pki.path(name + ".pem"), pki.path("served.pem"),
                                   std::filesystem::copy_options::overwrite_existing);
        // The mode is set again after the copy, since a test may have left served.key readable by
        // others, and the server turns such a key down.
        std::filesystem::copy_file(pki.path(name + ".key"), pki.path("served.key"),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(pki.path("served.key").c_str(), 0600);
    }

    std::string server_log() const { return chat->read_text("serve.err"); }

    // Both listeners ask for port 0, so the system picks free ports and parallel runs do not
    // collide. The server reports its choice on standard error. False means that the two lines did
    // not appear in time, and callers then print the log.
    bool start_tls() {
        chat->pid = chat->spawn({"serve", "--db", chat->db, "--listen", "127.0.0.1:0", "--tls-cert",
                                 pki.path("served.pem"), "--tls-key", pki.path("served.key"), "--listen-plain",
                                 "127.0.0.1:0"},
                                "", "serve");
        const std::string marker = "serving on https://127.0.0.1:", plain = "plain HTTP on 127.0.0.1:";
        return eventually([&] {
            const std::string err = server_log();
            const std::size_t at = err.find(marker), p = err.find(plain);
            // The newline after the plain port is waited for because the file may be read in the
            // middle of a write: without it, port 41234 could be taken for 412.
            if (at == std::string::npos || p == std::string::npos || err.find('\n', p) == std::string::npos) return false;
            // stoi stops at the first character that is not a digit, so the rest of the log after
            // the number does no harm.
            chat->port = std::stoi(err.substr(at + marker.size()));
            plain_port = std::stoi(err.substr(p + plain.size()));
            return true;
        });
    }

    // SIGHUP, then waits for the server's answer to it; gives that line.
    std::string reload() {
        // Counted before the signal is sent. If it were counted afterwards, a quick answer could
        // already be included, and the wait for a higher count would run out.
        const std::size_t before = count_of(server_log(), "TLS pair");
        kill(chat->pid, SIGHUP);
        eventually([&] { return count_of(server_log(), "TLS pair") > before; });
        const std::string log = server_log();
        // The inner search finds the last mention of the pair, the outer one goes back from there
        // to the program's prefix, and the cut at the newline leaves just that log line.
        const std::size_t at = log.rfind("zuvichat-server: ", log.rfind("TLS pair"));
        return log.substr(at, log.find('\n', at) - at);
    }

    // The entry uses the name and not the address, so the certificate must cover localhost, and
    // pins and refusal messages are under that name.
    std::string tls_entry() const { return "https://localhost:" + std::to_string(chat->port); }

    // Replaces the whole file, so an empty line argument removes earlier pins. The stream closes
    // at the end of the statement, before the next exchange.
    void pin(const std::string& line) { std::ofstream(settings("tls_pins.txt"), std::ios::binary) << line; }

    // One register exchange by the engine with entry; gives the last status line.
    std::string register_at(const std::string& entry, bool first_attempt = true) {
        // A test that wants failures to add up passes false here; otherwise each call starts with
        // a clean count and cannot run into the give-up message.
        if (first_attempt) g_net.failed_attempts = 0;
        be("alice", "alice pw", "1001");
        copy_bounded(g_net.g_chat_server, entry.c_str(), CHAT_SERVER_CAPACITY);
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        // Clears earlier status lines, so the last one read below belongs to this exchange.
        recorded_clear_calls();
        g_app.g_task_account = 1;
        EXPECT_TRUE(task_engine_pass());
        // The task is switched off whatever the pass left in it, so a refused exchange is not
        // still requested in a later pass.
        g_app.g_task_account = 0;
        const auto lines = status_lines();
        // No status line at all gives empty text, which fails the caller's search instead of
        // reading the back of an empty list.
        return lines.empty() ? "" : lines.back();
    }
};

TEST_F(tls_exchange_test, a_chat_crosses_in_tls_with_todays_request_inside_and_its_delivery_confirmed) {
    ASSERT_TRUE(start_tls()) << server_log();
    // Short delays, in milliseconds, let the worker threads come round quickly while eventually
    // polls.
    g_network_pacing.pass_delay_ms = 2;
    g_network_pacing.tick_ms = 5;
    g_app.g_i_am_online = 1;
    copy_bounded(g_net.g_chat_server, tls_entry().c_str(), CHAT_SERVER_CAPACITY);

    be("alice", "alice pw", "1001");
    set_chat_partner("bob", KEY_ALICE_BOB);
    recorded_clear_calls();
    {
        // The workers live only within this block; the identity is switched to bob after it
        // closes, not under running threads.
        running_workers workers;
        // The umlaut and the emoji take several bytes each in UTF-8, so the comparison at bob's
        // end also shows that no byte was changed or cut.
        recorded_user_types(ID_TYPING, "über TLS 🔒");
        send_command();
        EXPECT_TRUE(eventually([] {
            for (const std::string& line : status_lines()) {
                // The line must start with this text. Alice began with a balance of 100 and one
                // sent text costs 1, hence 99.
                if (line.find("Step 8 Complete Sending Chat Text Sent Balance=99.") == 0) return true;
            }
            return false;
        }));
    }
    // The bytes inside TLS are those of a plain exchange: the Host line names the host as
    // before, without the scheme.
    const std::string copy = file_text(settings("g_http_total_post_str_tsk02.txt"));
    EXPECT_EQ(copy.find("POST /chat/chatserv.php HTTP/1.0\r\nHost: localhost:" + std::to_string(chat->port) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "),
              0u)
        << copy;

    be("bob", "bob pw", "1002");
    set_chat_partner("alice", KEY_ALICE_BOB);
    {
        // The chat log is shared with the worker threads and guarded by this mutex. It is emptied
        // so that whatever appears next was fetched for bob.
        std::lock_guard lock(g_app.chat_mutex);
        g_app.g_chat_log[0] = '\0';
    }
    g_app.g_partner_armed = 1;
    {
        running_workers workers;
        EXPECT_TRUE(eventually([] { return !chat_log_text().empty(); }));
    }
    EXPECT_EQ(chat_log_text(), "\r\n=== ALICE ===\r\nüber TLS 🔒");
    // Loopback is not marked as unencrypted, and a TLS exchange never is.
    for (const std::string& line : status_lines()) EXPECT_EQ(line.find("[unencrypted]"), std::string::npos) << line;
    // The server's close_notify and FIN, answered by the client's: the delivery is confirmed.
    EXPECT_TRUE(eventually([&] { return server_log().find("retrievingchattext bob YES") != std::string::npos; }));
    const std::string log = server_log();
    const std::size_t at = log.find("retrievingchattext bob YES");
    // Cut at the newline, so "closed" and "confirmed" must stand in the entry for this delivery
    // and not in that of a later connection.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" closed "), std::string::npos) << line;
    EXPECT_NE(line.find("confirmed"), std::string::npos) << line;
}

// As the program starts: the list from the master server in TLS names the chat server by its
// address (https://127.0.0.1:PORT, which the certificate names too); going online and sending at
// once, fifty times: every message goes out at its first try, none waits for a failed exchange
// or a retry, and the server sees no connection that ended before its request.
TEST_F(tls_exchange_test, fifty_sends_right_after_going_online_each_go_out_at_their_first_try) {
    ASSERT_TRUE(start_tls()) << server_log();
    ::setenv("ZUVICHAT_SERVER_HOST", tls_entry().c_str(), 1);
    ASSERT_EQ(run_startup([] { return 7; }), 7);
    use_test_pacing();
    g_network_pacing.pass_delay_ms = 2;
    g_network_pacing.tick_ms = 5;
    g_network_pacing.connect_timeout_ms = 5'000;
    g_network_pacing.receive_idle_timeout_ms = 5'000;
    // ZUVICHAT_TLS_PRODUCT_PACING=1: the product's rhythm, for the figures of docs/performance.md.
    const char* product = std::getenv("ZUVICHAT_TLS_PRODUCT_PACING");
    if (product != nullptr && std::string(product) == "1") restore_product_pacing();
    g_net.g_chat_server[0] = '\0';
    g_app.g_get_server_list = 1;
    be("alice", "alice pw", "1001");
    set_chat_partner("bob", KEY_ALICE_BOB);
    recorded_clear_calls();
    running_workers workers;
    recorded_user_checks(ID_I_AM_ONLINE, 1);
    page_command(ID_I_AM_ONLINE);
    for (int i = 1; i <= 50; ++i) {
        const auto started = std::chrono::steady_clock::now();
        recorded_user_types(ID_TYPING, "message " + std::to_string(i));
        send_command();
        const std::string sent = "Step 8 Complete Sending Chat Text Sent Balance=" + std::to_string(100 - i) + ".";
        ASSERT_TRUE(eventually([&] {
            for (const std::string& line : status_lines()) {
                if (line.find(sent) == 0) return true;
            }
            return false;
        }, 60'000)) << i;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("send %d went out %lld ms after its Send\n", i, static_cast<long long>(took.count()));
    }
    EXPECT_EQ(std::string(g_net.g_chat_server), "https://127.0.0.1:" + std::to_string(chat->port));
    for (const std::string& line : status_lines()) {
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        EXPECT_EQ(line.find("not sent"), std::string::npos) << line;
        EXPECT_EQ(line.find("given up"), std::string::npos) << line;
    }
    // A wait that the client leaves for a Send before its request is out shows as an incomplete
    // connection; every other connection carries a whole request.
    EXPECT_LE(count_of(server_log(), " incomplete"), count_of(server_log(), " waitchattext ")) << server_log();
}

TEST_F(tls_exchange_test, an_https_master_server_gives_its_list_in_tls_naming_itself_https) {
    ASSERT_TRUE(start_tls()) << server_log();
    ::setenv("ZUVICHAT_SERVER_HOST", tls_entry().c_str(), 1);
    // The variable has to be set before startup, which builds the list request from it. Getting 7
    // back shows that startup reached the function it was given.
    ASSERT_EQ(run_startup([] { return 7; }), 7);
    EXPECT_NE(std::string(g_app.g_server_list_request).find("\r\nHost: localhost:" + std::to_string(chat->port) + "\r\n"),
              std::string::npos)
        << g_app.g_server_list_request;
    // Emptied first, so the entry checked below can only have come from the fetched list.
    g_net.g_chat_server[0] = '\0';
    g_app.g_get_server_list = 1;
    ASSERT_TRUE(task_engine_pass());
    // The list names the server by its listening address, although the request went to localhost.
    EXPECT_STREQ(g_net.g_chat_server, ("https://127.0.0.1:" + std::to_string(chat->port)).c_str());
    // The server logs a connection once it has ended, which may be after the client moved on.
    EXPECT_TRUE(eventually([&] { return server_log().find(" serverlistplain ") != std::string::npos; }));
}

TEST_F(tls_exchange_test, a_server_that_cannot_be_verified_is_refused_with_the_reason_unless_pinned) {
    ASSERT_TRUE(pki.make_ca("rogue"));
    // Each of the three fails for one reason: other has the trusted CA but the wrong host,
    // stranger signed itself, and forged names the right host but comes from a CA absent from the
    // client's CA file.
    ASSERT_TRUE(pki.make_certificate("other", "DNS:other.example", "test"));
    ASSERT_TRUE(pki.make_certificate("stranger", "DNS:localhost,IP:127.0.0.1", ""));
    ASSERT_TRUE(pki.make_certificate("forged", "DNS:localhost,IP:127.0.0.1", "rogue"));
    ASSERT_TRUE(start_tls()) << server_log();
    struct verify_case {
        const char* served;
        std::string pins;  // the pins file, empty: none
        std::string expected;  // in the last status line
    };
    // A pin line is the host, a space, the fingerprint and a newline.
    const std::string stranger_pin = "localhost " + fingerprint(pki.path("stranger.pem")) + "\n";
    // The fourth case shows that a pin replaces the CA check: localhost.pem is properly signed,
    // yet refused because another certificate is pinned. The fifth accepts the self-signed one by
    // its pin. The sixth mixes in a comment line, a pin for another host and a colon after the
    // first two digits. The last shows that the CA check is back once the pins are gone.
    const verify_case cases[] = {
        {"other", "", "Step 5 Connect to remote socket call failed: certificate not trusted for localhost (it is made out to another host). Registering"},
        {"stranger", "", "certificate not trusted for localhost (self-signed certificate)"},
        {"forged", "", "certificate not trusted for localhost (unable to get local issuer certificate)"},
        {"localhost", stranger_pin, "certificate not trusted for localhost (not the pinned certificate; it has SHA-256 " +
                                            fingerprint(pki.path("localhost.pem"))},
        {"stranger", stranger_pin, "Step 8 Complete Registering"},
        // Pins are per host, in the form openssl prints them too.
        {"stranger", "# mine\nother.example 00\nlocalhost " + fingerprint(pki.path("stranger.pem")).substr(0, 2) + ":" +
                         fingerprint(pki.path("stranger.pem")).substr(2) + "\n", "Step 8 Complete Registering"},
        {"localhost", "", "Step 8 Complete Registering"},
    };
    for (const verify_case& c : cases) {
        serve_as(c.served);
        EXPECT_NE(reload().find("new connections get the TLS pair"), std::string::npos) << c.served;
        pin(c.pins);
        // The log keeps the registers of earlier cases, so only growth over this count tells
        // whether the server saw this request.
        const std::size_t registers_before = count_of(server_log(), " register ");
        const std::string line = register_at(tls_entry());
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.served << " " << c.pins << "\n" << line;
        // Derived from the expected text: the accepted cases are those that wait for Step 8.
        const bool refused = c.expected.find("Step 8") == std::string::npos;
        // A refused server never sees the request, and the exchange never goes on in plain HTTP.
        EXPECT_TRUE(eventually([&] { return refused || count_of(server_log(), " register ") > registers_before; }));
        if (refused) {
            EXPECT_EQ(count_of(server_log(), " register "), registers_before) << c.served;
        }
    }
    // Given up after its attempts, the task still says why.
    serve_as("other");
    reload();
    pin("");
    std::string line;
    // Only the first round resets the failure count, so the failures add up to the limit and the
    // last line is the give-up message. That message says 3, so the test expects TASK_ATTEMPTS to
    // be 3.
    for (int attempt = 0; attempt < TASK_ATTEMPTS; ++attempt) line = register_at(tls_entry(), attempt == 0);
    EXPECT_EQ(line, "Could not reach " + tls_entry() +
                        ": \"Registering\" was given up after 3 attempts. The server was refused: certificate not "
                        "trusted for localhost (it is made out to another host). Registering");
}

// A master server whose certificate names another host: while the client waits for a chat
// server, the status line names the certificate problem, in the words debug.txt has too.
TEST_F(tls_exchange_test, a_master_refused_for_its_certificate_is_named_while_the_client_waits) {
    ASSERT_TRUE(pki.make_certificate("other", "DNS:other.example", "test"));
    serve_as("other");
    ASSERT_TRUE(start_tls()) << server_log();
    ::setenv("ZUVICHAT_SERVER_HOST", tls_entry().c_str(), 1);
    ASSERT_EQ(run_startup([] { return 7; }), 7);
    use_test_pacing();
    g_network_pacing.pass_delay_ms = 2;
    g_network_pacing.tick_ms = 5;
    g_network_pacing.server_list_refetch_ms = 50;
    g_net.g_chat_server[0] = '\0';
    be("alice", "alice pw", "1001");
    set_chat_partner("bob", KEY_ALICE_BOB);
    recorded_clear_calls();
    const std::string reason = "certificate not trusted for localhost (it is made out to another host)";
    {
        running_workers workers;
        g_app.g_get_server_list = 1;
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        page_command(ID_I_AM_ONLINE);
        // Several fetches, each refused, and the waiting register between them.
        EXPECT_TRUE(eventually([&] { return count_of(file_text(folder + "/debug.txt"), reason) >= 3; }));
    }
    const std::string waiting = "No chat server is known yet: the master server " + tls_entry() + " was refused: " +
                                reason + ". Fetching the server list again.";
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), waiting);
    EXPECT_NE(file_text(folder + "/debug.txt").find("Step 5 Connect to remote socket call failed: " + reason +
                                                    ". Get-Server-Lists"),
              std::string::npos);
    EXPECT_EQ(count_of(server_log(), " serverlistplain "), 0u);
}

TEST_F(tls_exchange_test, a_renewed_pair_reaches_new_connections_and_a_bad_one_leaves_the_old_in_place) {
    ASSERT_TRUE(pki.make_certificate("renewed", "DNS:localhost,IP:127.0.0.1", "test"));
    ASSERT_TRUE(pki.make_certificate("spare", "DNS:localhost,IP:127.0.0.1", "test"));
    ASSERT_TRUE(start_tls()) << server_log();
    // The pin names the renewed certificate before it is served. The first register must therefore
    // fail, and a later success proves that the new pair has reached new connections.
    pin("localhost " + fingerprint(pki.path("renewed.pem")) + "\n");
    EXPECT_NE(register_at(tls_entry()).find("not the pinned certificate"), std::string::npos);

    serve_as("renewed");
    EXPECT_NE(reload().find("new connections get the TLS pair"), std::string::npos);
    EXPECT_NE(register_at(tls_entry()).find("Step 8 Complete Registering"), std::string::npos);

    // make spoils the served files, and logged is the reason the server must give for keeping its
    // pair.
    struct bad_pair {
        const char* what;
        std::function<void()> make;
        const char* logged;
    };
    // The first case puts spare's certificate beside renewed's key. The second is a matching pair
    // with only the key's mode wrong. The third leaves a good key beside a file that holds no
    // certificate.
    const bad_pair bad[] = {
        {"a key of another certificate",
         [&] {
             std::filesystem::copy_file(pki.path("spare.pem"), pki.path("served.pem"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "does not belong to the certificate"},
        {"a key others may read",
         [&] {
             serve_as("spare");
             ::chmod(pki.path("served.key").c_str(), 0644);
         },
         "has mode 0644"},
        {"no certificate at all", [&] { std::ofstream(pki.path("served.pem")) << "not a certificate\n"; },
         "cannot read the TLS certificate"},
    };
    for (const bad_pair& b : bad) {
        // Restores good files so that each case spoils one thing only. The server is not signalled
        // here and goes on with the renewed pair it already holds.
        serve_as("renewed");
        b.make();
        const std::string answer = reload();
        EXPECT_NE(answer.find("SIGHUP: the TLS pair stays as it was"), std::string::npos) << b.what << ": " << answer;
        EXPECT_NE(answer.find(b.logged), std::string::npos) << b.what << ": " << answer;
        // The pin still names renewed, so this succeeds only if the server kept that pair; had it
        // taken up spare, the client would refuse it.
        EXPECT_NE(register_at(tls_entry()).find("Step 8 Complete Registering"), std::string::npos) << b.what;
    }
}

TEST_F(tls_exchange_test, the_engines_next_exchanges_resume_the_session_until_the_pair_is_read_again) {
    ASSERT_TRUE(start_tls()) << server_log();
    tls_forget_sessions();
    const tls_handshake_counts before = tls_handshakes();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(register_at(tls_entry()).find("Step 8 Complete Registering"), std::string::npos) << i;
    }
    const tls_handshake_counts polled = tls_handshakes();
    EXPECT_EQ(polled.full - before.full, 1u);
    EXPECT_EQ(polled.resumed - before.resumed, 2u);

    // A pair read again (SIGHUP) comes with new ticket keys: the kept session is refused, one
    // full handshake verifies the certificate again, and the exchanges after it resume.
    EXPECT_NE(reload().find("new connections get the TLS pair"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(register_at(tls_entry()).find("Step 8 Complete Registering"), std::string::npos) << i;
    }
    const tls_handshake_counts renewed = tls_handshakes();
    EXPECT_EQ(renewed.full - polled.full, 1u);
    EXPECT_EQ(renewed.resumed - polled.resumed, 1u);
}

TEST_F(tls_exchange_test, an_update_published_by_the_server_is_listed_downloaded_and_installed_in_tls) {
    // The publisher's pair, the file and its publication, by the server program's own commands.
    const auto run = [&](const std::vector<std::string>& args) {
        // Gives the command's exit code, or -1 when it did not exit normally.
        int status = -1;
        waitpid(chat->spawn(args, "", "admin"), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run({"keygen", folder + "/publisher.pub", folder + "/publisher.key"}), 0);
    // The literal is split after \x7f because the E of ELF would otherwise be read as another hex
    // digit. The length 15 is given because the text contains a zero byte, at which a plain
    // conversion would stop; that byte also shows that the download is binary-exact.
    const std::string program = std::string("\x7f" "ELF build 18\0\x01", 15);
    std::ofstream(folder + "/ZuviChat.000018.exe", std::ios::binary) << program;
    ASSERT_EQ(run({"publish", "--db", chat->db, folder + "/ZuviChat.000018.exe", "--key", folder + "/publisher.key"}), 0);
    // The key is a global of the client, so it is kept here and put back after the download. In
    // between, the client checks updates against the publisher made above.
    const update_public_key saved = g_update_public_key;
    std::string public_hex = chat->read_text("publisher.pub");
    // Only the first line of the public key file is parsed, without its newline.
    ASSERT_EQ(parse_update_public_key(public_hex.substr(0, public_hex.find('\n')).c_str(), &g_update_public_key), 1);

    ASSERT_TRUE(start_tls()) << server_log();
    copy_bounded(g_net.g_chat_server, tls_entry().c_str(), CHAT_SERVER_CAPACITY);
    be("bob", "bob pw", "1002");
    recorded_clear_calls();
    g_app.g_task_list = 7;
    // The list pass comes before the download, as it is the one that finds the update and turns
    // updating on.
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(g_app.g_update_enabled.load(), 1);
    g_app.g_task_download = 6;
    ASSERT_TRUE(task_engine_pass());
    g_update_public_key = saved;
    ASSERT_FALSE(message_boxes().empty());
    EXPECT_EQ(message_boxes().back().extra, "Success Updating") << message_boxes().back().text;
    EXPECT_EQ(file_text(folder + "/bin/ZuviChat.000018.exe"), program);
    EXPECT_TRUE(eventually([&] { return server_log().find(" dlfile bob") != std::string::npos; }));
}

// Sends text to 127.0.0.1:port and reads until the server closes; gives what came and whether
// the close was orderly (end of stream, not a reset).
std::string exchange_raw(int port, const std::string& text, bool* orderly) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five seconds without data make recv fail, which ends the loop with orderly still false.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    *orderly = false;
    // A failed connect or a short send skips the reading, giving empty text and orderly false.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char chunk[4096];
        // Bounded at 1000 reads of up to 4096 bytes, about 4 MB, so a server that never stops
        // sending cannot hold the test forever.
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // 0 is the end of the stream after the server's FIN; a negative result is a reset, a
            // timeout or another error.
            if (n <= 0) {
                *orderly = n == 0;
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

TEST_F(tls_exchange_test, plain_http_on_the_tls_port_gets_a_plain_400_and_beside_it_a_plain_port_serves) {
    ASSERT_TRUE(start_tls()) << server_log();
    // The length 17 counts "a=serverlistplain", 2 plus 15 characters; the two line ends after it
    // lie outside the body.
    const std::string request =
        "POST /chat/chatserv.php HTTP/1.0\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 17\r\n\r\na=serverlistplain\r\n\r\n";
    bool orderly = false;
    const std::string refused = exchange_raw(chat->port, request, &orderly);
    // The answer must begin with the readable status line, so no TLS bytes may come before it.
    EXPECT_EQ(refused.find("HTTP/1.1 400 Bad Request\r\n"), 0u) << refused;
    EXPECT_NE(refused.find("\r\n\r\n[[http_status="), std::string::npos) << refused;
    EXPECT_TRUE(orderly);
    EXPECT_TRUE(eventually([&] { return server_log().find("plain-http-on-tls-port") != std::string::npos; }));

    // The list names the server in TLS; its plain port answers a plain client.
    const std::string listed = exchange_raw(plain_port, request, &orderly);
    EXPECT_NE(listed.find("\r\n\r\nhttps://127.0.0.1:" + std::to_string(chat->port)), std::string::npos) << listed;
    // An entry without a scheme makes the engine use plain HTTP, which the second listener serves.
    EXPECT_NE(register_at("127.0.0.1:" + std::to_string(plain_port)).find("Step 8 Complete Registering"),
              std::string::npos);
}

TEST_F(tls_exchange_test, a_key_file_others_may_read_keeps_serve_from_starting) {
    // One mode lets the group read, one lets others read, and one lets the group read and write;
    // each must be enough for a refusal.
    for (const mode_t mode : {0640, 0604, 0660}) {
        ::chmod(pki.path("served.key").c_str(), mode);
        const pid_t child = chat->spawn({"serve", "--db", chat->db, "--listen", "127.0.0.1:0", "--tls-cert",
                                         pki.path("served.pem"), "--tls-key", pki.path("served.key")},
                                        "", "refused");
        int status = 0;
        // Waits without a limit, because the program is expected to end by itself and not to go on
        // serving.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << mode;
        const std::string err = chat->read_text("refused.err");
        EXPECT_NE(err.find("others than its owner may read it; make it private with chmod 600"), std::string::npos)
            << err;
        // The refusal must come before the server announces that it is listening.
        EXPECT_EQ(err.find("serving on"), std::string::npos) << err;
    }
}

TEST(exchange_link_test, entries_choose_tls_port_and_the_unencrypted_mark) {
    struct entry_case {
        const char* entry;
        const char* host;
        int port;
        bool tls;
        bool marked;
    };
    const entry_case cases[] = {
        {"https://chat.example.org", "chat.example.org", 443, true, false},
        {"https://chat.example.org:8443", "chat.example.org", 8443, true, false},
        {"chat.example.org", "chat.example.org", 80, false, true},
        {"chat.example.org:8080", "chat.example.org", 8080, false, true},
        {"127.0.0.1:8080", "127.0.0.1", 8080, false, false},
        {"localhost:8080", "localhost", 8080, false, false},
        {"192.168.1.20:8080", "192.168.1.20", 8080, false, true},
        {"127.0.0.1", "127.0.0.1", 80, false, false},
        {"[::1]:8080", "[::1]", 8080, false, false},
        {"localhost.example.org:80", "localhost.example.org", 80, false, true},
        {"127.example.org:80", "127.example.org", 80, false, true},
    };
    for (const entry_case& c : cases) {
        char host[256];
        int port = 0;
        ASSERT_TRUE(split_host_port(c.entry, host, sizeof host - 1, &port)) << c.entry;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port) << c.entry;
        EXPECT_EQ(entry_is_tls(c.entry), c.tls) << c.entry;
        EXPECT_EQ(entry_unencrypted_remote(c.entry), c.marked) << c.entry;
    }
    char host[256];
    int port = 0;
    // A scheme with no host after it is turned down, with or without a port.
    EXPECT_FALSE(split_host_port("https://", host, sizeof host - 1, &port));
    EXPECT_FALSE(split_host_port("https://:443", host, sizeof host - 1, &port));
}

}  // namespace
