// The chat server's listener over real sockets on 127.0.0.1: the framing refusals and limits
// with their statuses and log words, the request timeout against a drip, idle and dripping
// connections beside a client, the connection limits, and how a delivered message is settled
// by the way its client ends the connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server_test_support.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Seventeen bytes long, which is the number the hand-written Content-Length headers below spell
// out. Changing this text means changing each of those literals too.
const std::string LIST_BODY = "a=serverlistplain";
const std::string LIST_REPLY = "127.0.0.1:1\r\nchat2.example:8080\r\n";
const std::string REQUEST_LINE = "POST /chat/chatserv.php HTTP/1.0\r\n";

// A reply without a line end comes back whole and an empty one stays empty, because find gives
// npos and substr clamps it. A missing reply therefore shows up as a failed comparison and not as
// an exception.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A request for the server list whose head (request line to the empty line) is size bytes.
std::string list_request_with_head_of(std::size_t size) {
    // The unfinished X-Pad line is the filler that brings the head to the wanted size.
    std::string head = REQUEST_LINE + "Content-Length: 17\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The head is 61 bytes before the filler and ends with 4 more, so size 100 gets 35 letters: 61
    // + 35 + 4. A size below 65 would wrap the unsigned subtraction, so callers must ask for at
    // least that.
    head += std::string(size - head.size() - end.size(), 'p') + end;
    return head + LIST_BODY + "\r\n\r\n";
}

// A request for the server list with header_lines header lines, Content-Length among them.
std::string list_request_with_lines(int header_lines) {
    // The request line is not counted as a header line, but Content-Length is, so the loop starts
    // at 1. For 100 lines it adds 99 X-Line headers.
    std::string head = REQUEST_LINE + "Content-Length: 17\r\n";
    for (int i = 1; i < header_lines; ++i) head += "X-Line: " + std::to_string(i) + "\r\n";
    return head + "\r\n" + LIST_BODY + "\r\n\r\n";
}

// Each test calls start itself, so that it can choose the listener's options first. GoogleTest
// builds a new fixture for every test, so accounts, messages and log lines do not carry over from
// one to the next.
class Listener : public ::testing::Test {
protected:
    // The last number given for each account is its opening balance. Bob's 5 is what a register
    // reports below, and alice's 10 must cover the five sends of the delivery test.
    void start(http_listener_options options = {}) {
        start_test_server(&server, dir.path + "/chat.db", options);
        add_account(&server, "alice", "alice-pw", "1001", 10);
        add_account(&server, "bob", "bob-pw", "1002", 5);
    }
    // GoogleTest runs this after a failed ASSERT as well, so a test that leaves early still has
    // its server stopped.
    void TearDown() override { stop_test_server(&server); }

    std::string bob_retrieve() {
        return "a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice");
    }
    // Returns the status alone, such as "Sent Balance=9.". The balance falls with every send, so
    // the caller compares only the leading "Sent".
    std::string send_to_bob(const std::string& message) {
        return status_of(reply_body(post(server.port, "a=sendingchattext&regdata=" +
                                                          regdata("alice", "alice-pw", "1001", "chatwith", "bob") +
                                                          "&chatmsg=" + message)));
    }

    // Members are destroyed in reverse order, so dir must stay declared before server: the
    // directory with the database then outlives the server object.
    temp_dir dir;
    test_server server;
};

// Plays each request on a connection of its own and checks the status line, the close, the reply
// body and the log line. The limits are tested in pairs, exactly at the limit and one past it, so
// a bound that is off by one fails one of the two.
TEST_F(Listener, FramingAndSizeRefusalsHaveTheirStatusLogWordAndClose) {
    start();
    const std::string list_tail = LIST_BODY + "\r\n\r\n";
    // Some requests are picked to catch a particular shortcut. 18446744073709551633 is 2^64 + 17,
    // so a length parser that wrapped would read a valid 17. The chunked body is well formed, 11
    // being hexadecimal for 17, so only the encoding can be the reason for refusal. The other path
    // announces a huge length and must still get 404, which shows that the path is judged first.
    struct framing_case {
        const char* what;
        std::string request;
        std::string status;  // the status line
        std::string word;    // the outcome word of the log line
    } cases[] = {
        {"one length", REQUEST_LINE + "Content-Length: 17\r\n\r\n" + list_tail, "HTTP/1.1 200 OK", "List"},
        {"two equal lengths", REQUEST_LINE + "Content-Length: 17\r\nContent-Length: 17\r\n\r\n" + list_tail,
         "HTTP/1.1 400 Bad Request", "bad-framing"},
        {"a list of lengths", REQUEST_LINE + "Content-Length: 17, 17\r\n\r\n" + list_tail, "HTTP/1.1 400 Bad Request",
         "bad-framing"},
        {"a sign", REQUEST_LINE + "Content-Length: +17\r\n\r\n" + list_tail, "HTTP/1.1 400 Bad Request",
         "bad-framing"},
        {"a space inside", REQUEST_LINE + "Content-Length: 1 7\r\n\r\n" + list_tail, "HTTP/1.1 400 Bad Request",
         "bad-framing"},
        {"a letter", REQUEST_LINE + "Content-Length: 17a\r\n\r\n" + list_tail, "HTTP/1.1 400 Bad Request",
         "bad-framing"},
        {"past 64 bits", REQUEST_LINE + "Content-Length: 18446744073709551633\r\n\r\n" + list_tail,
         "HTTP/1.1 400 Bad Request", "bad-framing"},
        {"chunked", REQUEST_LINE + "Transfer-Encoding: chunked\r\n\r\n11\r\n" + LIST_BODY + "\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "bad-framing"},
        {"an encoding beside a length", REQUEST_LINE + "Content-Length: 17\r\nTransfer-Encoding: identity\r\n\r\n" + list_tail,
         "HTTP/1.1 400 Bad Request", "bad-framing"},
        {"no length", REQUEST_LINE + "\r\n" + list_tail, "HTTP/1.1 400 Bad Request", "no-length"},
        {"100 header lines", list_request_with_lines(REQUEST_HEAD_LINES_MAX), "HTTP/1.1 200 OK", "List"},
        {"101 header lines", list_request_with_lines(REQUEST_HEAD_LINES_MAX + 1),
         "HTTP/1.1 431 Request Header Fields Too Large", "too-many-header-lines"},
        {"a head of the limit", list_request_with_head_of(REQUEST_HEAD_MAX), "HTTP/1.1 200 OK", "List"},
        {"a head past the limit", list_request_with_head_of(REQUEST_HEAD_MAX + 1),
         "HTTP/1.1 431 Request Header Fields Too Large", "head-too-large"},
        // Framed well, so the actions read it (and refuse it as no form of theirs).
        {"a body of the limit", client_request(std::string(REQUEST_BODY_MAX, 'a'), 1), "HTTP/1.1 400 Bad Request",
         "FailBadRequest"},
        {"a body past the limit", client_request(std::string(REQUEST_BODY_MAX + 1, 'a'), 1),
         "HTTP/1.1 413 Payload Too Large", "body-too-large"},
        {"another path before the length", "POST /other HTTP/1.0\r\nContent-Length: 999999999\r\n\r\n",
         "HTTP/1.1 404 Not Found", "not-found"},
        {"another method", "GET /chat/chatserv.php HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "method-not-allowed"},
    };
    for (const framing_case& c : cases) {
        {
            // Several cases share a log word such as bad-framing. Without this clearing, a line
            // left by an earlier case would satisfy the wait at the end of the loop. The lock is
            // needed because the log is shared with the running server.
            std::lock_guard<std::mutex> lock(server.log_mutex);
            server.log_lines.clear();
        }
        bool closed = false;
        std::string reply = raw_exchange(server.port, c.request, milliseconds(5'000), &closed);
        EXPECT_EQ(status_line(reply), c.status) << c.what;
        EXPECT_TRUE(closed) << c.what;
        // "HTTP/1.1 " is nine characters, so the three from index 9 are the code: "HTTP/1.1 431
        // Request..." gives "431".
        std::string code = c.status.substr(9, 3);
        if (code == "200") {
            EXPECT_EQ(reply_body(reply), LIST_REPLY) << c.what;
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // whatever the HTTP status, the body of a refusal must carry a status beginning with
            // Fail.
            EXPECT_EQ(status_of(reply_body(reply)).rfind("Fail", 0), 0u) << c.what;
        }
        // HTTP requires a 405 to name the methods that are allowed. The line ends on both sides
        // make the match cover the whole header line, so a longer list of methods would fail.
        if (code == "405") {
            EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos);
        }
        EXPECT_TRUE(wait_for_log(&server, {" 127.0.0.1 " + code + " ", " " + c.word + " "})) << c.what;
    }
    // After all the refusals an ordinary request must still be served.
    EXPECT_EQ(reply_body(post(server.port, LIST_BODY)), LIST_REPLY);
}

// Sends one byte about every 50 ms. No single gap comes near the 500 ms limit, but the 17 bytes of
// the body alone would take 850 ms, so the server can cut this client off only by timing the
// request as a whole.
TEST_F(Listener, RequestTimeoutCutsADripThoughEveryByteCameInTime) {
    http_listener_options o;
    o.request_timeout = milliseconds(500);
    start(o);
    const std::string request = client_request(LIST_BODY, server.port);
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    std::string reply;
    std::size_t sent = 0;
    bool closed = false;
    // Bounds the loop if the server never cuts the connection; the expectations below then fail
    // and the test does not hang.
    auto give_up = steady::now() + milliseconds(5'000);
    while (!closed && sent < request.size() && steady::now() < give_up) {
        ::send(fd, request.data() + sent++, 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        // The wait is also the pace of the drip: with nothing to read it takes 50 ms, and a reply
        // or a close ends it at once, so no more bytes follow than needed.
        while (::poll(&p, 1, 50) > 0) {
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed. The break leaves only the inner loop, and the flag ends the outer one.
            if (n <= 0) {
                closed = true;
                break;
            }
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    // Shows that the cut came while the request was still incomplete, so the 408 cannot be an
    // answer to a finished one.
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(status_of(reply_body(reply)), "FailRequestTimeout");
    // The two dashes stand where other log lines carry the action and the account, neither of
    // which was read from an unfinished request.
    EXPECT_TRUE(wait_for_log(&server, {" 408 - - request-timeout "}));
}

// Holds 350 connections open that never complete a request in time to matter, then times ordinary
// clients against them. A listener that gave each open connection a thread from a small pool would
// leave the clients waiting.
TEST_F(Listener, IdleAndDrippingConnectionsDoNotHoldUpAClient) {
    http_listener_options o;
    o.request_timeout = milliseconds(30'000);  // nobody is cut off while the test runs
    o.max_connections_per_address = 1'000;
    start(o);
    std::vector<int> idle, dripping;
    for (int i = 0; i < 300; ++i) idle.push_back(connect_loopback(server.port));
    for (int i = 0; i < 50; ++i) dripping.push_back(connect_loopback(server.port));
    for (int fd : idle) ASSERT_GE(fd, 0);
    for (int fd : dripping) ASSERT_GE(fd, 0);
    const std::string drip = client_request(LIST_BODY, server.port);
    std::atomic<bool> dripping_on{true};
    std::thread dripper([&] {
        // Each round gives all 50 connections the same next byte and then rests for 100 ms, so
        // they stay in the middle of a request. The loop ends with the request text or when the
        // flag is cleared.
        for (std::size_t at = 0; dripping_on && at < drip.size(); ++at) {
            for (int fd : dripping) ::send(fd, drip.data() + at, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    const std::string register_bob = "a=register&regdata=" + regdata("bob", "bob-pw", "1002");
    // A register spends nothing, so all twenty replies show the same balance of 5. Each has 5
    // seconds to arrive.
    for (int i = 0; i < 20; ++i) {
        std::string reply = raw_exchange(server.port, client_request(register_bob, server.port), milliseconds(5'000));
        EXPECT_EQ(status_of(reply_body(reply)), "Registered Balance=5.") << "request " << i;
    }
    // The idle ones were held, not dropped: one of them is still served.
    std::string late = client_request(LIST_BODY, server.port);
    ASSERT_EQ(::send(idle[0], late.data(), late.size(), MSG_NOSIGNAL), static_cast<ssize_t>(late.size()));
    std::string reply;
    char chunk[4096];
    pollfd p{idle[0], POLLIN, 0};
    // Reads until the server closes or stays silent for 5 seconds, since the reply may arrive in
    // several pieces.
    while (::poll(&p, 1, 5'000) > 0) {
        ssize_t n = ::recv(idle[0], chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply_body(reply), LIST_REPLY);
    // The order matters: the thread is told to stop and joined before the descriptors are closed,
    // because it sends on them and a closed number may be given to another socket.
    dripping_on = false;
    dripper.join();
    for (int fd : idle) ::close(fd);
    for (int fd : dripping) ::close(fd);
}

// Every case needs a server with limits of its own, so this test does not use the fixture. The
// limit not under test is 1,000, which leaves only one that can refuse the fourth connection.
TEST(ListenerLimits, ConnectionsBeyondTheLimitsAreRefusedAtOnceUntilOneCloses) {
    struct limit_case {
        int per_address;
        int in_all;
        std::string status;
        std::string text;
        std::string word;
    } cases[] = {
        {3, 1'000, "HTTP/1.1 429 Too Many Requests", "FailTooManyConnections", "too-many-from-address"},
        {1'000, 3, "HTTP/1.1 503 Service Unavailable", "FailServerBusy", "too-many-connections"},
    };
    for (const limit_case& c : cases) {
        temp_dir dir;
        test_server server;
        http_listener_options o;
        o.max_connections_per_address = c.per_address;
        o.max_connections = c.in_all;
        o.accept_threads = 1;  // the connections are counted in the order they came
        start_test_server(&server, dir.path + "/chat.db", o);
        std::vector<int> held;
        // These three connections send nothing. Merely being open is what uses up the limit of 3.
        for (int i = 0; i < 3; ++i) held.push_back(connect_loopback(server.port));
        bool closed = false;
        std::string refused = raw_exchange(server.port, client_request(LIST_BODY, server.port), milliseconds(5'000),
                                           &closed);
        EXPECT_EQ(status_line(refused), c.status);
        EXPECT_EQ(status_of(reply_body(refused)), c.text);
        EXPECT_TRUE(closed);
        // The dashes show a refusal made without an action or account, for example " 429 - -
        // too-many-from-address ".
        EXPECT_TRUE(wait_for_log(&server, {" " + c.status.substr(9, 3) + " - - " + c.word + " "}));

        ::close(held[0]);  // a place comes free once the server sees this close
        std::string served;
        // The server learns of the close in its own time, so the request is repeated until it is
        // served. The pauses add up to at most 2 seconds, 100 times 20 ms.
        for (int i = 0; i < 100 && reply_body(served) != LIST_REPLY; ++i) {
            served = post(server.port, LIST_BODY);
            if (reply_body(served) != LIST_REPLY) std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(reply_body(served), LIST_REPLY) << c.word;
        // Starts at 1 because the first descriptor is already closed and its number may belong to
        // another socket by now.
        for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
        stop_test_server(&server);
    }
}

// How a client may end the connection of a retrieve, and what becomes of its message.
enum class client_end { read_and_close, read_pause_close, close_before_reply, reset_after_request, read_never_close };

// Plays one retrieve by the given ending.
void retrieve_ending(int port, const std::string& request, client_end how) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Closing before the reply: the request is held back (MSG_MORE) so that it leaves with the
    // close's FIN in one segment, and the server meets the close before it could answer, as a
    // client that gave up before the reply was written would have it.
    const int flags = MSG_NOSIGNAL | (how == client_end::close_before_reply ? MSG_MORE : 0);
    // The whole request must be taken by one send, so that the ending under test applies to a
    // complete request.
    ASSERT_EQ(::send(fd, request.data(), request.size(), flags), static_cast<ssize_t>(request.size()));
    if (how == client_end::reset_after_request) {
        // Linger switched on with zero seconds makes close send a reset in place of the normal
        // FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // The reading endings drain the reply until the server ends its side or 5 seconds pass in
    // silence. The other two must not wait here, since their point is to leave before reading.
    if (how != client_end::close_before_reply && how != client_end::reset_after_request) {
        char chunk[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5'000) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    }
    // The pause delays only the client's close. It must stay below the server's linger timeout,
    // and the test later looks for these 200 ms in the log.
    if (how == client_end::read_pause_close) std::this_thread::sleep_for(milliseconds(200));
    if (how == client_end::read_never_close) std::this_thread::sleep_for(milliseconds(800));  // past the linger
    ::close(fd);
}

// The milliseconds after the word in a log line ("closed 301.20ms"), or -1.
double ms_after(const std::string& line, const std::string& word) {
    // For "closed 301.20ms" the sum skips the space before the word, the word and the space after
    // it; atof then reads 301.20 and stops at the letters.
    std::size_t at = line.find(" " + word + " ");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + word.size() + 2);
}

// Each case sends bob one message, retrieves it with one of the endings and reads how the log says
// the delivery was settled. A second, normal retrieve then checks that claim: a kept message comes
// again, a removed one gives NO.
TEST_F(Listener, DeliveredMessageIsRemovedOnlyWhenTheClientReadItAndClosed) {
    http_listener_options o;
    // Chosen to lie between the client's two waits: a pause of 200 ms still counts as closed,
    // while one of 800 ms runs into the timeout.
    o.linger_timeout = milliseconds(600);
    start(o);
    struct end_case {
        client_end how;
        std::vector<std::string> ends;  // the log's end word (either one)
        bool kept;
    } cases[] = {
        {client_end::read_and_close, {"closed"}, false},
        {client_end::read_pause_close, {"closed"}, false},
        {client_end::close_before_reply, {"early-close", "reset"}, true},
        {client_end::reset_after_request, {"reset"}, true},
        {client_end::read_never_close, {"timeout"}, true},
    };
    int n = 0;
    for (const end_case& c : cases) {
        char message[16];
        // A different text for every case, 6a670001 then 6a670002 and so on, so the second
        // retrieve cannot mistake an earlier message for this one.
        std::snprintf(message, sizeof message, "6a67%04x", ++n);
        ASSERT_EQ(send_to_bob(message).rfind("Sent", 0), 0u);
        // The nth send line is awaited because earlier ones match as well. It must be in the log
        // before the size is taken below, or it would be read as the end of the retrieve.
        ASSERT_TRUE(wait_for_log(&server, {"sendingchattext alice Sent"}, static_cast<std::size_t>(n)));
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(server.log_mutex);
            before = server.log_lines.size();
        }
        retrieve_ending(server.port, client_request(bob_retrieve(), server.port), c.how);
        // The line comes once the delivery is settled. A reset may be seen before the request
        // is, and then nothing was delivered.
        std::string line;
        // Takes the first line added after the size was noted, waiting up to 5 seconds for it, 500
        // times 10 ms.
        for (int i = 0; i < 500 && line.empty(); ++i) {
            {
                std::lock_guard<std::mutex> lock(server.log_mutex);
                if (server.log_lines.size() > before) line = server.log_lines[before];
            }
            if (line.empty()) std::this_thread::sleep_for(milliseconds(10));
        }
        if (line.empty()) {
            for (const std::string& l : log_lines_with(&server, {})) std::cerr << l << "\n";
        }
        ASSERT_FALSE(line.empty()) << "no end logged for case " << n;
        bool ended_as_expected = false;
        for (const std::string& end : c.ends) ended_as_expected |= line.find(" " + end + " ") != std::string::npos;
        EXPECT_TRUE(ended_as_expected) << line;
        // A delivery is settled in one of two ways: released keeps the message for the next
        // retrieve, confirmed removes it. The words are checked only if the line shows that the
        // retrieve itself was read.
        if (line.find("retrievingchattext") != std::string::npos) {
            EXPECT_NE(line.find(c.kept ? " released" : " confirmed"), std::string::npos) << line;
        }
        if (c.how == client_end::read_pause_close) {
            // The logged time has to include the client's pause, which shows that the server
            // waited for the close and did not settle on writing the reply.
            EXPECT_GE(ms_after(line, "closed"), 200.0) << line;
        }

        // The check's own line is awaited by count: lines of earlier cases match it too, and a
        // line still to come would be taken for the next case's.
        const std::vector<std::string> check_parts = {"retrievingchattext bob"};
        const std::size_t checks_before = log_lines_with(&server, check_parts).size();
        std::string next = reply_body(post(server.port, bob_retrieve()));
        ASSERT_TRUE(wait_for_log(&server, check_parts, checks_before + 1)) << "case " << n;
        // The check reads its reply and closes normally, so a kept message is confirmed this time.
        // That empties bob's queue, which the next case relies on.
        if (c.kept) {
            EXPECT_NE(next.find(message), std::string::npos) << "case " << n << " lost its message: " << line;
            EXPECT_NE(log_lines_with(&server, check_parts).back().find(" YES "), std::string::npos) << "case " << n;
            EXPECT_NE(log_lines_with(&server, check_parts).back().find(" confirmed"), std::string::npos) << "case " << n;
        } else {
            EXPECT_EQ(status_of(next), "NO") << "case " << n << ": " << line;
        }
    }
}

}  // namespace
