// The request of every task byte for byte, the copy files without the password, and the
// reactions of the account and chat tasks, each run by the engine against the double.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/envelope_header.h"
#include "net/awaiting_delivery.h"
#include "net/message_marks.h"
#include "net/outgoing_queue.h"
#include "net/send_chat_task.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "tests/net/net_crypt_helpers.h"
#include "tests/net/net_fixture.h"
#include "ui/pages/page_commands.h"

namespace {

// Messages typed through the dialog are decrypted with this key below, so the key the fixture
// gives its partner has to be the same one.
constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// What the chat server puts before a message from alice, and what the client shows above it.
const std::string FROM_ALICE = "=== ALICE ===\r\n";
// An entry opens with a line break and has none at its end, so consecutive entries join without an
// empty line between them.
const std::string ALICE_HEADING = "\r\n=== ALICE ===\r\n";
// This single line stands in for both heading and text.
const std::string ALICE_UNREADABLE = "\r\n=== a message from alice could not be read ===";

struct tasks_test : net_fixture {
    // Content-Length counts the body alone; the two line breaks sent after it lie outside the
    // count.
    std::string request_for(const std::string& body) const {
        return "POST /chat/chatserv.php HTTP/1.0\r\nHost: " + server->host() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
    }
    // One pass serving the task in slot with value.
    void serve(std::atomic<int>& slot, int value) {
        // A pass serves one task, so no slot of a higher rank may still be set, or that task would
        // be served in place of this one.
        slot = value;
        ASSERT_TRUE(task_engine_pass());
    }
    // Gives "" when the double has seen no request, which check() below uses to tell that none was
    // made.
    std::string last_request() const {
        const auto all = server->requests();
        return all.empty() ? "" : all.back();
    }
    // The user, online, types text and presses Send.
    static void type_and_send(const std::string& text) {
        // Send seals the text and queues it at once, but nothing goes to the server until the next
        // engine pass, so a test can change the state in between.
        g_app.g_i_am_online = 1;
        recorded_user_types(ID_TYPING, text);
        send_command();
    }
    // What Send does, from another thread than the dialog's.
    static void queue_as_sent(const char* text) {
        // The double's thread calls this, so it leaves the dialog alone and does the work
        // directly: seal, queue, append the entry. Queueing and appending happen under one hold of
        // chat_mutex, so that no other holder of the lock meets a queued message that has no entry
        // in the log yet.
        static char sealed[SEALED_CAPACITY + 1];
        ASSERT_EQ(seal_chat_text(text, std::strlen(text), KEY, sealed), 1);
        std::lock_guard lock(g_app.chat_mutex);
        ASSERT_EQ(outgoing_add("Alice", sealed), 1);
        append_own_message(text);
    }
};

TEST_F(tasks_test, account_and_update_requests_go_out_byte_for_byte) {
    struct request_case {
        const char* what;
        std::atomic<int>* slot;
        int value;
        std::string body;
    };
    const std::string me = "name%3Dbob%2Cpw%3Ds3cret&%pw%2Cacct%3D12";
    // The order of the cases matters: the user starts as "Bob", and it is the register, served
    // first, that lower-cases the name in place, so the later requests carry "bob" too.
    const request_case cases[] = {
        {"register", &g_app.g_task_account, 1, "a=register&regdata=" + me},
        {"unregister", &g_app.g_task_unregister, 2, "a=unregister&regdata=" + me},
        {"online check", &g_app.g_task_online, 3, "a=isuseronline&regdata=" + me + "%2Cnamechat%3Dalice"},
        {"retrieve", &g_app.g_task_retrieve, 5, "a=retrievingchattext&regdata=" + me + "%2Cchatwith%3Dalice"},
        {"list", &g_app.g_task_list, 7, "a=getzuvichatbinlist2&regdata=" + me + "%2Cchatwith%3Dalice"},
    };
    for (const request_case& c : cases) {
        serve(*c.slot, c.value);
        EXPECT_EQ(last_request(), request_for(c.body)) << c.what;
        EXPECT_EQ(c.slot->load(), 0) << c.what;
        EXPECT_EQ(g_net.g_current_task.load(), 0) << c.what;
    }
}

TEST_F(tasks_test, names_are_lower_cased_in_place_only_by_their_own_tasks) {
    // An online check before any register sends the user name as it stands.
    serve(g_app.g_task_online, 3);
    EXPECT_NE(last_request().find("name%3DBob%2C"), std::string::npos);
    EXPECT_NE(last_request().find("namechat%3Dalice"), std::string::npos);
    // The online check lower-cases the partner's name in place and leaves the user's alone; the
    // register below does it for the user's. What a request carries therefore depends on which
    // tasks have run before it.
    EXPECT_STREQ(g_app.g_my_user_name, "Bob");
    EXPECT_STREQ(g_app.g_chat_user_name, "alice");

    serve(g_app.g_task_account, 1);
    EXPECT_NE(last_request().find("name%3Dbob%2C"), std::string::npos);
    EXPECT_STREQ(g_app.g_my_user_name, "bob");
}

TEST_F(tasks_test, copy_file_and_debug_log_leave_the_password_out) {
    serve(g_app.g_task_account, 1);
    const std::string sent = last_request();
    const std::string copy = file_text(settings("g_http_total_post_str_tsk02.txt"));
    // This makes sure that the password did go out; without it, its absence from the files would
    // prove nothing.
    EXPECT_NE(sent.find("pw%3Ds3cret&%pw%2C"), std::string::npos);
    std::string expected_copy = sent;
    // 10 is the length of the password's value: 6 for "s3cret" and 4 for "&%pw". The header is
    // left as sent, so the body in the copy is 10 bytes shorter than its Content-Length says.
    expected_copy.replace(expected_copy.find("s3cret&%pw"), 10, "");
    EXPECT_EQ(copy, expected_copy);  // same Content-Length, password's value missing
    EXPECT_NE(copy.find("pw%3D%2Cacct"), std::string::npos);

    const std::string log = file_text(folder + "/debug.txt");
    EXPECT_NE(log.find("Register User. Data=name=bob,pw=,acct=12 \r\n"), std::string::npos);
    // Looking for the first six characters also catches a value of which only the tail was
    // removed.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    for (const char* file : {"g_sock_stat_2_log.txt", "g_http_recv_msg_tsk02_head_body.htm"}) {
        EXPECT_EQ(file_text(settings(file)).find("s3cret"), std::string::npos) << file;
    }
}

TEST_F(tasks_test, register_shows_each_refusal_unchecks_and_reads_the_balance) {
    // boxes holds one text for each refusal word in the status, in the order shown, and balance is
    // the label afterwards.
    struct register_case {
        std::string status;
        std::vector<std::string> boxes;
        std::string balance;
    };
    // The cases share one fixture and build on each other. The second status has no balance, so
    // the label keeps the 12 of the first. In the third, two refusal words give two boxes, and
    // "0.0" is read up to its dot as "0".
    const register_case cases[] = {
        {"Registered Balance=12.50", {}, "Bal: 12"},
        {"FailRegister1", {"Your UserName or PW Incorrect"}, "Bal: 12"},
        {"FailRegister2 FailRegister3 Balance=0.0", {"No Balance File Found", "Balance is Zero"}, "Bal: 0"},
    };
    for (const register_case& c : cases) {
        server->answer("register", markup_reply(c.status));
        // The box is checked anew for each case so that a refusal has something to uncheck.
        // Clearing the record afterwards limits the counts below to this case.
        recorded_user_checks(ID_I_AM_ONLINE, 1);
        recorded_clear_calls();
        serve(g_app.g_task_account, 1);
        std::vector<std::string> boxes;
        for (const recorded_call& box : message_boxes()) {
            boxes.push_back(box.text);
            EXPECT_EQ(box.extra, "Failure To Register");
        }
        EXPECT_EQ(boxes, c.boxes) << c.status;
        EXPECT_EQ(recorded_check(ID_I_AM_ONLINE), c.boxes.empty() ? 1 : 0) << c.status;
        // The box is unchecked once per refusal word, so the third case records two calls.
        EXPECT_EQ(recorded_calls_of("set_check").size(), c.boxes.size()) << c.status;
        EXPECT_EQ(recorded_text(ID_BALANCE), c.balance) << c.status;
        EXPECT_EQ(g_app.g_task_account.load(), 0);
    }
}

TEST_F(tasks_test, unregister_reports_a_refusal_and_quit_ends_with_1_whatever_the_answer) {
    server->answer("unregister", markup_reply("FailUnRegister"));
    serve(g_app.g_task_unregister, 2);
    ASSERT_EQ(message_boxes().size(), 1u);
    EXPECT_EQ(message_boxes()[0].extra, "Failure To UnRegister");
    // -1 means that no end has been recorded: a plain unregister leaves the program running even
    // when it is refused.
    EXPECT_EQ(recorded_end_result(), -1);

    g_app.g_task_unregister = 22;
    EXPECT_FALSE(task_engine_pass());
    EXPECT_EQ(recorded_end_result(), 1);
    EXPECT_EQ(message_boxes().size(), 1u);  // the status is not examined
    EXPECT_EQ(g_app.g_task_unregister.load(), 0);
    EXPECT_EQ(server->actions().back(), "unregister");
}

TEST_F(tasks_test, online_status_alternates_its_mark_and_reports_a_refusal) {
    // The checks take turns in adding "_" to the text, so two equal answers in a row still change
    // what is shown. The fourth check falls on a marked turn, which is why an empty status appears
    // as "_" alone.
    server->answer("isuseronline", markup_reply("Not Online"));
    serve(g_app.g_task_online, 3);
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "Not Online");
    serve(g_app.g_task_online, 3);
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "Not Online_");
    serve(g_app.g_task_online, 3);
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "Not Online");
    EXPECT_TRUE(message_boxes().empty());

    server->answer("isuseronline", markup_reply(""));
    serve(g_app.g_task_online, 3);
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "_");

    server->answer("isuseronline", markup_reply("FailCheckIfUserOnLine"));
    serve(g_app.g_task_online, 3);
    ASSERT_EQ(message_boxes().size(), 1u);
    EXPECT_EQ(message_boxes()[0].extra, "Failure To Check If Chat User OnLine");

    // A status longer than its field is shown cut to the field, not as the old status.
    server->answer("isuseronline", markup_reply(std::string(SETTINGS_TEXT_CAP + 50, 'o')));
    serve(g_app.g_task_online, 3);
    EXPECT_EQ(std::string(g_app.g_chat_user_status), std::string(SETTINGS_TEXT_CAP, 'o'));
}

TEST_F(tasks_test, send_encrypts_the_typed_text_for_the_partner_and_shows_the_balance) {
    server->answer("sendingchattext", markup_reply("Sent Balance=41.00"));
    type_and_send("hello alice");
    ASSERT_EQ(g_app.g_task_send.load(), 4);
    ASSERT_TRUE(task_engine_pass());

    const std::string sent = last_request();
    // The envelope is not known in advance, so it is taken from the request and put back into the
    // expected body; its marker and its decrypted text are then checked on their own.
    const std::string chatmsg = form_field(sent, "chatmsg");
    // The user's name goes out as "Bob" because no register has run, while the partner's is
    // lower-cased for the request alone.
    const std::string body = "a=sendingchattext&regdata=name%3DBob%2Cpw%3Ds3cret&%pw%2Cacct%3D12%2Cchatwith%3Dalice"
                             "&chatmsg=" + chatmsg;
    EXPECT_EQ(sent, request_for(body));
    EXPECT_EQ(chatmsg.compare(0, 4, ENVELOPE_MARKER), 0);
    EXPECT_EQ(decrypt_for_test(chatmsg, KEY), "hello alice");
    EXPECT_EQ(recorded_text(ID_BALANCE), "Bal: 41");
    EXPECT_EQ(outgoing_count(), 0);
    EXPECT_EQ(g_app.g_task_send.load(), 0);
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [sent]\r\nhello alice");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), chat_log_text());
    // The partner chosen at Send keeps its own name: nothing lower-cased it in place.
    EXPECT_STREQ(g_app.g_chat_user_name, "Alice");
    // The debug log holds the length but not the clear text.
    const std::string log = file_text(folder + "/debug.txt");
    // MsgLen counts the clear text, 5 + 1 + 5 = 11 bytes, and not the much longer envelope.
    EXPECT_NE(log.find("Send Chat Msg. MsgLen=11 Text= \r\n"), std::string::npos);
    EXPECT_EQ(log.find("hello alice"), std::string::npos);
}

TEST_F(tasks_test, the_longest_typed_text_goes_out_whole_and_comes_back_whole) {
    // The typing box's 20,000 characters, of one byte and of four bytes as UTF-8.
    std::string ascii(TYPED_TEXT_CAPACITY, ' ');
    // The characters run from "!" (33) to "z" (33 + 89 = 122) and then start over, so a piece that
    // is lost or moved shows in the comparison unless the shift is a multiple of 90.
    for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>('!' + i % 90);
    std::string emoji;
    // Two different characters of four bytes each alternate: 20,000 of them give 80,000 bytes, the
    // largest size a full typing box can reach.
    for (std::size_t i = 0; i < TYPED_TEXT_CAPACITY; ++i) emoji += i % 2 == 0 ? "\U0001F600" : "\U00010348";
    ASSERT_EQ(emoji.size(), TYPED_TEXT_BYTES);
    server->answer("sendingchattext", markup_reply("Sent Balance=4.00"));
    for (const std::string& longest : {ascii, emoji}) {
        {
            // The log is emptied so that the comparison further down sees this message alone. The
            // block gives chat_mutex back before Send and the engine pass, which work on the same
            // log.
            std::lock_guard lock(g_app.chat_mutex);
            g_app.g_chat_log[0] = '\0';
        }
        type_and_send(longest);
        ASSERT_TRUE(task_engine_pass());
        const std::string chatmsg = form_field(last_request(), "chatmsg");
        // The envelope takes more than two characters per byte of text, so over 160,000 for the
        // longer one, and the request has to carry all of it.
        ASSERT_GT(chatmsg.size(), 2 * longest.size());
        EXPECT_EQ(decrypt_for_test(chatmsg, KEY), longest);
        EXPECT_NE(file_text(folder + "/debug.txt").find("MsgLen=" + std::to_string(longest.size()) + " "),
                  std::string::npos);

        // The same envelope delivered back to this client is shown whole.
        {
            std::lock_guard lock(g_app.chat_mutex);
            g_app.g_chat_log[0] = '\0';
        }
        // Delivering the envelope that the client itself produced shows that the limits on
        // receiving are no smaller than those on sending.
        server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + chatmsg));
        serve(g_app.g_task_retrieve, 5);
        EXPECT_EQ(chat_log_text(), ALICE_HEADING + longest);
    }
}

TEST_F(tasks_test, each_message_goes_to_the_partner_it_was_typed_to_with_that_key) {
    constexpr const char* OTHER_KEY = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    server->answer("sendingchattext", markup_reply("Sent Balance=9.00"));
    // Partner and key are bound to the message at Send, not when the engine takes it up. No pass
    // runs until both texts are typed, so Carol is already the chosen partner at the first send;
    // looking the partner up then would send "for alice" to her, under her key.
    type_and_send("for alice");
    set_chat_partner("Carol", OTHER_KEY);
    type_and_send("for carol");
    ASSERT_TRUE(task_engine_pass());
    ASSERT_TRUE(task_engine_pass());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("chatwith%3Dalice&chatmsg="), std::string::npos);
    EXPECT_EQ(decrypt_for_test(form_field(requests[0], "chatmsg"), KEY), "for alice");
    EXPECT_NE(requests[1].find("chatwith%3Dcarol&chatmsg="), std::string::npos);
    EXPECT_EQ(decrypt_for_test(form_field(requests[1], "chatmsg"), OTHER_KEY), "for carol");
}

// What the server answers decides the message's mark: sent, retried, or refused for good.
TEST_F(tasks_test, the_reply_to_a_send_sets_the_mark_and_what_stays_in_the_queue) {
    // mark is what the entry's heading ends with, and left the number of messages still queued: 0
    // once the message is sent or refused for good, 1 while it will be tried again.
    struct reply_case {
        const char* name;
        std::string reply;
        const char* mark;
        int left;
    };
    // An unknown status word counts as a refusal for good, but an answer with no status at all,
    // empty or without markup, counts as temporary, so the message is not lost to a failing proxy.
    // In "Nope]] [x" the status ends at the first "]]", so the mark quotes "Nope" alone.
    const reply_case cases[] = {
        {"sent", markup_reply("Sent Balance=3.00"), "[sent]", 0},
        {"no credit", markup_reply("FailSendNoBalance Balance=0.00"), "[not sent: no credit left]", 0},
        {"no such user", markup_reply("FailSendNoSuchUser"), "[not sent: no such user]", 0},
        {"too long (413)", markup_reply("FailTooLarge"), "[not sent: the server refused a message this long]", 0},
        {"too long (word)", markup_reply("FailSendBadMessage"), "[not sent: the server refused a message this long]", 0},
        {"bad login", markup_reply("FailSendLogin"),
         "[not sent: the server did not accept your user name or password]", 0},
        {"unknown word", markup_reply("Nope]] [x"), "[not sent: the server answered \"Nope\"]", 0},
        {"busy (503)", markup_reply("FailServerBusy"), "[not sent yet: server busy, retrying]", 1},
        {"server error", markup_reply("FailServerError"), "[not sent yet: server error, retrying]", 1},
        {"empty reply", "", "[not sent yet: the server gave an empty answer, retrying]", 1},
        {"no markup", http_reply("<html>proxy error</html>"),
         "[not sent yet: the server's answer could not be understood, retrying]", 1},
    };
    for (const reply_case& c : cases) {
        // The fixture is rebuilt by hand to give each case a fresh start. The script has to be
        // installed after SetUp, on the double that serves this case, and the framework's own
        // TearDown ends the last one.
        TearDown();
        SetUp();
        server->script([&](const std::string&) { return double_reply{c.reply, false}; });
        type_and_send("hello");
        ASSERT_TRUE(task_engine_pass()) << c.name;
        EXPECT_EQ(chat_log_text(), std::string("\r\n=== ME ===  ") + c.mark + "\r\nhello") << c.name;
        EXPECT_EQ(outgoing_count(), c.left) << c.name;
        // The slot is cleared even when the message stays queued: the next attempt comes from the
        // queue, not from a slot left set.
        EXPECT_EQ(g_app.g_task_send.load(), 0) << c.name;
        EXPECT_EQ(g_net.g_current_task.load(), 0) << c.name;
        // The next case starts in the same folder: nothing may wait there for it.
        outgoing_discard_all();
    }
}

// The double answers each send with the next id after its markup, as the server does.
struct delivered_marks_test : tasks_test {
    // An accepted send uses up one id; a refused one takes none and leaves the numbering unbroken.
    int next_id = 11;
    std::string reported;  // what the double answers a delivered check with, after the markup

    void SetUp() override {
        tasks_test::SetUp();
        server->script([this](const std::string& request) {
            // The action is looked at first, because of these three requests only a send has a
            // chatmsg field to decrypt.
            if (request.find("a=deliveredchattext&") != std::string::npos) {
                return double_reply{markup_reply("Delivered", reported), false};
            }
            if (request.find("a=retrievingchattext&") != std::string::npos) {
                return double_reply{markup_reply("YES", FROM_ALICE + encrypt_for_test("and you?", KEY)), false};
            }
            if (decrypt_for_test(form_field(request, "chatmsg"), KEY) == "refused") {
                return double_reply{markup_reply("FailSendNoSuchUser"), false};
            }
            return double_reply{markup_reply("Sent Balance=9.", "id=" + std::to_string(next_id++)), false};
        });
    }
    // Sends text and waits for its reply.
    void send(const std::string& text) {
        type_and_send(text);
        ASSERT_TRUE(task_engine_pass());
    }
    // One delivered check, answered with these ids; gives its request's ids field ("" when none
    // was made).
    std::string check(const std::string& answer) {
        // Earlier requests are cleared so that last_request() sees this check's own or nothing. A
        // check that finds no waiting id must still clear its slot and the current task, or the
        // engine would go on holding it.
        reported = answer;
        server->clear_requests();
        serve(g_app.g_task_delivered, TASK_DELIVERED);
        EXPECT_EQ(g_app.g_task_delivered.load(), 0);
        EXPECT_EQ(g_net.g_current_task.load(), 0);
        const std::string request = last_request();
        return request.empty() ? "" : form_field(request, "ids");
    }
    static bool waiting() {
        // The list of waiting messages is read under chat_mutex, like the log and the queue.
        std::lock_guard lock(g_app.chat_mutex);
        return awaiting_delivery_any() == 1;
    }
};

TEST_F(delivered_marks_test, a_check_asks_for_the_waiting_ids_and_marks_only_those_reported) {
    send("one");
    send("two");
    send("three");
    // An empty answer marks nothing and leaves all three ids waiting, so the next check asks for
    // 11,12,13 again.
    reported = "";
    serve(g_app.g_task_delivered, TASK_DELIVERED);
    EXPECT_EQ(last_request(), request_for("a=deliveredchattext&regdata=name%3DBob%2Cpw%3Ds3cret&%pw%2Cacct%3D12"
                                          "%2Cchatwith%3Dalice&ids=11,12,13"));
    // Reported out of order, with an id that is not one of these.
    EXPECT_EQ(check("13,11,99"), "11,12,13");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [delivered]\r\none\r\n=== ME ===  [sent]\r\ntwo"
                               "\r\n=== ME ===  [delivered]\r\nthree");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), chat_log_text());
    // 13 and 11 have left the list, so 12 alone is asked for; once it is reported too, the list is
    // empty.
    EXPECT_EQ(check("12"), "12");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [delivered]\r\none\r\n=== ME ===  [delivered]\r\ntwo"
                               "\r\n=== ME ===  [delivered]\r\nthree");
    EXPECT_FALSE(waiting());
    EXPECT_EQ(check("12"), "");  // nothing waits: no request
}

TEST_F(delivered_marks_test, a_heading_that_is_gone_is_never_taken_for_a_newer_message) {
    // These get the ids 11 and 12. Both texts are the same, so the text of an entry cannot tell
    // which id it belongs to.
    send("hi");
    send("hi");
    // "<- Clear Text", then the same text again: the first two headings are gone.
    page_command(ID_CLEAR_CONVERSATION);
    send("hi");
    // The third "hi" has id 13. Clearing the conversation took the entries of 11 and 12 away, so
    // they are no longer asked about, and an answer that still names them must not mark the new
    // entry.
    EXPECT_EQ(check("11,12"), "13");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [sent]\r\nhi");
    EXPECT_EQ(check("13"), "13");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [delivered]\r\nhi");

    // A partner's message (whose retrieve lower-cases the partner's name) and a refused one
    // between: only sent marks stand for waiting messages, and alice is one partner.
    send("four");
    serve(g_app.g_task_retrieve, 5);
    send("refused");
    send("five");
    // "four" has id 14 and "five" 15, since the refused message got none. If the two entries
    // between them counted as waiting messages, 14 would be looked for at the wrong heading. Both
    // ids in one request also show that "Alice" and the lower-cased "alice" are taken as the same
    // partner.
    EXPECT_EQ(check("15"), "14,15");
    EXPECT_EQ(check("14"), "14");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [delivered]\r\nhi\r\n=== ME ===  [delivered]\r\nfour" +
                                   ALICE_HEADING + "and you?\r\n=== ME ===  [not sent: no such user]\r\nrefused"
                                   "\r\n=== ME ===  [delivered]\r\nfive");
}

TEST_F(delivered_marks_test, messages_to_two_partners_are_asked_about_in_turn_each_with_its_own) {
    constexpr const char* OTHER_KEY = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    send("for alice");
    set_chat_partner("Carol", OTHER_KEY);
    send("for carol");
    std::vector<std::string> asked;
    // The empty answers leave both messages waiting, and the second check must still turn to the
    // other partner; otherwise one whose messages stay undelivered would keep the other from being
    // asked about. Which of them comes first is left open, hence the sorting.
    for (int i = 0; i < 2; ++i) {
        check("");
        const std::string request = last_request();
        // 11 is the length of "chatwith%3D", so what is kept starts at the partner's name.
        asked.push_back(request.substr(request.find("chatwith%3D") + 11));
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"alice&ids=11\r\n\r\n", "carol&ids=12\r\n\r\n"}));
    // An id reported for the other partner marks nothing.
    for (int i = 0; i < 2; ++i) check("11,12");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [delivered]\r\nfor alice\r\n=== ME ===  [delivered]\r\nfor carol");
}

TEST_F(delivered_marks_test, a_server_that_names_no_id_is_never_asked) {
    // Without an "id=" after the markup the message counts as sent but does not join the waiting
    // list, so the heartbeat has nothing to ask about. The 14 ticks below cover two turns, at 7
    // and 14.
    server->script([](const std::string&) { return double_reply{markup_reply("Sent Balance=9."), false}; });
    send("old server");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [sent]\r\nold server");
    EXPECT_FALSE(waiting());
    heartbeat_counters counters;
    for (int tick = 0; tick < 14; ++tick) heartbeat_tick(counters);
    EXPECT_EQ(g_app.g_task_delivered.load(), 0);
}

TEST_F(delivered_marks_test, the_heartbeat_asks_with_the_online_check_only_while_online_and_a_message_waits) {
    // Sending also sets the user online, which the first half needs. No pass runs after it, so the
    // message still waits in the second half, and being offline is what stops the checks there.
    send("waiting for bob");
    ASSERT_TRUE(waiting());
    std::vector<int> asked;
    heartbeat_counters counters;
    for (int tick = 1; tick <= 21; ++tick) {
        heartbeat_tick(counters);
        if (g_app.g_task_delivered.exchange(0) != 0) asked.push_back(tick);
    }
    EXPECT_EQ(asked, (std::vector<int>{7, 14, 21}));
    g_app.g_i_am_online = 0;
    heartbeat_counters offline;
    for (int tick = 0; tick < 14; ++tick) heartbeat_tick(offline);
    EXPECT_EQ(g_app.g_task_delivered.load(), 0);
}

TEST_F(tasks_test, a_refused_message_does_not_hold_back_the_ones_behind_it) {
    server->script([](const std::string& request) {
        const bool poor = decrypt_for_test(form_field(request, "chatmsg"), KEY) == "first";
        return double_reply{markup_reply(poor ? "FailSendBadMessage" : "Sent Balance=2.00"), false};
    });
    // The refusal for good takes "first" out of the queue during the first pass, so the second
    // pass finds "second" as the oldest message.
    type_and_send("first");
    type_and_send("second");
    ASSERT_TRUE(task_engine_pass());
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(chat_log_text(),
              "\r\n=== ME ===  [not sent: the server refused a message this long]\r\nfirst"
              "\r\n=== ME ===  [sent]\r\nsecond");
    EXPECT_EQ(outgoing_count(), 0);
}

TEST_F(tasks_test, a_failed_send_waits_a_growing_pause_and_other_tasks_go_on_meanwhile) {
    // One minute is far longer than the passes below take, so the message does not fall due by
    // itself.
    g_network_pacing.retry_first_ms = 60'000;
    server->answer("sendingchattext", markup_reply("FailServerBusy"));
    server->answer("isuseronline", markup_reply("Online"));
    type_and_send("patience");
    ASSERT_TRUE(task_engine_pass());
    ASSERT_EQ(outgoing_count(), 1);
    EXPECT_EQ(outgoing_oldest_failures(), 1);
    EXPECT_EQ(status_lines().back(), "Message not sent yet (server busy): trying again in 60 s.");
    // Held back: the next passes serve the online check and send nothing.
    g_app.g_task_online = 3;
    ASSERT_TRUE(task_engine_pass());
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"sendingchattext", "isuseronline"}));

    // Due again (its pause cut short here): it goes out, fails again, and waits twice as long.
    char partner[SETTINGS_TEXT_CAP + 1];
    static char envelope[CHATMSG_CAPACITY + 1];
    std::uint64_t serial = 0;
    // The oldest message is handed out even while its pause lasts; its serial is what
    // outgoing_try_later uses to name it.
    ASSERT_EQ(outgoing_oldest(partner, SETTINGS_TEXT_CAP, envelope, CHATMSG_CAPACITY, &serial), 1);
    // outgoing_try_later counts as a failure itself: 1 becomes 2 here, and the failing send below
    // makes it 3. The pause starts at 30 s and doubles with each further failure, 30, 60, 120,
    // which stays under the longest pause of 600 s.
    g_network_pacing.retry_first_ms = 30'000;
    g_network_pacing.retry_longest_ms = 600'000;
    outgoing_try_later(serial, 0);
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(outgoing_oldest_failures(), 3);
    EXPECT_EQ(server->actions().size(), 3u);
    EXPECT_EQ(status_lines().back(), "Message not sent yet (server busy): trying again in 120 s.");
}

TEST_F(tasks_test, a_send_made_while_one_is_on_its_way_goes_out_after_it) {
    server->script([](const std::string& request) {
        if (form_field(request, "a") == "sendingchattext" &&
            decrypt_for_test(form_field(request, "chatmsg"), KEY) == "first") {
            // The user presses Send again while the first text is with the server.
            queue_as_sent("second");
        }
        return double_reply{markup_reply("Sent Balance=1.0"), false};
    });
    type_and_send("first");
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(outgoing_count(), 1);
    ASSERT_TRUE(task_engine_pass());
    EXPECT_EQ(outgoing_count(), 0);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(decrypt_for_test(form_field(requests[1], "chatmsg"), KEY), "second");
    EXPECT_EQ(chat_log_text(), "\r\n=== ME ===  [sent]\r\nfirst\r\n=== ME ===  [sent]\r\nsecond");
}

TEST_F(tasks_test, retrieve_shows_the_partners_heading_and_the_decrypted_text) {
    const std::string envelope = encrypt_for_test("hi bob", KEY);
    server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + envelope));
    serve(g_app.g_task_retrieve, 5);
    EXPECT_EQ(chat_log_text(), ALICE_HEADING + "hi bob");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), ALICE_HEADING + "hi bob");
    EXPECT_EQ(recorded_calls_of("scroll_to_end").size(), 1u);
    // The window is told who sent it and what it says, without the server's preamble.
    auto arrived = recorded_calls_of("message_arrived");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].text, "alice");
    EXPECT_EQ(arrived[0].extra, "hi bob");

    // Without the preamble naming her the reply is not taken for hers, though the last one was.
    server->answer("retrievingchattext", markup_reply("YES", encrypt_for_test("again", KEY)));
    serve(g_app.g_task_retrieve, 5);
    EXPECT_EQ(chat_log_text(), ALICE_HEADING + "hi bob" + ALICE_UNREADABLE);
    // A message that cannot be read is still announced, without any of its text.
    arrived = recorded_calls_of("message_arrived");
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[1].extra, "");
    EXPECT_EQ(file_text(folder + "/debug.txt").find("hi bob"), std::string::npos);
}

TEST_F(tasks_test, retrieve_shows_nothing_without_a_message) {
    // A real message comes first, so that text left over from it would show up in the log if one
    // of the replies below were taken for a message.
    const std::string envelope = encrypt_for_test("first", KEY);
    server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + envelope));
    serve(g_app.g_task_retrieve, 5);
    ASSERT_EQ(chat_log_text(), ALICE_HEADING + "first");
    recorded_clear_calls();

    // Both the status and what follows it must be right: "NO" with a complete envelope behind it
    // shows nothing, and neither does "YES" with none.
    const std::string replies[] = {
        markup_reply("NO"),
        markup_reply("NO", FROM_ALICE + envelope),
        markup_reply("YES"),  // "YES" with nothing after the markup
        http_reply("no markup at all"),
    };
    for (const std::string& reply : replies) {
        server->answer("retrievingchattext", reply);
        serve(g_app.g_task_retrieve, 5);
        EXPECT_EQ(chat_log_text(), ALICE_HEADING + "first") << reply;
    }
    EXPECT_TRUE(recorded_calls_of("scroll_to_end").empty());
    EXPECT_TRUE(recorded_calls_of("message_arrived").empty());
}

TEST_F(tasks_test, an_incoming_text_too_large_is_refused_and_no_earlier_message_returns) {
    server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + encrypt_for_test("first", KEY)));
    serve(g_app.g_task_retrieve, 5);
    // One character over the limit, yet small enough for the reply buffer: the task still runs its
    // reaction and puts a notice in the log, in contrast to the next test.
    server->answer("retrievingchattext", markup_reply("YES", std::string(INCOMING_TEXT_CAPACITY + 1, 'a')));
    recorded_clear_calls();
    serve(g_app.g_task_retrieve, 5);
    EXPECT_EQ(chat_log_text(), ALICE_HEADING + "first\r\n=== a message from alice is too long to be shown ===");
    bool refused_shown = false;
    // The refusal need not be the last status line, so all of them are searched for one that
    // begins with these words.
    for (const std::string& line : status_lines()) refused_shown |= line.find("Refused an incoming message") == 0;
    EXPECT_TRUE(refused_shown);
    EXPECT_EQ(g_app.g_task_retrieve.load(), 0);
}

TEST_F(tasks_test, a_reply_too_large_for_its_buffer_drops_the_task_without_a_reaction) {
    server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + encrypt_for_test("first", KEY)));
    serve(g_app.g_task_retrieve, 5);
    // The text alone is REPLY_CAPACITY long, and the headers and the markup come on top. The task
    // is dropped within one pass, without the three attempts that an unreachable server gets.
    server->answer("retrievingchattext", markup_reply("YES", std::string(REPLY_CAPACITY, 'a')));
    recorded_clear_calls();
    serve(g_app.g_task_retrieve, 5);
    EXPECT_EQ(g_app.g_task_retrieve.load(), 0);
    EXPECT_EQ(g_net.g_current_task.load(), 0);
    EXPECT_EQ(chat_log_text(), ALICE_HEADING + "first");
    EXPECT_TRUE(recorded_calls_of("scroll_to_end").empty());
    EXPECT_EQ(status_lines().back().find("Refused the reply of "), 0u);
}

TEST_F(tasks_test, a_full_conversation_is_halved_before_an_incoming_message) {
    // 197,000 + 17 for the heading + 3,000 of text makes 200,017 characters. Halving the old log
    // first leaves 98,500 of it, and with the new entry the log then ends at 101,517.
    const std::string old_log(197'000, 'c');
    {
        std::lock_guard lock(g_app.chat_mutex);
        copy_bounded(g_app.g_chat_log, old_log.c_str(), CHAT_LOG_CAPACITY);
    }
    // With its heading the message would reach the capacity: the older half goes first.
    const std::string text(3'000, 'm');
    server->answer("retrievingchattext", markup_reply("YES", FROM_ALICE + encrypt_for_test(text, KEY)));
    serve(g_app.g_task_retrieve, 5);
    EXPECT_EQ(chat_log_text(), std::string(98'500, 'c') + ALICE_HEADING + text);
}

// The balance label follows every reply whose status carries the balance, whatever the task
// (a server may well name it in more replies than the register and the send); one without it
// leaves the label as it was.
TEST_F(tasks_test, every_reply_that_carries_the_balance_sets_the_label) {
    struct balance_case {
        const char* action;
        std::atomic<int>* slot;
        int value;
        const char* status;
        const char* label;
    };
    const balance_case cases[] = {
        {"register", &g_app.g_task_account, 1, "Registered Balance=7.", "Bal: 7"},
        {"isuseronline", &g_app.g_task_online, 3, "Online", "Bal: 7"},
        {"isuseronline", &g_app.g_task_online, 3, "Online Balance=6.", "Bal: 6"},
        {"retrievingchattext", &g_app.g_task_retrieve, 5, "NO Balance=5.", "Bal: 5"},
        {"retrievingchattext", &g_app.g_task_retrieve, 5, "NO", "Bal: 5"},
        {"unregister", &g_app.g_task_unregister, 2, "UnRegistered Balance=4.", "Bal: 4"},
    };
    recorded_user_checks(ID_I_AM_ONLINE, 1);
    for (const balance_case& c : cases) {
        server->answer(c.action, markup_reply(c.status));
        serve(*c.slot, c.value);
        EXPECT_EQ(recorded_text(ID_BALANCE), c.label) << c.action << " " << c.status;
    }
}

}  // namespace
