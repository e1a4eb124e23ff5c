// The chat server over real sockets and a real SQLite file: every action and refusal as the
// ZuviChat client sends and reads it, delivery, updates, and the HTTP layer's limits.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/hex_text.h"
#include "server/store_transaction.h"
#include "chat_server_fixture.h"
#include "server_test_support.h"

namespace {

TEST_F(ChatServer, TwoClientsRegisterSeeEachOtherExchangeMessagesAndReadBalances) {
    // Alice has an account but has not registered yet, so having an account is not enough to be
    // online.
    EXPECT_EQ(status("a=isuseronline&regdata=" + bob("namechat", "alice")), "Not Online");
    std::string reg_a = status("a=register&regdata=" + alice());
    std::string reg_b = status("a=register&regdata=" + bob());
    EXPECT_EQ(reg_a, "Registered Balance=10.");
    EXPECT_EQ(client_balance(reg_a), "10");
    EXPECT_EQ(client_balance(reg_b), "5");
    // Each side asks about the other, so both registrations are seen from a different user's
    // request.
    EXPECT_EQ(status("a=isuseronline&regdata=" + alice("namechat", "bob")), "Online");
    EXPECT_EQ(status("a=isuseronline&regdata=" + bob("namechat", "alice")), "Online");

    // A send costs the sender one credit, and the reply carries the balance after the charge: 10
    // becomes 9 here, and bob's 5 becomes 4 below.
    std::string sent = status("a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=" + MSG_A);
    EXPECT_EQ(sent, "Sent Balance=9.");
    EXPECT_EQ(client_balance(sent), "9");
    EXPECT_EQ(client_balance(status("a=sendingchattext&regdata=" + bob("chatwith", "alice") + "&chatmsg=" + MSG_B)),
              "4");

    // The client finds the envelope by its first four characters after the markup.
    std::string got_b = ask("a=retrievingchattext&regdata=" + bob("chatwith", "alice"));
    // The reply is the markup, a line naming the sender in capitals, then the message exactly as
    // it was sent.
    EXPECT_EQ(got_b, "[[http_status=YES]]=== ALICE ===\r\n" + MSG_A);
    std::string got_a = ask("a=retrievingchattext&regdata=" + alice("chatwith", "bob"));
    EXPECT_EQ(got_a, "[[http_status=YES]]=== BOB ===\r\n" + MSG_B);
    // Bob's one message has already been handed out. Whether it is still leased or already
    // confirmed at this moment, the answer is the same "NO".
    EXPECT_EQ(status("a=retrievingchattext&regdata=" + bob("chatwith", "alice")), "NO");

    // Unregistering takes effect at once; the next check does not wait for the minute of silence
    // to pass.
    EXPECT_EQ(status("a=unregister&regdata=" + bob()), "UnRegistered");
    EXPECT_EQ(status("a=isuseronline&regdata=" + alice("namechat", "bob")), "Not Online");
}

TEST_F(ChatServer, EveryRefusalHasItsWordAndNoDotBeforeTheBalance) {
    // These logins carry no partner. Cases that need one append "%2Cchatwith%3Dalice", the
    // percent-encoded form of ",chatwith=alice", since regdata is a single form value with its own
    // commas and equals signs inside.
    const std::string wrong_pw = regdata("bob", "nope", "1002");
    // The right password with another account number is refused by the same word as a wrong
    // password, and so is a name that does not exist.
    const std::string wrong_acct = regdata("bob", BOB_PW, "9999");
    const std::string nobody = regdata("zed", "x", "1");
    // One request body and the exact status it must get. All cases run in order against one
    // server, so a case that changed a balance or stored a message would show in those after it.
    // For instance, bob's retrieve expects "NO" although several sends were tried before it.
    struct refusal {
        std::string body;
        std::string status;
    } cases[] = {
        {"a=register&regdata=" + wrong_pw, "FailRegister1"},
        {"a=register&regdata=" + wrong_acct, "FailRegister1"},
        {"a=register&regdata=" + nobody, "FailRegister1"},
        {"a=register&regdata=garbage", "FailRegister1"},
        {"a=register&regdata=" + regdata("carol", "carol-pw", "1003"), "FailRegister2"},
        {"a=register&regdata=" + regdata("dave", "dave-pw", "1004"), "FailRegister3 Balance=0."},
        {"a=unregister&regdata=" + wrong_pw, "FailUnRegister"},
        {"a=isuseronline&regdata=" + wrong_pw + "%2Cnamechat%3Dalice", "FailCheckIfUserOnLine"},
        {"a=isuseronline&regdata=" + bob("namechat", "zed"), "Not Online"},
        {"a=isuseronline&regdata=" + bob("namechat", "carol"), "Not Online"},
        {"a=sendingchattext&regdata=" + wrong_pw + "%2Cchatwith%3Dalice&chatmsg=" + MSG_B, "FailSendLogin"},
        {"a=sendingchattext&regdata=" + bob("chatwith", "zed") + "&chatmsg=" + MSG_B, "FailSendNoSuchUser"},
        {"a=sendingchattext&regdata=" + bob("chatwith", "alice") + "&chatmsg=", "FailSendBadMessage"},
        {"a=sendingchattext&regdata=" + bob("chatwith", "alice") + "&chatmsg=6A67", "FailSendBadMessage"},
        {"a=sendingchattext&regdata=" + bob("chatwith", "alice") + "&chatmsg=6a6", "FailSendBadMessage"},
        {"a=sendingchattext&regdata=" + bob("chatwith", "alice") + "&chatmsg=6a6g", "FailSendBadMessage"},
        {"a=sendingchattext&regdata=" + regdata("dave", "dave-pw", "1004", "chatwith", "bob") + "&chatmsg=" + MSG_B,
         "FailSendNoBalance Balance=0."},
        {"a=sendingchattext&regdata=" + regdata("carol", "carol-pw", "1003", "chatwith", "bob") + "&chatmsg=" + MSG_B,
         "FailSendNoBalance"},
        {"a=retrievingchattext&regdata=" + wrong_pw + "%2Cchatwith%3Dalice", "FailRetrieveLogin"},
        {"a=retrievingchattext&regdata=" + bob("chatwith", "alice"), "NO"},
        {"a=getzuvichatbinlist2&regdata=" + wrong_pw + "%2Cchatwith%3Dalice", "FailListLogin"},
        {"a=dlfile&fn=ZuviChat.000018.exe&regdata=" + wrong_pw + "%2Cchatwith%3Dalice", "FailDownloadLogin"},
        {"a=dlfile&fn=ZuviChat.000018.exe&regdata=" + bob("chatwith", "alice"), "FailDownloadNoSuchFile"},
        {"a=dlfile&fn=../chat.db&regdata=" + bob("chatwith", "alice"), "FailDownloadNoSuchFile"},
        {"a=nosuchaction&regdata=" + bob(), "FailBadRequest"},
        {"register&regdata=" + bob(), "FailBadRequest"},
    };
    // The start of the body is printed on a failure, because many cases share the same expected
    // word.
    for (const refusal& c : cases) {
        std::string got = status(c.body);
        EXPECT_EQ(got, c.status) << c.body.substr(0, 120);
        // A dot is allowed only after "Balance=", or client_balance would stop at the wrong one.
        // If the status has a dot but no "Balance=", find returns npos, the largest value, and the
        // comparison fails as it should.
        std::size_t dot = got.find('.');
        if (dot != std::string::npos) {
            EXPECT_GT(dot, got.find("Balance=")) << got;
        }
    }
    // A refused send takes no credit.
    EXPECT_EQ(status("a=register&regdata=" + bob()), "Registered Balance=5.");
}

// The account was added as "bob". Registering as "Bob" and asking about "BOB" must both reach it,
// and the session must be found under either spelling.
TEST_F(ChatServer, UserNameIsFoundWhateverCaseTheClientSentBeforeRegistering) {
    EXPECT_EQ(status("a=register&regdata=" + regdata("Bob", BOB_PW, "1002")), "Registered Balance=5.");
    EXPECT_EQ(status("a=isuseronline&regdata=" + regdata("alice", ALICE_PW, "1001", "namechat", "BOB")), "Online");
}

TEST_F(ChatServer, NobodyReadsMessagesSentToSomeoneElse) {
    // The account is added while the server is already running; it can be used at once, without a
    // restart.
    add_account(&server, "mallory", "m-pw", "1005", 3);
    // This must succeed for the rest to mean anything: without a stored message each "NO" below
    // would hold for the wrong reason.
    ASSERT_EQ(status("a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=" + MSG_A),
              "Sent Balance=9.");
    // Another user naming alice as partner, and bob's name with a wrong password, get nothing.
    EXPECT_EQ(status("a=retrievingchattext&regdata=" + regdata("mallory", "m-pw", "1005", "chatwith", "alice")), "NO");
    // A wrong password gets the login refusal and not "NO", so the caller learns nothing about
    // whether messages are waiting.
    EXPECT_EQ(status("a=retrievingchattext&regdata=" + regdata("bob", "guess", "1002", "chatwith", "alice")),
              "FailRetrieveLogin");
    // Alice herself cannot take back what she sent to bob.
    EXPECT_EQ(status("a=retrievingchattext&regdata=" + alice("chatwith", "bob")), "NO");
    // The message is still there for bob, which shows that the attempts above neither took it nor
    // leased it.
    EXPECT_EQ(status("a=retrievingchattext&regdata=" + bob("chatwith", "alice")), "YES");
}

TEST_F(ChatServer, MessagesComeOldestFirstAndStayLeasedUntilConfirmedOrReleased) {
    const std::string send = "a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=";
    // Two messages in a known order: 6a6701 is the older and 6a6702 the newer, and the checks
    // below tell them apart by the last digits.
    ASSERT_EQ(status(send + "6a6701"), "Sent Balance=9.");
    ASSERT_EQ(status(send + "6a6702"), "Sent Balance=8.");
    const std::string retrieve = "a=retrievingchattext&regdata=" + bob("chatwith", "alice");
    // A single fixed time is passed to each call, so no lease can run out during the test, however
    // slow the machine is.
    auto now = std::chrono::steady_clock::now();
    // Calling the handler directly leaves out the HTTP layer, which would otherwise confirm or
    // release the message when the connection ends. Here the test decides when that happens.
    auto take = [&] { return handle_chat_request(&server.state, retrieve, "127.0.0.1", now); };

    // While a reply is out its message is leased: a retrieve at the same time gets the next one.
    action_outcome first = take();
    // Taken before the first is confirmed or released, so both messages are leased at the same
    // time.
    action_outcome second = take();
    EXPECT_EQ(first.body, "[[http_status=YES]]=== ALICE ===\r\n6a6701");
    EXPECT_EQ(second.body, "[[http_status=YES]]=== ALICE ===\r\n6a6702");
    EXPECT_NE(first.delivered_message_id, second.delivered_message_id);
    // Both messages still exist but both are leased, and a retrieve passes over leased ones.
    EXPECT_EQ(status_of(take().body), "NO");
    // An id of 0 means the reply carries no message, so there is nothing to confirm or release.
    EXPECT_EQ(take().delivered_message_id, 0);

    // A reply that did not provably arrive gives its message back to the next retrieve.
    release_delivery(&server.state, first.delivered_message_id);
    // The released message comes back with the same id and text, ahead of the newer one, which is
    // still leased.
    action_outcome again = take();
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.delivered_message_id, first.delivered_message_id);
    // Confirmed, it is gone for good, released or not.
    EXPECT_TRUE(confirm_delivery(&server.state, first.delivered_message_id));
    // Releasing a confirmed message does not bring it back. The next take would return it first,
    // being the older, but gets the second message instead.
    release_delivery(&server.state, first.delivered_message_id);
    release_delivery(&server.state, second.delivered_message_id);
    EXPECT_EQ(take().body, second.body);
    // The first message is gone and the second was leased again by the take just before, so
    // nothing is left to hand out.
    EXPECT_EQ(status_of(take().body), "NO");
}

TEST_F(ChatServer, ALeaseThatRanOutIsHandedOutAgain) {
    ASSERT_EQ(status("a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=6a6701"), "Sent Balance=9.");
    const std::string retrieve = "a=retrievingchattext&regdata=" + bob("chatwith", "alice");
    // Times are given as offsets from this one instant, so the test covers more than two lease
    // periods without sleeping.
    auto t0 = std::chrono::steady_clock::now();
    auto take_at = [&](std::chrono::milliseconds later) {
        return handle_chat_request(&server.state, retrieve, "127.0.0.1", t0 + later);
    };
    action_outcome first = take_at(std::chrono::milliseconds(0));
    ASSERT_NE(first.delivered_message_id, 0);
    // One second before the lease ends the message is still held back; one second after, below, it
    // is handed out again with the same id.
    EXPECT_EQ(status_of(take_at(DELIVERY_LEASE - std::chrono::seconds(1)).body), "NO");
    action_outcome late = take_at(DELIVERY_LEASE + std::chrono::seconds(1));
    EXPECT_EQ(late.delivered_message_id, first.delivered_message_id);
    EXPECT_EQ(late.body, first.body);
    // The second lease runs from its own start.
    EXPECT_EQ(status_of(take_at(2 * DELIVERY_LEASE).body), "NO");
    // The second lease began one second after the first period ended, so it ends at twice the
    // period plus one second. At exactly twice the period it still holds; a second past its end
    // the message is handed out a third time.
    EXPECT_EQ(take_at(2 * DELIVERY_LEASE + std::chrono::seconds(2)).delivered_message_id, first.delivered_message_id);
}

// The same rule as with the direct calls, but here the HTTP layer does the confirming, once the
// client has read the reply and closed.
TEST_F(ChatServer, OverTheSocketEachWholeReplyTakesItsMessage) {
    const std::string send = "a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=";
    ASSERT_EQ(status(send + "6a6701"), "Sent Balance=9.");
    ASSERT_EQ(status(send + "6a6702"), "Sent Balance=8.");
    const std::string retrieve = "a=retrievingchattext&regdata=" + bob("chatwith", "alice");
    EXPECT_NE(ask(retrieve).find("6a6701"), std::string::npos);
    // The confirmation comes after the client's close, so the test waits for its log line. The
    // last argument is the number of matching lines to wait for: one now, two after the second
    // message.
    ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob YES", "confirmed"}, 1));
    EXPECT_NE(ask(retrieve).find("6a6702"), std::string::npos);
    ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob YES", "confirmed"}, 2));
    // Both messages were confirmed by now, so this "NO" means that they are gone and not merely
    // leased.
    EXPECT_EQ(status(retrieve), "NO");
}

// The id a send reply names after its markup, or -1.
long long sent_id(const std::string& body) {
    // The id starts 5 characters after the match: "[[http_status=Sent Balance=9.]]id=7" gives 7.
    // stoll stops at the first character that is not a digit, and throws if no digit follows.
    const std::size_t at = body.find("]]id=");
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + 5));
}

TEST_F(ChatServer, ASenderLearnsWhichOfItsMessagesWereDeliveredOnceTheirReplyWasConfirmed) {
    const std::string send = "a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=";
    // ask and not status, because the id stands after the markup and status would drop it.
    const std::string reply_1 = ask(send + "6a6701");
    const std::string reply_2 = ask(send + "6a6702");
    // What a client that does not ask reads stays as it was; the id follows the markup.
    EXPECT_EQ(status_of(reply_1), "Sent Balance=9.");
    EXPECT_EQ(client_balance(status_of(reply_2)), "8");
    const long long first = sent_id(reply_1);
    const long long second = sent_id(reply_2);
    ASSERT_GT(first, 0);
    // Ids grow with each send, so the two can be told apart and put in a known order below.
    ASSERT_GT(second, first);
    const std::string ids = std::to_string(first) + "," + std::to_string(second);
    // Alice's question about messages she sent to bob. The reply is the markup followed by those
    // of the asked ids that were delivered, separated by commas.
    auto delivered_to_bob = [&](const std::string& asked) {
        return ask("a=deliveredchattext&regdata=" + alice("chatwith", "bob") + "&ids=" + asked);
    };
    // Neither message has been fetched, so the list is empty; that is still a success and not a
    // refusal.
    EXPECT_EQ(delivered_to_bob(ids), "[[http_status=Delivered]]");

    // Handed out but not confirmed, or released: not delivered.
    const std::string retrieve = "a=retrievingchattext&regdata=" + bob("chatwith", "alice");
    const auto now = std::chrono::steady_clock::now();
    // A direct call leases the message without confirming it, which is the state a reply still on
    // its way would leave.
    action_outcome out = handle_chat_request(&server.state, retrieve, "127.0.0.1", now);
    ASSERT_EQ(out.delivered_message_id, first);
    EXPECT_EQ(delivered_to_bob(ids), "[[http_status=Delivered]]");
    release_delivery(&server.state, out.delivered_message_id);
    EXPECT_EQ(delivered_to_bob(ids), "[[http_status=Delivered]]");

    // Over the socket: bob's whole reply and orderly close confirm it.
    EXPECT_NE(ask(retrieve).find("6a6701"), std::string::npos);
    // Bob's client can have its reply before the server has recorded the confirmation, so asking
    // without this wait could still find an empty list.
    ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob YES", "confirmed"}, 1));
    // Both ids were asked for, but the second message has not been fetched yet, so the first
    // stands alone.
    EXPECT_EQ(delivered_to_bob(ids), "[[http_status=Delivered]]" + std::to_string(first));
    EXPECT_NE(ask(retrieve).find("6a6702"), std::string::npos);
    ASSERT_TRUE(wait_for_log(&server, {"retrievingchattext bob YES", "confirmed"}, 2));
    // In the order asked, the ids not delivered (or not alice's to bob) left out.
    EXPECT_EQ(delivered_to_bob(std::to_string(second) + ",999," + std::to_string(first)),
              "[[http_status=Delivered]]" + std::to_string(second) + "," + std::to_string(first));
    // Only the sender learns it, and only for the partner it sent to.
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + bob("chatwith", "alice") + "&ids=" + ids),
              "[[http_status=Delivered]]");
    // Carol is a real account that got nothing from alice, and "nobody" is no account at all. Both
    // questions get the same empty list, so the reply does not tell the two apart.
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + alice("chatwith", "carol") + "&ids=" + ids),
              "[[http_status=Delivered]]");
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + alice("chatwith", "nobody") + "&ids=" + ids),
              "[[http_status=Delivered]]");
    // A wrong password is refused with this action's own word and not with an empty list, so a
    // client can tell a failed login from messages not yet delivered.
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + regdata("alice", "guess", "1001", "chatwith", "bob") +
                  "&ids=" + ids),
              "[[http_status=FailDeliveredLogin]]");
}

TEST_F(ChatServer, DeliveredAsksForOneToAHundredIdsAndRefusesAnyOtherList) {
    // Builds "1,2,...,100", the longest list accepted. Adding ",101" to it in the last case goes
    // one past the limit.
    std::string hundred = "1";
    for (int i = 2; i <= 100; ++i) hundred += "," + std::to_string(i);
    // Nothing was sent in this test, so each accepted list gets the bare "Delivered" reply and the
    // cases differ only in whether the list is well formed.
    struct id_case {
        std::string ids;
        std::string reply;
    };
    // The limit on a single id is its count of digits. Any 18-digit number fits a signed 64-bit
    // integer, while 19 digits can exceed its largest value, 9223372036854775807. Empty entries,
    // signs, spaces and prefixes are refused, and one bad entry refuses the whole list.
    const id_case cases[] = {
        {"7", "[[http_status=Delivered]]"},
        {hundred, "[[http_status=Delivered]]"},
        {"999999999999999999", "[[http_status=Delivered]]"},  // 18 digits
        {"", "[[http_status=FailDeliveredBadIds]]"},
        {",", "[[http_status=FailDeliveredBadIds]]"},
        {"1,", "[[http_status=FailDeliveredBadIds]]"},
        {"1,,2", "[[http_status=FailDeliveredBadIds]]"},
        {"-1", "[[http_status=FailDeliveredBadIds]]"},
        {"1 ", "[[http_status=FailDeliveredBadIds]]"},
        {"0x1", "[[http_status=FailDeliveredBadIds]]"},
        {"1000000000000000000", "[[http_status=FailDeliveredBadIds]]"},  // 19 digits
        {hundred + ",101", "[[http_status=FailDeliveredBadIds]]"},
    };
    for (const id_case& c : cases) {
        EXPECT_EQ(ask("a=deliveredchattext&regdata=" + alice("chatwith", "bob") + "&ids=" + c.ids), c.reply) << c.ids;
    }
    // Without its ids field the body is not one of the forms.
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + alice("chatwith", "bob")), "[[http_status=FailBadRequest]]");
    // A login without "chatwith" is refused as a login failure, although the name and password are
    // right: this action needs a partner.
    EXPECT_EQ(ask("a=deliveredchattext&regdata=" + alice() + "&ids=1"), "[[http_status=FailDeliveredLogin]]");
}

// The client searches for the first four characters of the envelope after the markup. If the
// sender's name in the preamble held the same four, the client would start reading too early.
TEST_F(ChatServer, PreambleNeverHoldsTheEnvelopeStart) {
    struct preamble_case {
        std::string sender, message, preamble;
    } cases[] = {
        {"alice", "6a67aa", "=== ALICE ===\r\n"},
        {"ab12cd", "ab12cd00", "=== AB12CD ===\r\n"},  // letters are upper-cased away
        {"x6a67", "6a67aa", "=== X6A67 ===\r\n"},
        {"u1234", "1234ab", "=== PARTNER ===\r\n"},  // digits cannot be: the name is left out
    };
    for (const preamble_case& c : cases) {
        // "x6a67" becomes "X6A67", which no longer matches the lower-case "6a67". "u1234" becomes
        // "U1234", which still holds "1234", so the neutral word PARTNER takes its place.
        std::string p = message_preamble(c.sender, c.message);
        EXPECT_EQ(p, c.preamble);
        EXPECT_EQ(p.find(c.message.substr(0, 4)), std::string::npos);
    }
}

// The handler is called with chosen times, so the one-minute limit is tested on both sides, at 59
// and 61 seconds, without waiting.
TEST_F(ChatServer, OnlineMeansRegisteredAndHeardFromWithinAMinute) {
    auto t0 = std::chrono::steady_clock::now();
    // Bob does the asking throughout. His checks do not count as activity of alice, or she would
    // never go offline here.
    const std::string check = "a=isuseronline&regdata=" + bob("namechat", "alice");
    handle_chat_request(&server.state, "a=register&regdata=" + alice(), "127.0.0.1", t0);
    EXPECT_EQ(status_of(handle_chat_request(&server.state, check, "127.0.0.1", t0 + std::chrono::seconds(59)).body),
              "Online");
    EXPECT_EQ(status_of(handle_chat_request(&server.state, check, "127.0.0.1", t0 + std::chrono::seconds(61)).body),
              "Not Online");
    // Any request of alice's counts as being heard from.
    handle_chat_request(&server.state, "a=retrievingchattext&regdata=" + alice("chatwith", "bob"), "127.0.0.1",
                        t0 + std::chrono::seconds(100));
    // Alice was last heard from at 100 seconds, 20 seconds earlier. She did not register again
    // after the gap, so her registration outlasted the time in which she counted as not online.
    EXPECT_EQ(status_of(handle_chat_request(&server.state, check, "127.0.0.1", t0 + std::chrono::seconds(120)).body),
              "Online");
}

TEST_F(ChatServer, ServerListIsTheWholeBodyOneHostPerLine) {
    // This reply has no status markup and needs no login, so the test compares the whole body,
    // with each line ending in CRLF.
    EXPECT_EQ(ask("a=serverlistplain"), "127.0.0.1:1\r\nchat2.example:8080\r\n");
}

TEST_F(ChatServer, UpdateListAndSignedDownload) {
    // A fresh key pair for each run: the server stores and returns the signature, and the test
    // checks it with the public half.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Signs the content and writes the row straight to the store of the running server. The next
    // list request must show it without a restart.
    auto publish = [&](const std::string& name, std::int64_t version, const std::string& content) {
        program_file_row f;
        f.name = name;
        f.version = version;
        f.content = content;
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(), sk);
        f.signature.assign(reinterpret_cast<char*>(sig), sizeof sig);
        std::string error;
        const chat_store& st = server.state.store;
        // An ASSERT needs a function returning void, which this lambda is. On a failure it leaves
        // the lambda, not the test.
        ASSERT_EQ(run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, f); }, &error),
                  STORE_OK);
    };
    const std::string list = "a=getzuvichatbinlist2&regdata=" + bob("chatwith", "alice");
    // With no files the list is a lone comma after the markup. Names follow that comma and are
    // separated by commas.
    EXPECT_EQ(ask(list), "[[http_status=OK]],");

    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // \x7f escape. The length 20 is given because the text holds a zero byte, at which a plain
    // conversion would stop.
    std::string program("\x7f" "ELF\0\x01 program bytes", 20);
    publish("ZuviChat.000018.exe", 18, program);
    EXPECT_EQ(ask(list), "[[http_status=OK]],ZuviChat.000018.exe");
    publish("ZuviChat.000016.exe", 16, "older");  // published later, but older: stays first
    // The order follows the version number and not the time of publishing: 16 comes before 18.
    EXPECT_EQ(ask(list), "[[http_status=OK]],ZuviChat.000016.exe,ZuviChat.000018.exe");

    std::string file = ask("a=dlfile&fn=ZuviChat.000018.exe&regdata=" + bob("chatwith", "alice"));
    // The signature is asked for by the file's name with ".sig" added. It is a field of the same
    // row, not a file of its own, and the list above does not name it.
    std::string sig = ask("a=dlfile&fn=ZuviChat.000018.exe.sig&regdata=" + bob("chatwith", "alice"));
    EXPECT_EQ(file, b16_text(program));
    std::string file_bytes, sig_bytes;
    ASSERT_TRUE(decode_hex(file, &file_bytes));
    ASSERT_TRUE(decode_hex(sig, &sig_bytes));
    // Checked before verifying, because the verify call reads exactly crypto_sign_BYTES bytes from
    // the pointer it is given.
    ASSERT_EQ(sig_bytes.size(), crypto_sign_BYTES);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig_bytes.data()),
                                          reinterpret_cast<const unsigned char*>(file_bytes.data()), file_bytes.size(),
                                          pk),
              0);
}

TEST_F(ChatServer, LogHasOneLinePerRequestWithoutPasswordOrMessage) {
    status("a=register&regdata=" + alice());
    status("a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=" + MSG_A);
    // A refused login is included on purpose: a password that failed must stay out of the log just
    // as one that worked.
    status("a=register&regdata=" + regdata("bob", "wrong-password-text", "1002"));
    ASSERT_TRUE(wait_for_log(&server, {}, 3));  // a line follows the client's close
    // Server threads may write to log_lines, so the lock is held for the rest of the test while
    // the lines are read.
    std::lock_guard<std::mutex> lock(server.log_mutex);
    ASSERT_EQ(server.log_lines.size(), 3u);
    // A line is written once its connection has ended, so the lines may come in another order
    // than their requests.
    for (const char* expected : {"200 register alice Registered", "sendingchattext alice Sent", "register bob FailRegister1"}) {
        int found = 0;
        // Counting the matches and expecting exactly one catches both a missing line and a request
        // logged twice.
        for (const std::string& line : server.log_lines) found += line.find(expected) != std::string::npos ? 1 : 0;
        EXPECT_EQ(found, 1) << expected;
    }
    for (const std::string& line : server.log_lines) {
        // "p&w" is the start of alice's password. Searching for a short piece also catches a
        // password that was logged cut short, and the same goes for the first 16 characters of the
        // message.
        EXPECT_EQ(line.find("p&w"), std::string::npos);
        EXPECT_EQ(line.find("wrong-password-text"), std::string::npos);
        EXPECT_EQ(line.find(MSG_A.substr(0, 16)), std::string::npos);
    }
}

// The HTTP layer, with a short request timeout so that a stalled client is cut off quickly.
class ChatServerHttp : public ChatServer {
protected:
    // Any request not complete within 300 ms is cut off, so the stalled cases below end quickly.
    http_listener_options options() override {
        http_listener_options o;
        o.request_timeout = std::chrono::milliseconds(300);
        return o;
    }
    std::string http_status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
};

TEST_F(ChatServerHttp, MalformedAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
    const std::string ok_body = "a=register&regdata=" + bob();
    const std::string ok_request = client_request(ok_body, server.port);
    // One byte over the limit, the smallest body that must be refused for its size.
    std::string too_big(REQUEST_BODY_MAX + 1, 'a');
    // An empty status line means that the case does not fix what the server answers, if anything.
    // Such a case checks only that the server still serves the next client.
    struct http_case {
        std::string request;
        std::string status_line;
    } cases[] = {
        {"POST /other.php HTTP/1.0\r\nContent-Length: 3\r\n\r\na=x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /chat/chatserv.php HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: " + std::to_string(too_big.size()) + "\r\n\r\n" +
             too_big + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), ""},
        {"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: 50\r\n\r\nshort", ""},  // never completed
        {"POST /chat/chatserv.php HTTP/1.0\r\nContent-Le", ""},                        // stalls in the head
    };
    for (const http_case& c : cases) {
        std::string reply = raw_exchange(server.port, c.request);
        if (!c.status_line.empty()) {
            EXPECT_EQ(http_status_line(reply), c.status_line) << c.request.substr(0, 60);
        }
        // A correct request after each bad one shows that the bad one left no damage behind.
        // Registering bob again and again is harmless, as it changes no balance.
        EXPECT_EQ(status_of(reply_body(raw_exchange(server.port, ok_request))), "Registered Balance=5.");
    }
}

TEST_F(ChatServerHttp, TrailingLineBreaksArrivingLateAreReadAndTheReplyArrivesWhole) {
    // A reply far larger than the client's receive buffer is still on its way when the line
    // breaks after the body arrive: closing with them unread would reset the connection and
    // throw away the rest of the reply.
    program_file_row f;
    // 300,000 bytes become 600,000 characters in b16, far more than the socket buffer set below
    // can hold. The signature is mere filler, since this test does not verify it.
    f.name = "ZuviChat.000018.exe";
    f.version = 18;
    f.content = std::string(300'000, '\x5a');
    f.signature = std::string(64, '\x01');
    std::string error;
    const chat_store& st = server.state.store;
    ASSERT_EQ(run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, f); }, &error),
              STORE_OK);
    const std::string request =
        client_request("a=dlfile&fn=ZuviChat.000018.exe&regdata=" + bob("chatwith", "alice"), server.port);
    // Leaves off the final CR LF CR LF that the client sends after its body. The body itself is
    // complete, so the server can answer before those four bytes arrive.
    const std::string head_and_body = request.substr(0, request.size() - 4);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The small buffer is set before connecting, so that the server sees a small window from the
    // start and cannot hand over the whole reply at once.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, head_and_body.data(), head_and_body.size(), 0), static_cast<ssize_t>(head_and_body.size()));
    // Gives the server time to start its reply, so that the line breaks arrive in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With MSG_NOSIGNAL a closed connection makes the send fail and the check report it, where a
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL), 4);
    // Nothing is read during this pause, so a server that closed too early would have done so
    // before the client collects the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string reply;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
    // recv returns 0 after an orderly close and -1 after a reset, so n tells the two endings apart
    // once the loop is done.
    EXPECT_EQ(n, 0) << "the connection was reset instead of closed";
    ::close(fd);
    const std::string body = reply_body(reply), expected = b16_text(f.content);
    // Compares with == inside EXPECT_TRUE so that a failure prints the two sizes and not 600,000
    // characters of text.
    EXPECT_TRUE(body == expected) << "got " << body.size() << " of " << expected.size() << " reply bytes";
}

// One worker and one waiting place: while a request holds the worker, a third is turned away.
class ChatServerBusy : public ChatServer {
protected:
    http_listener_options options() override {
        http_listener_options o;
        // With a single worker, one blocked request is enough to stop the server from taking up
        // others.
        o.threads = 1;
        o.max_waiting = 1;
        return o;
    }
};

TEST_F(ChatServerBusy, RequestsBeyondTheBoundGet503AndTheServerRecovers) {
    // This gets the password hash out of the way, so that the sends below are held up by the
    // database and not by a password check.
    ASSERT_EQ(status("a=register&regdata=" + alice()), "Registered Balance=10.");  // verified from now on
    // Another writer holds the database, so a send keeps the worker until it lets go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/chat.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once. A send has to write and therefore waits.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string send = "a=sendingchattext&regdata=" + alice("chatwith", "bob") + "&chatmsg=6a67";
    // Each string is written by one thread and read only after that thread has been joined, so no
    // lock is needed.
    std::string held, waiting;
    std::thread first([&] { held = status(send + "01"); });
    // Lets the first send reach the worker before the second starts. This fixes which one is
    // charged first and so which balance each reply shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread second([&] { waiting = status(send + "02"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The worker is held and the waiting place is taken. Even this request, which needs neither a
    // login nor the database, is turned away.
    std::string busy = post(server.port, "a=serverlistplain");
    EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_of(reply_body(busy)), "FailServerBusy");
    // The dashes stand where other log lines have the action and the user name.
    EXPECT_TRUE(wait_for_log(&server, {" 503 - - busy "}));

    // Releasing the lock has to come before the joins, since both threads are waiting for replies
    // that depend on it.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    first.join();
    second.join();
    // Both sends were delayed but neither was lost, and each was charged once: 10 to 9 for the one
    // being served, then 9 to 8 for the one waiting.
    EXPECT_EQ(held, "Sent Balance=9.");
    EXPECT_EQ(waiting, "Sent Balance=8.");
    EXPECT_EQ(ask("a=serverlistplain"), "127.0.0.1:1\r\nchat2.example:8080\r\n");
}

}  // namespace
