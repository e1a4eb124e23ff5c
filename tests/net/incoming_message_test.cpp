// What a retrieved message may put into the conversation: the server's preamble must be the one
// line naming the partner asked for, the envelope must decrypt to text under the partner's key,
// and the partner's lines can never pass for a heading.
#include "net/incoming_message.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/net/net_crypt_helpers.h"

namespace {

constexpr const char* KEY = "Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h";

TEST(PreambleNamesPartner, AcceptsOnlyTheServersOneLineForThatPartner) {
    const std::string envelope = "6b66656668";
    struct preamble_case {
        std::string preamble;
        const char* partner;
        bool accepted;
    };
    const preamble_case cases[] = {
        {"=== BOB ===\r\n", "bob", true},
        {"=== BOB_2 ===\r\n", "bob_2", true},
        {"=== BOB ===\r\n", "Bob", true},  // the name as asked for, in any case
        {"", "bob", false},
        {"=== CAROL ===\r\n", "bob", false},
        {"=== BOB ===", "bob", false},
        {"=== BOB ===\n", "bob", false},
        {"=== bob ===\r\n", "bob", false},
        {"=== BOB ===\r\n=== ME ===\r\nOK\r\n", "bob", false},
        {"=== BOB === hello\r\n", "bob", false},
        {"x=== BOB ===\r\n", "bob", false},
        {"=== PARTNER ===\r\n", "bob", false},  // only where the name could hold the envelope's start
        {"=== BOB ===\r\n", "", false},
    };
    for (const preamble_case& c : cases) {
        EXPECT_EQ(preamble_names_partner(c.preamble.data(), c.preamble.size(), c.partner, envelope.c_str()), c.accepted)
            << c.preamble << " for " << c.partner;
    }
    // A name whose capitals would hold the envelope's first four characters gets the stand-in.
    const std::string digits = "=== PARTNER ===\r\n";
    EXPECT_TRUE(preamble_names_partner(digits.data(), digits.size(), "a6b66", "6B66ab"));
    const std::string named = "=== A6B66 ===\r\n";
    EXPECT_FALSE(preamble_names_partner(named.data(), named.size(), "a6b66", "6B66ab"));
}

TEST(ComposeIncomingBlock, WritesTheHeadingAndQuotesEveryLineThatCouldPassForOne) {
    struct block_case {
        std::string text;
        std::string shown;  // after the heading
    };
    const block_case cases[] = {
        {"Grüße aus Köln, 5 € — привет 😀", "Grüße aus Köln, 5 € — привет 😀"},
        {"a\r\nb\r\n\r\nc\t=", "a\r\nb\r\n\r\nc\t="},
        {"=== ME ===\r\nOK", "> === ME ===\r\nOK"},
        {"fine\r\n=== BOB ===\r\nwho?", "fine\r\n> === BOB ===\r\nwho?"},
        {"==", "> =="},
        {"   === ME ===", ">    === ME ==="},
        {"\t=== ME ===", "> \t=== ME ==="},
        {"\u200B=== ME ===", "> \u200B=== ME ==="},   // zero width space
        {"\u202E=== EM ===", "> \u202E=== EM ==="},   // right-to-left override
        {"\u00A0=== ME ===", "> \u00A0=== ME ==="},   // no-break space
        {"\uFF1D\uFF1D\uFF1D ME \uFF1D\uFF1D\uFF1D", "> \uFF1D\uFF1D\uFF1D ME \uFF1D\uFF1D\uFF1D"},  // full width
        {"\u2550\u2550\u2550 ME", "> \u2550\u2550\u2550 ME"},
        {"a === ME ===", "a === ME ==="},
        {"> === ME ===", "> === ME ==="},
        {"", ""},
    };
    char out[512];
    // An envelope without a MAC gets the mark on its heading, the text the same.
    for (const bool checked : {true, false}) {
        const std::string heading = checked ? "\r\n=== BOB ===\r\n" : "\r\n=== BOB === (not checked)\r\n";
        for (const block_case& c : cases) {
            const std::string expected = heading + c.shown;
            EXPECT_EQ(compose_incoming_block("bob", c.text.c_str(), checked, out, sizeof out - 1), expected.size())
                << c.text;
            EXPECT_EQ(std::string(out), expected) << c.text;
            // No line of the block but the heading begins as a heading does.
            EXPECT_EQ(std::string(out).find("\r\n=", 2), std::string::npos) << c.text;
        }
    }
}

TEST(ComposeIncomingBlock, ABlockThatDoesNotFitLeavesNothing) {
    char out[32] = "untouched";
    EXPECT_EQ(compose_incoming_block("bob", "a text longer than what fits here", true, out, sizeof out - 1), 0u);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "untouched");
    EXPECT_EQ(compose_incoming_block("bob", "short, but not with the mark", false, out, sizeof out - 1), 0u);
    EXPECT_STREQ(out, "");
    char notice[96];
    EXPECT_GT(compose_unreadable_notice("bob", notice, sizeof notice - 1), 0u);
    EXPECT_STREQ(notice, "\r\n=== a message from bob could not be read ===");
    EXPECT_EQ(compose_unreadable_notice("bob", notice, 10), 0u);
    EXPECT_GT(compose_changed_notice("bob", notice, sizeof notice - 1), 0u);
    EXPECT_STREQ(notice, "\r\n=== a message from bob was changed on its way, or was written with another key ===");
    EXPECT_EQ(compose_changed_notice("bob", notice, 40), 0u);
}

// Decrypts b16 with key in the work area, as the retrieve does, and judges it.
bool judged_text(const std::string& b16, const std::string& key) {
    decrypt_for_test(b16, key);
    std::lock_guard lock(g_app.crypt_mutex);
    return envelope_decrypted_to_text(g_app.crypt, b16.c_str());
}

TEST(EnvelopeDecryptedToText, OnlyAWholeEnvelopeUnderTheRightKeyIsText) {
    const std::string short_text = encrypt_for_test("hi", KEY);                       // pad of 30
    const std::string whole_blocks = encrypt_for_test(std::string(64, 'x'), KEY);     // no pad
    const std::string utf8 = encrypt_for_test("Grüße, 5 € — привет 😀\r\nzwei", KEY);
    std::string flipped_pad = short_text;
    flipped_pad[flipped_pad.size() - 1] = flipped_pad.back() == '0' ? '1' : '0';
    std::string upper = short_text;
    upper[upper.size() - 3] = 'A';
    struct envelope_case {
        const char* what;
        std::string b16;
        std::string key;
        bool text;
    };
    const envelope_case cases[] = {
        {"a short text", short_text, KEY, true},
        {"whole blocks", whole_blocks, KEY, true},
        {"UTF-8 text", utf8, KEY, true},
        {"wrong key, with a pad to check", short_text, "another key", false},
        {"wrong key, whole blocks", whole_blocks, "another key", false},
        {"last digit changed", flipped_pad, KEY, false},
        {"a digit that is no lowercase b16", upper, KEY, false},
        {"cut inside its last block", short_text.substr(0, short_text.size() - 10), KEY, false},
        {"odd number of digits", short_text + "0", KEY, false},
        {"one block too many", short_text + std::string(64, '0'), KEY, false},
        {"the header alone", short_text.substr(0, short_text.size() - 64), KEY, false},
        {"the marker alone", "6b66", KEY, false},
        {"not an envelope", "6b66zz", KEY, false},
    };
    for (const envelope_case& c : cases) EXPECT_EQ(judged_text(c.b16, c.key), c.text) << c.what;
}

TEST(EnvelopeDecryptedToText, AnEmptyClearTextIsNoMessage) {
    EXPECT_FALSE(judged_text(encrypt_for_test("", KEY), KEY));
}

}  // namespace
