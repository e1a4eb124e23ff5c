// The waiting retrieve over real sockets on 127.0.0.1: a held wait answered by a send (and only
// by a send of its partner), a backlog in one exchange within its limits, in order and each
// message once, a reply not read given again, a wait cut by a restart losing nothing, the
// per-address allowance of held waits, and the wait registry's own ways of ending a wait.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "server/waiting_retrieve.h"
#include "server_test_support.h"

namespace {

using std::chrono::milliseconds;

const std::string BOB_ID = regdata("bob", "bob-pw", "1002", "chatwith", "alice");

std::string wait_body(const std::string& seconds, const std::string& id = BOB_ID) {
    return "a=waitchattext&regdata=" + id + "&wait=" + seconds;
}

// The messages of a batch reply, as (id, text) in the order given; empty for anything else.
std::vector<std::pair<std::string, std::string>> batch_of(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = body.find("]]");
    if (body.rfind("[[http_status=Messages count=", 0) != 0 || at == std::string::npos) return out;
    at += 2;
    const std::string preamble = "=== ALICE ===\r\n";
    while (at < body.size()) {
        std::size_t id_end = body.find("\r\n", at);
        std::size_t text_at = id_end + 2 + preamble.size();
        std::size_t text_end = body.find("\r\n", text_at);
        if (body.compare(at, 3, "id=") != 0 || text_end == std::string::npos ||
            body.compare(id_end + 2, preamble.size(), preamble) != 0) {
            return {};
        }
        out.emplace_back(body.substr(at + 3, id_end - at - 3), body.substr(text_at, text_end - text_at));
        at = text_end + 2;
    }
    return out;
}

class Waiting : public ::testing::Test {
protected:
    void start(http_listener_options options = {}) {
        start_test_server(&server, dir.path + "/chat.db", options);
        add_account(&server, "alice", "alice-pw", "1001", 200);
        add_account(&server, "bob", "bob-pw", "1002", 5);
        add_account(&server, "carol", "carol-pw", "1003", 5);
    }
    void TearDown() override { stop_test_server(&server); }

    // The id the server gave the message, or "" when it was not sent.
    std::string send(const std::string& message, const std::string& from = "alice") {
        std::string body = reply_body(post(server.port, "a=sendingchattext&regdata=" +
                                                            regdata(from, from + "-pw", from == "alice" ? "1001" : "1003",
                                                                    "chatwith", "bob") +
                                                            "&chatmsg=" + message));
        std::size_t at = body.find("]]id=");
        return body.rfind("[[http_status=Sent", 0) == 0 && at != std::string::npos ? body.substr(at + 5) : "";
    }

    std::future<std::string> wait_async(const std::string& seconds) {
        const int port = server.port;
        const std::string body = wait_body(seconds);
        return std::async(std::launch::async, [port, body] {
            return reply_body(raw_exchange(port, client_request(body, port), milliseconds(40'000)));
        });
    }

    // Until the registry holds n waits (at most 10 s).
    bool held(std::size_t n) {
        for (int i = 0; i < 1'000 && server.state.waits.held() != n; ++i) std::this_thread::sleep_for(milliseconds(10));
        return server.state.waits.held() == n;
    }

    temp_dir dir;
    test_server server;
};

TEST_F(Waiting, HeldWaitIsAnsweredByItsPartnersSendAndOtherwiseByNOAfterItsTime) {
    start();
    std::future<std::string> first = wait_async("30");
    ASSERT_TRUE(held(1));
    const std::string id = send("6a6701");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(first.get(), "[[http_status=Messages count=1]]id=" + id + "\r\n=== ALICE ===\r\n6a6701\r\n");
    EXPECT_TRUE(wait_for_log(&server, {"waitchattext bob Messages", "closed", "confirmed"}));

    // Another partner's message does not end the wait, and stays for its own retrieve.
    std::future<std::string> second = wait_async("1");
    ASSERT_TRUE(held(1));
    ASSERT_FALSE(send("0c0a01", "carol").empty());
    EXPECT_EQ(second.get(), "[[http_status=NO]]");
    EXPECT_EQ(status_of(reply_body(post(server.port, wait_body("0")))), "NO");
    EXPECT_EQ(reply_body(post(server.port, "a=retrievingchattext&regdata=" +
                                               regdata("bob", "bob-pw", "1002", "chatwith", "carol"))),
              "[[http_status=YES]]=== CAROL ===\r\n0c0a01");

    struct form_case {
        std::string body;
        std::string status;
    } forms[] = {
        {"a=waitchattext&regdata=" + BOB_ID, "FailBadRequest"},
        {wait_body(""), "FailWaitBadWait"},
        {wait_body("1a"), "FailWaitBadWait"},
        {wait_body("1000"), "FailWaitBadWait"},
        {wait_body("-1"), "FailWaitBadWait"},
        {wait_body("5", regdata("bob", "wrong", "1002", "chatwith", "alice")), "FailWaitLogin"},
        {wait_body("5", regdata("bob", "bob-pw", "1002")), "FailWaitLogin"},
    };
    for (const form_case& c : forms) EXPECT_EQ(status_of(reply_body(post(server.port, c.body))), c.status) << c.body;
}

TEST_F(Waiting, BacklogArrivesInOneExchangeWithinItsLimitsInOrderEachOnce) {
    start();
    // By count: 60 short messages come as 50 and then 10.
    std::vector<std::pair<std::string, std::string>> sent;
    for (int i = 0; i < 60; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", i);
        std::string id = send(text);
        ASSERT_FALSE(id.empty());
        sent.emplace_back(id, text);
    }
    // By size: three of 100,000 digits, after the 10 left, come as the 10 and two (200,040 bytes
    // of text), then one.
    for (char c : {'a', 'b', 'c'}) {
        std::string id = send(std::string(100'000, c));
        ASSERT_FALSE(id.empty());
        sent.emplace_back(id, std::string(100'000, c));
    }
    std::vector<std::pair<std::string, std::string>> received;
    std::vector<std::size_t> sizes;
    for (int exchange = 0; exchange < 10; ++exchange) {
        std::string body = reply_body(post(server.port, wait_body("0")));
        if (status_of(body) == "NO") break;
        auto batch = batch_of(body);
        ASSERT_FALSE(batch.empty()) << body.substr(0, 200);
        sizes.push_back(batch.size());
        received.insert(received.end(), batch.begin(), batch.end());
        ASSERT_TRUE(wait_for_log(&server, {"waitchattext bob Messages", "confirmed"}, sizes.size()));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 12, 1}));
    EXPECT_EQ(received, sent);
}

TEST_F(Waiting, BatchNotProvablyReadIsGivenAgain) {
    start();
    const std::string a = send("6a6701"), b = send("6a6702");
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    const std::string request = client_request(wait_body("0"), server.port);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("6a6702\r\n") == std::string::npos && ::poll(&p, 1, 5'000) > 0) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);  // a reset: the server cannot know the reply was read
    ASSERT_TRUE(wait_for_log(&server, {"waitchattext bob Messages", "released"}));
    const auto again = batch_of(reply_body(post(server.port, wait_body("0"))));
    EXPECT_EQ(again, (std::vector<std::pair<std::string, std::string>>{{a, "6a6701"}, {b, "6a6702"}}));
}

TEST_F(Waiting, WaitCutByARestartLosesNothing) {
    start();
    const std::string id = send("6a6701");
    // One client read its batch but had not closed when the server stopped; another held a wait.
    int reader = connect_loopback(server.port);
    ASSERT_GE(reader, 0);
    const std::string request = client_request(wait_body("0"), server.port);
    ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[4096];
    pollfd p{reader, POLLIN, 0};
    while (reply.find("6a6701\r\n") == std::string::npos && ::poll(&p, 1, 5'000) > 0) {
        ssize_t n = ::recv(reader, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ASSERT_NE(reply.find("6a6701\r\n"), std::string::npos);
    std::future<std::string> waiting = wait_async("30");
    ASSERT_TRUE(held(1));
    stop_test_server(&server);
    EXPECT_EQ(waiting.get(), "[[http_status=NO]]stopping");
    ::close(reader);

    start_test_server(&server, dir.path + "/chat.db");
    const std::string later = send("6a6702");
    const auto batch = batch_of(reply_body(post(server.port, wait_body("0"))));
    EXPECT_EQ(batch, (std::vector<std::pair<std::string, std::string>>{{id, "6a6701"}, {later, "6a6702"}}));
}

TEST_F(Waiting, HeldWaitsHaveAnAllowanceOfTheirOwnBesideTheAddressLimit) {
    http_listener_options o;
    o.max_connections_per_address = 2;
    o.max_held_waits_per_address = 3;
    start(o);
    // One after another: a connection counts for its address until its wait is held.
    std::vector<std::future<std::string>> waits;
    for (std::size_t i = 1; i <= 3; ++i) {
        waits.push_back(wait_async("30"));
        ASSERT_TRUE(held(i));
    }
    // Three held waits, more than the address's connections, and a request is still served.
    EXPECT_EQ(status_of(reply_body(post(server.port, "a=register&regdata=" + regdata("bob", "bob-pw", "1002")))),
              "Registered Balance=5.");
    // A fourth wait finds the allowance used up: answered at once rather than held.
    EXPECT_EQ(reply_body(post(server.port, wait_body("30"))), "[[http_status=NO]]");
    // One send: one wait takes the message, the others hold on until the server stops.
    const std::string id = send("6a6701");
    stop_test_server(&server);
    int with_message = 0;
    for (auto& w : waits) {
        const std::string body = w.get();
        if (body == "[[http_status=NO]]stopping") continue;
        EXPECT_EQ(body, "[[http_status=Messages count=1]]id=" + id + "\r\n=== ALICE ===\r\n6a6701\r\n");
        ++with_message;
    }
    EXPECT_EQ(with_message, 1);
}

TEST(WaitRegistry, AWaitEndsOnceByWakeDeadlineOrStopAndNeverAfterWithdraw) {
    using clock = std::chrono::steady_clock;
    struct registry_case {
        const char* name;
        bool wake_before_arm;
        bool wake_other_pair;
        bool stop;
        bool withdraw;
        milliseconds wait;
        bool resumed;
        wait_end why;
    } cases[] = {
        {"woken before armed", true, false, false, false, milliseconds(60'000), true, wait_end::woken},
        {"time up", false, true, false, false, milliseconds(50), true, wait_end::timed_out},
        {"stopped", false, false, true, false, milliseconds(60'000), true, wait_end::stopped},
        {"withdrawn", true, false, false, true, milliseconds(60'000), false, wait_end::woken},
    };
    for (const registry_case& c : cases) {
        wait_registry registry;
        std::uint64_t ticket = registry.enlist("bob", "alice", clock::now() + c.wait);
        if (c.wake_before_arm) registry.wake("bob", "alice");
        if (c.wake_other_pair) registry.wake("bob", "carol");
        if (c.withdraw) {
            registry.withdraw(ticket);
            EXPECT_EQ(registry.held(), 0u) << c.name;
        }
        std::promise<wait_end> ended;
        std::atomic<int> calls{0};
        registry.arm(ticket, [&](wait_end why) {
            if (calls++ == 0) ended.set_value(why);
        });
        if (c.stop) registry.stop();
        std::future<wait_end> f = ended.get_future();
        if (!c.resumed) {
            registry.wake("bob", "alice");
            registry.stop();
            EXPECT_EQ(calls.load(), 0) << c.name;
            continue;
        }
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        EXPECT_EQ(f.get(), c.why) << c.name;
        registry.wake("bob", "alice");
        registry.stop();
        EXPECT_EQ(calls.load(), 1) << c.name;
        EXPECT_EQ(registry.held(), 0u) << c.name;
    }
}

}  // namespace
