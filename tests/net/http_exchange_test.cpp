// The HTTP exchange against the chat-server double: the bytes on the wire, step lines, copy
// files, the socket log, the split of the reply, and every way an exchange can fail.
#include <chrono>
#include <cstring>
#include <string>

#include "net/http_exchange.h"
#include "net/status_markup.h"
#include "net/tasks.h"
#include "platform/sockets.h"
#include "store/capped_files.h"
#include "tests/net/net_fixture.h"

namespace {

using http_exchange_test = net_fixture;

// Builds the one request the server double must receive, so the wire test and the step 6 byte
// count share the same text. Content-Length is 17 for "a=serverlistplain" (2 + 15 characters); the
// line break after the form data is sent but not counted in it.
std::string server_list_request_for(const std::string& host) {
    return "POST /chat/chatserv.php HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n\r\n"
           "a=serverlistplain\r\n\r\n";
}

// Runs the whole task rather than a bare exchange, so one reply is followed from the socket
// through the copy files to the parsed list, the chosen server and the dialog texts.
TEST_F(http_exchange_test, server_list_request_goes_out_byte_for_byte_and_is_copied) {
    const std::string reply = http_reply("host-one:81\r\nhost-two\r\n");
    server->answer("serverlistplain", reply);
    // Makes the task take the second host of the list, which is why g_chat_server is expected to
    // be host-two and not host-one:81.
    g_app.g_use_serv2 = 1;

    run_server_list_task();

    const std::string expected = server_list_request_for(server->host());
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0], expected);
    EXPECT_EQ(file_text(settings("g_http_total_post_str_tsk01.txt")), expected);
    EXPECT_EQ(file_text(settings("g_http_recv_msg_tsk01_head_body.htm")), reply);
    // The body keeps the last line feed of the empty line that ends the head, so both body copies
    // begin with "\n" while the copy of the whole reply is unchanged.
    EXPECT_EQ(file_text(settings("g_http_recv_msg_tsk01_body.htm")), "\nhost-one:81\r\nhost-two\r\n");
    EXPECT_EQ(file_text(settings("g_chat_serv_list.txt")), "\nhost-one:81\r\nhost-two\r\n");
    // Each line becomes an entry closed by a semicolon, and the leading line feed adds no empty
    // entry. With two hosts in the list, the third label below is left without a name.
    EXPECT_STREQ(g_net.g_server_list, "host-one:81;host-two;");
    EXPECT_STREQ(g_net.g_chat_server, "host-two");
    EXPECT_EQ(recorded_text(ID_USE_SERVER_1), "Use Server 1: host-one:81");
    EXPECT_EQ(recorded_text(ID_USE_SERVER_2), "Use Server 2: host-two");
    EXPECT_EQ(recorded_text(ID_USE_SERVER_3), "Use Server 3: ");
}

// The body carries a status markup ahead of the host, and its value is what ends the step 8 line:
// "OK" here. The lines are compared as a whole list, so an additional, missing or reordered step
// fails too.
TEST_F(http_exchange_test, every_step_line_is_shown_logged_and_ends_in_step_8) {
    server->answer("serverlistplain", http_reply("[[http_status=OK]]\r\nhost-one"));
    run_server_list_task();

    const std::string label = "Get-Server-Lists";
    const std::string host = server->host();
    // The two byte counts cover everything sent or received: step 6 counts the request head as
    // well as the form data, step 7 the reply head as well as the body.
    const std::vector<std::string> expected = {
        "Step 1 WSAStartup good. " + label + "\r\n",
        "Step 2 WSAStartup version good. " + label + "\r\n",
        "Step 3 WSAStartup gethostbyname good: " + host + " " + label + "\r\n",
        "Step 4 socket creation call good. " + label + "\r\n",
        "Step 5 Connect to remote socket call good. " + label + "\r\n",
        "Step 6 send call good. Success. " + std::to_string(server_list_request_for(host).size()) +
            " bytes written. " + label + "\r\n",
        "Step 7 rec=good. msg leng(bytes): " +
            std::to_string(http_reply("[[http_status=OK]]\r\nhost-one").size()) + " " + label + "\r\n",
        "Step 8 Complete " + label + " OK\r\n\r\n\r\n",
    };
    EXPECT_EQ(status_lines(), expected);

    // The log block is a heading with the task's time followed by the very lines that were shown.
    // The time is read back after the run, so the expectation does not depend on the clock.
    std::string block = std::string("Socket Status Follows. ") + g_net.g_task_time + "\r\n";
    for (const std::string& line : expected) block += line;
    EXPECT_EQ(file_text(settings("g_sock_stat_2_log.txt")), block);

    // A second exchange appends its own block.
    run_server_list_task();
    // Sizes are compared instead of text, so a different time of the same length in the second
    // heading does not matter.
    EXPECT_EQ(file_text(settings("g_sock_stat_2_log.txt")).size(), 2 * block.size());
}

// Two ways of bounding a file meet here: the log is moved aside to a ".1" file and begun anew,
// while a copy is cut at its cap and ends in a note of how much was left out.
TEST_F(http_exchange_test, the_socket_log_rotates_at_its_cap_and_copies_keep_their_beginning) {
    // Ten bytes below the cap leave no room for another block, so the next write has to rotate.
    // The old content must then be found whole in the ".1" file.
    write_file(settings("g_sock_stat_2_log.txt"), std::string(LOG_FILE_CAP - 10, 's'));
    // Three caps of filler make the body copies and the copy of the whole reply overflow. The
    // reply must still fit within REPLY_CAPACITY, or the exchange would be refused.
    const std::string body = "host-one\r\n" + std::string(3 * COPY_FILE_CAP, '#');
    server->answer("serverlistplain", http_reply(body));
    run_server_list_task();

    EXPECT_EQ(file_text(settings("g_sock_stat_2_log.txt.1")), std::string(LOG_FILE_CAP - 10, 's'));
    const std::string block = file_text(settings("g_sock_stat_2_log.txt"));
    EXPECT_EQ(block.find("Socket Status Follows. "), 0u);
    EXPECT_NE(block.find("Step 8 Complete "), std::string::npos);
    // The added 1 is the line feed kept at the front of the body. The body is 10 + 3 *
    // COPY_FILE_CAP bytes, so the note must report 2 * COPY_FILE_CAP + 11. The note comes after
    // the kept bytes, which makes the file slightly longer than the cap.
    const std::string note = "\r\n[" + std::to_string(body.size() + 1 - COPY_FILE_CAP) + " more bytes not kept in this copy]\r\n";
    for (const char* copy : {"g_http_recv_msg_tsk01_body.htm", "g_chat_serv_list.txt"}) {
        EXPECT_EQ(file_text(settings(copy)), ("\n" + body).substr(0, COPY_FILE_CAP) + note) << copy;
    }
    const std::string reply = http_reply(body);
    EXPECT_EQ(file_text(settings("g_http_recv_msg_tsk01_head_body.htm")),
              reply.substr(0, COPY_FILE_CAP) + "\r\n[" + std::to_string(reply.size() - COPY_FILE_CAP) +
                  " more bytes not kept in this copy]\r\n");
}

// In the first case the body starts at the final line feed of the empty line, giving "\nhello".
// Without an empty line the whole reply counts as the body, and the exchange is still done on this
// channel. In both cases head_body holds the reply unchanged.
TEST_F(http_exchange_test, body_begins_after_the_first_empty_line) {
    struct split_case {
        std::string reply;
        std::string body;
    };
    const split_case cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", "\nhello"},
        {"no empty line here", "no empty line here"},
    };
    for (const split_case& c : cases) {
        server->answer("serverlistplain", c.reply);
        ASSERT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::done);
        EXPECT_EQ(std::string(g_net.tsk01.body), c.body) << c.reply;
        EXPECT_EQ(std::string(g_net.tsk01.head_body), c.reply);
    }
}

// Ports from 1 to 65535 are accepted, so 0 and 65536 mark the two edges. A colon with nothing
// after it, a non-digit in the port and an empty host are rejected rather than given the default
// port.
TEST(split_host_port, port_follows_the_last_colon_and_defaults_to_80) {
    struct host_case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const host_case cases[] = {
        {"chat.example.org", true, "chat.example.org", 80},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"h:65535", true, "h", 65535},
        {"h:0", false, "", 80},
        {"h:65536", false, "", 80},
        {"h:", false, "", 80},
        {"h:8o", false, "", 80},
        {":80", false, "", 80},
        {"", false, "", 80},
    };
    for (const host_case& c : cases) {
        char host[100];
        int port = 0;
        // The size passed is one less than the array, which leaves a byte for the terminator.
        EXPECT_EQ(split_host_port(c.text, host, sizeof host - 1, &port), c.ok) << c.text;
        // The outputs are compared after a success; the host and port in the rejected rows are
        // fillers that nothing checks.
        if (c.ok) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST_F(http_exchange_test, a_host_that_does_not_resolve_fails_at_step_3) {
    // An empty label between two dots is not valid in DNS, so no real host can answer to this
    // name. The host and label are set directly because no task is run to fill them in.
    copy_bounded(g_app.g_req_host, "no..such..host", PATH_CAP);
    copy_bounded(g_net.g_task_label, "Get-Server-Lists", TASK_LABEL_CAPACITY);
    // Drops the lines recorded so far, so the search for "failed" below sees this exchange alone.
    recorded_clear_calls();

    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::failed);

    EXPECT_NE(std::string(g_net.g_sock_stat).find("Step 3 WSAStartup gethostbyname failed: no..such..host Get-Server-Lists\r\n"),
              std::string::npos);
    // The failure line is never shown nor logged; the buffers and files are untouched.
    for (const std::string& line : status_lines()) EXPECT_EQ(line.find("failed"), std::string::npos);
    EXPECT_FALSE(file_exists(settings("g_sock_stat_2_log.txt")));
    EXPECT_FALSE(file_exists(settings("g_http_total_post_str_tsk01.txt")));
    EXPECT_TRUE(server->requests().empty());
}

// Listening and closing again yields a loopback port that was just free, so each connect is
// refused instead of timing out. The counter includes the first try, and after the eleventh the
// exchange fails without having written the socket log.
TEST_F(http_exchange_test, a_refused_connection_costs_eleven_attempts) {
    int port = 0;
    const int closed = sock_listen_loopback(&port, 1);
    ASSERT_GE(closed, 0);
    sock_close(closed);  // nothing listens there any more
    copy_bounded(g_app.g_req_host, ("127.0.0.1:" + std::to_string(port)).c_str(), PATH_CAP);

    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::failed);

    EXPECT_EQ(g_net.connect_attempts, 11);
    EXPECT_NE(std::string(g_net.g_sock_stat).find("Step 5 Connect to remote socket call failed."), std::string::npos);
    EXPECT_FALSE(file_exists(settings("g_sock_stat_2_log.txt")));
}

TEST_F(http_exchange_test, a_connect_that_gets_no_answer_gives_up_after_its_timeout) {
    // A listener whose queue is full and that never accepts: further connects get no answer.
    int port = 0;
    const int full = sock_listen_loopback(&port, 0);
    ASSERT_GE(full, 0);
    std::vector<int> fillers;
    // The connect results are ignored on purpose: the early ones fill the queue, and later ones
    // may run out their own 100 ms. The sockets stay open until the exchange is over, because
    // closing them sooner could let a connect through.
    for (int i = 0; i < 4; ++i) {
        const int fd = sock_open_tcp();
        std::uint32_t loopback = 0;
        ASSERT_TRUE(sock_resolve_ipv4("127.0.0.1", &loopback));
        sock_connect(fd, loopback, port, 100);
        fillers.push_back(fd);
    }
    // Eleven attempts of 20 ms come to about 220 ms of waiting for connects, which leaves wide
    // room under the 5 second bound even with pauses between attempts.
    g_network_pacing.connect_timeout_ms = 20;
    copy_bounded(g_app.g_req_host, ("127.0.0.1:" + std::to_string(port)).c_str(), PATH_CAP);

    const auto started = std::chrono::steady_clock::now();
    const exchange_result result = http_exchange(CHANNEL_TSK01);
    const auto took = std::chrono::steady_clock::now() - started;

    for (int fd : fillers) sock_close(fd);
    sock_close(full);
    EXPECT_EQ(result, exchange_result::failed);
    EXPECT_EQ(g_net.connect_attempts, 11);
    EXPECT_LT(took, std::chrono::seconds(5));  // bounded, not the platform's minutes
}

TEST_F(http_exchange_test, a_server_that_never_answers_fails_at_the_idle_limit_and_says_so) {
    // The true keeps the connection open after sending nothing. With false the double would close
    // it, and the failure would be "empty" instead of "idle".
    server->script([](const std::string&) { return double_reply{"", true}; });
    g_network_pacing.receive_idle_timeout_ms = 100;
    copy_bounded(g_net.g_task_label, "Get-Server-Lists", TASK_LABEL_CAPACITY);

    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::failed);

    EXPECT_EQ(last_exchange_failure(), exchange_failure::idle);
    EXPECT_STREQ(g_net.tsk01.head_body, "");
    EXPECT_STREQ(g_net.tsk01.body, "");
    const std::string stat = g_net.g_sock_stat;
    EXPECT_EQ(stat.find("Step 7 rec=good"), std::string::npos);
    EXPECT_NE(stat.find("Step 7 rec=failed: nothing arrived for 100 ms after 0 bytes. Get-Server-Lists\r\n"), std::string::npos);
    // Unlike the failures to resolve the host, this one is also shown to the user. Its text is
    // built from the limit in force and the bytes received so far, here 100 and 0.
    EXPECT_EQ(status_lines().back(), "Step 7 rec=failed: nothing arrived for 100 ms after 0 bytes. Get-Server-Lists\r\n");
    EXPECT_FALSE(file_exists(settings("g_http_recv_msg_tsk01_head_body.htm")));
}

// Replies that end an exchange without anything to react to, each failing at step 7.
TEST_F(http_exchange_test, replies_without_an_answer_fail_at_step_7_with_their_reason) {
    struct reply_case {
        const char* name;
        std::string bytes;
        int channel;
        exchange_failure failure;
        const char* line;
    };
    // The same closed connection is tried on both channels, since an empty answer fails on either.
    // Missing markup is a failure on CHANNEL_TSK02 alone, as the server list after the loop shows.
    const reply_case cases[] = {
        {"empty", "", CHANNEL_TSK02, exchange_failure::empty, "Step 7 rec=failed: the server closed the connection without an answer."},
        {"no markup on tsk02", http_reply("Bad Gateway"), CHANNEL_TSK02, exchange_failure::no_markup,
         "Step 7 rec=failed: the answer of "},
        {"empty on tsk01", "", CHANNEL_TSK01, exchange_failure::empty, "Step 7 rec=failed: the server closed"},
    };
    for (const reply_case& c : cases) {
        // The script refers to the current row of the table, so it must be replaced before the
        // table goes away; each turn and the script after the loop do so.
        server->script([&](const std::string&) { return double_reply{c.bytes, false}; });
        build_online_check();
        recorded_clear_calls();
        EXPECT_EQ(http_exchange(c.channel), exchange_result::failed) << c.name;
        EXPECT_EQ(last_exchange_failure(), c.failure) << c.name;
        // Position 0 means the step line begins with the expected text. The rest of the line is
        // left open because it varies with the server and the task.
        EXPECT_EQ(std::string(g_net.g_step_line).find(c.line), 0u) << c.name << ": " << g_net.g_step_line;
        ASSERT_FALSE(status_lines().empty()) << c.name;
        EXPECT_EQ(status_lines().back(), g_net.g_step_line) << c.name;
    }
    // The server list comes without markup, and is taken.
    server->script([](const std::string&) { return double_reply{http_reply("host-one\r\n"), false}; });
    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::done);
}

TEST_F(http_exchange_test, an_exchange_that_outlives_its_deadline_is_given_up_and_named) {
    // A server that keeps the connection open without answering, inside the idle limit.
    server->script([](const std::string&) { return double_reply{"", true}; });
    g_network_pacing.receive_idle_timeout_ms = 5'000;
    g_network_pacing.exchange_deadline_ms = 150;
    g_network_pacing.poll_deadline_ms = 160;
    g_network_pacing.transfer_deadline_ms = 170;
    struct deadline_case {
        void (*build)();
        const char* named;  // the deadline and the label in the step line
    };
    const deadline_case cases[] = {
        {build_register, "150 ms. Registering"},
        {build_online_check, "160 ms. Check Online Status of User"},
        {build_list, "170 ms. Downloading List of zuvichat.exe Files From Server"},
    };
    for (const deadline_case& c : cases) {
        c.build();
        EXPECT_EQ(http_exchange(CHANNEL_TSK02), exchange_result::failed) << c.named;
        EXPECT_EQ(last_exchange_failure(), exchange_failure::deadline) << c.named;
        EXPECT_EQ(status_lines().back(), "Exchange given up: no complete answer from " + server->host() +
                                             " within its deadline of " + c.named + "\r\n");
        g_net.g_current_task = 0;
    }
}

// The small reply goes first to put text into the buffers; otherwise finding them empty after the
// refusal would prove nothing. The second body alone is REPLY_CAPACITY bytes, so its head takes
// the reply over the limit. The result is "refused", which is kept apart from "failed".
TEST_F(http_exchange_test, a_reply_larger_than_its_buffer_is_refused_and_leaves_nothing_behind) {
    server->answer("serverlistplain", http_reply("small"));
    ASSERT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::done);
    server->answer("serverlistplain", http_reply(std::string(REPLY_CAPACITY, 'x')));
    recorded_clear_calls();

    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::refused);

    EXPECT_STREQ(g_net.tsk01.head_body, "");
    EXPECT_STREQ(g_net.tsk01.body, "");
    ASSERT_FALSE(status_lines().empty());
    EXPECT_NE(status_lines().back().find("Refused the reply of " + server->host()), std::string::npos);
    EXPECT_NE(status_lines().back().find("larger than 2000000 bytes"), std::string::npos);
}

// The other side of the limit: head and filler add up to exactly REPLY_CAPACITY, so the buffer
// needs one more byte for the terminator. The head is 19 bytes and the body keeps one line feed of
// it, which makes the body REPLY_CAPACITY - 18 long.
TEST_F(http_exchange_test, a_reply_exactly_as_large_as_its_buffer_is_taken) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    server->answer("serverlistplain", head + std::string(REPLY_CAPACITY - head.size(), 'y'));
    EXPECT_EQ(http_exchange(CHANNEL_TSK01), exchange_result::done);
    EXPECT_EQ(std::strlen(g_net.tsk01.head_body), REPLY_CAPACITY);
    EXPECT_EQ(std::strlen(g_net.tsk01.body), REPLY_CAPACITY - head.size() + 1);
}

// A successful online check adds no status lines during the exchange, though a failed one on the
// same channel does show its reason.
TEST_F(http_exchange_test, quiet_tasks_show_only_step_8) {
    server->answer("isuseronline", markup_reply("Online"));
    build_online_check();
    recorded_clear_calls();
    ASSERT_EQ(http_exchange(CHANNEL_TSK02), exchange_result::done);
    EXPECT_TRUE(status_lines().empty());
    // The markup has to be read before step 8 is completed, since the "Online" that ends the line
    // comes from it.
    read_status_markup(g_net.tsk02.body, CHANNEL_TSK02);
    complete_step8(CHANNEL_TSK02);
    EXPECT_EQ(status_lines(), std::vector<std::string>{"Step 8 Complete Check Online Status of User Online\r\n\r\n\r\n"});
    EXPECT_EQ(g_net.g_show_steps.load(), 1);
}

}  // namespace
