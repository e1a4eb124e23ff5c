// The longest chat message through the server's actions: the envelope the real cipher makes of
// the longest text the client's typing box holds (20,000 characters of up to 4 UTF-8 bytes) is
// taken and given back whole, and anything longer is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cipher/zuvi512_crypt.h"
#include "server_test_support.h"

namespace {

constexpr std::size_t TYPING_BOX_CHARACTERS = 20'000;
constexpr std::size_t LISTENER_BODY_MAX = 256 * 1024;  // the listener's bound on a request body

class ChatMessageSize : public ::testing::Test {
protected:
    void SetUp() override {
        start_test_server(&server, dir.path + "/chat.db");
        add_account(&server, "alice", "alice-pw", "1001", 10);
        add_account(&server, "bob", "bob-pw", "1002", 10);
    }
    void TearDown() override { stop_test_server(&server); }

    // The b16 text of the envelope of clear under the key.
    std::string envelope_of(const std::string& clear) {
        std::memcpy(area->g_crypt_in, clear.data(), clear.size());
        area->g_crypt_in_len = static_cast<unsigned>(clear.size());
        std::strcpy(area->g_crypt_key, KEY);
        zuvi512_crypt_area(*area, CRYPT_ENCRYPT);
        return std::string(area->g_crypt_b16_out, static_cast<std::size_t>(area->g_crypt_b16_out_len));
    }
    std::string clear_of(const std::string& b16) {
        std::strcpy(area->g_crypt_b16_in, b16.c_str());
        std::strcpy(area->g_crypt_key, KEY);
        zuvi512_crypt_area(*area, CRYPT_DECRYPT);
        return std::string(reinterpret_cast<const char*>(area->g_crypt_out),
                           static_cast<std::size_t>(area->g_crypt_out_len));
    }
    std::string send_body(const std::string& chatmsg) {
        return "a=sendingchattext&regdata=" + regdata("alice", "alice-pw", "1001", "chatwith", "bob") +
               "&chatmsg=" + chatmsg;
    }
    std::string answer(const std::string& body) {
        return handle_chat_request(&server.state, body, "127.0.0.1", std::chrono::steady_clock::now()).body;
    }

    static constexpr const char* KEY = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::unique_ptr<crypt_work_area> area = std::make_unique<crypt_work_area>();  // about 15 MB
    temp_dir dir;
    test_server server;
};

// n characters of UTF-8 text whose bytes come to exactly bytes (n <= bytes <= 4n).
std::string utf8_text(std::size_t n, std::size_t bytes) {
    const std::string four = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
    std::string text;
    std::size_t wide = (bytes - n) / 3;  // each 4-byte character adds 3 bytes over ASCII
    std::size_t rest = (bytes - n) % 3;
    for (std::size_t i = 0; i < wide; ++i) text += four;
    if (rest == 1) text += "\xc3\xa9";          // 2 bytes
    if (rest == 2) text += "\xe2\x82\xac";      // 3 bytes
    text.append(n - wide - (rest != 0 ? 1 : 0), 'a');
    return text;
}

TEST_F(ChatMessageSize, TheLongestTypedMessageFitsExactlyAndOneMoreBlockIsRefused) {
    ASSERT_EQ(CHAT_TEXT_MAX_BYTES, 4 * TYPING_BOX_CHARACTERS);
    // The lengths around the largest envelope: the pad has 2 digits from 79,969 to 79,990 bytes.
    std::string longest;
    for (std::size_t bytes : {1u, 79'968u, 79'969u, 79'990u, 79'991u, 80'000u}) {
        std::string clear = utf8_text(std::min(TYPING_BOX_CHARACTERS, bytes), bytes);
        ASSERT_EQ(clear.size(), bytes);
        std::string b16 = envelope_of(clear);
        EXPECT_LE(b16.size(), CHAT_MSG_MAX) << bytes;
        if (b16.size() > longest.size()) longest = b16;
    }
    ASSERT_EQ(longest.size(), CHAT_MSG_MAX);
    // With the longest name, password, account number and partner, the body fits the listener.
    const std::string widest = "a=sendingchattext&regdata=" +
                               regdata(std::string(44, 'n'), std::string(PASSWORD_MAX, 'p'), std::string(32, '1'),
                                       "chatwith", std::string(44, 'q')) +
                               "&chatmsg=" + longest;
    EXPECT_LE(widest.size(), LISTENER_BODY_MAX);

    EXPECT_EQ(status_of(answer(send_body(longest))), "Sent Balance=9.");
    std::string got = answer("a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice"));
    const std::string head = "[[http_status=YES]]=== ALICE ===\r\n";
    ASSERT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(got.substr(head.size()) == longest) << "got " << got.size() - head.size() << " digits";
    EXPECT_EQ(clear_of(got.substr(head.size())), utf8_text(TYPING_BOX_CHARACTERS, 79'969));

    for (const std::string& over : {longest + "00", longest + std::string(64, '0')}) {
        EXPECT_EQ(status_of(answer(send_body(over))), "FailSendBadMessage") << over.size();
    }
    EXPECT_EQ(status_of(answer("a=register&regdata=" + regdata("alice", "alice-pw", "1001"))),
              "Registered Balance=9.");  // the refused ones took no credit
}

}  // namespace
