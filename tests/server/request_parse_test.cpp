// Reading request bodies the way the client writes them, and the server's small text rules:
// user names, b16 messages, program file names, listen addresses, the verified-password cache.
#include <gtest/gtest.h>

#include "server/command_line.h"
#include "server/hex_text.h"
#include "server/password_check.h"
#include "server/program_file_name.h"
#include "server/request_parse.h"

namespace {

// Checks the server's text parsers and its password cache against fixed inputs. The parser tests
// walk tables of cases, each giving an input, whether it must be accepted and the values expected
// from it, and they compare those values only for accepted input. The cache test is instead a
// sequence on one cache, where each answer depends on the calls before it.
TEST(ParseChatBody, FindsEachActionsFieldsByTheirPlaces) {
    // Expected values stay percent-encoded, since splitting the body decodes nothing. Order
    // counts: dlfile needs fn before regdata, so the last row, with the two swapped, is refused.
    struct body_case {
        std::string body;
        bool ok;
        std::string action, regdata, chatmsg, fn;
    } cases[] = {
        {"a=serverlistplain", true, "serverlistplain", "", "", ""},
        {"a=register&regdata=name%3Dbob%2Cpw%3Dx&y=z%2Cacct%3D1", true, "register",
         "name%3Dbob%2Cpw%3Dx&y=z%2Cacct%3D1", "", ""},
        // A password holding "&chatmsg=" does not end regdata: the message is the last one.
        {"a=sendingchattext&regdata=name%3Db%2Cpw%3Da&chatmsg=1%2Cacct%3D1%2Cchatwith%3Dc&chatmsg=6a67", true,
         "sendingchattext", "name%3Db%2Cpw%3Da&chatmsg=1%2Cacct%3D1%2Cchatwith%3Dc", "6a67", ""},
        // A password holding "&regdata=" does not move the file name.
        {"a=dlfile&fn=Z.1.exe&regdata=name%3Db%2Cpw%3D&regdata=%2Cacct%3D1", true, "dlfile",
         "name%3Db%2Cpw%3D&regdata=%2Cacct%3D1", "", "Z.1.exe"},
        {"", false, "", "", "", ""},
        {"regdata=x&a=register", false, "", "", "", ""},
        {"a=register&pw=x", false, "register", "", "", ""},
        {"a=sendingchattext&regdata=x", false, "sendingchattext", "", "", ""},
        {"a=dlfile&regdata=x&fn=y", false, "dlfile", "", "", ""},
    };
    for (const body_case& c : cases) {
        chat_request r;
        // ASSERT ends the test at the first wrong verdict, so the fields of a failed parse are not
        // compared; the body is printed to identify the row.
        ASSERT_EQ(parse_chat_body(c.body, &r), c.ok) << c.body;
        // What a refused body leaves in r is not checked, so the action written in rows such as
        // "a=register&pw=x" is not compared.
        if (!c.ok) continue;
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(r.regdata, c.regdata);
        EXPECT_EQ(r.chatmsg, c.chatmsg);
        EXPECT_EQ(r.fn, c.fn);
    }
}

// The name ends at the first pw separator, while account and partner are taken from the end. In
// the row with separators inside the password, acct%3D1 and chatwith%3Dx therefore stay part of
// it, and the last ones give 12 and alice.
TEST(ParseRegdata, PasswordIsWhateverLiesBetweenNameAndAccount) {
    // key names the partner field to expect, chatwith or namechat; "" means the text ends with the
    // account. An empty password is accepted, %25 comes back undecoded, and "Bob" passes although
    // is_valid_user_name refuses capitals.
    struct regdata_case {
        std::string regdata, key;
        bool ok;
        std::string name, password, acct, partner;
    } cases[] = {
        {"name%3Dbob%2Cpw%3DP%2Cacct%3D12%2Cchatwith%3Dalice", "chatwith", true, "bob", "P", "12", "alice"},
        {"name%3Dbob%2Cpw%3DP%2Cacct%3D12", "", true, "bob", "P", "12", ""},
        {"name%3Dbob%2Cpw%3D%2Cacct%3D12", "", true, "bob", "", "12", ""},
        {"name%3Dbob%2Cpw%3Da&b%25c=d,e%2Cacct%3D7%2Cnamechat%3Dann", "namechat", true, "bob", "a&b%25c=d,e", "7",
         "ann"},
        // The separators themselves inside the password.
        {"name%3Dbob%2Cpw%3D%2Cacct%3D1%2Cchatwith%3Dx%2Cacct%3D12%2Cchatwith%3Dalice", "chatwith", true, "bob",
         "%2Cacct%3D1%2Cchatwith%3Dx", "12", "alice"},
        {"name%3DBob%2Cpw%3DP%2Cacct%3D12", "", true, "Bob", "P", "12", ""},
        {"name%3Dbob%2Cpw%3DP%2Cacct%3D12", "chatwith", false, "", "", "", ""},  // partner expected
        {"name%3Dbob%2Cacct%3D12", "", false, "", "", "", ""},
        {"name%3Dbob%2Cpw%3DP", "", false, "", "", "", ""},
        {"nam%3Dbob%2Cpw%3DP%2Cacct%3D12", "", false, "", "", "", ""},
        {"", "", false, "", "", "", ""},
    };
    for (const regdata_case& c : cases) {
        regdata_fields f;
        ASSERT_EQ(parse_regdata(c.regdata, c.key, &f), c.ok) << c.regdata;
        if (!c.ok) continue;
        EXPECT_EQ(f.name, c.name) << c.regdata;
        EXPECT_EQ(f.password, c.password) << c.regdata;
        EXPECT_EQ(f.acct, c.acct) << c.regdata;
        EXPECT_EQ(f.partner, c.partner) << c.regdata;
    }
}

TEST(TextRules, UserNamesMessagesAndProgramFileNames) {
    EXPECT_TRUE(is_valid_user_name("a"));
    // The longest name allowed is 44 characters; 45 is refused below.
    EXPECT_TRUE(is_valid_user_name(std::string(44, 'z')));
    EXPECT_TRUE(is_valid_user_name("bob_2"));
    for (const char* bad : {"", "Bob", "bo-b", "b%2C", "bob\r\n"}) EXPECT_FALSE(is_valid_user_name(bad)) << bad;
    EXPECT_FALSE(is_valid_user_name(std::string(45, 'z')));

    // Two lower-case digits for each byte: "0" fails for its odd length, "0F" for its capital, and
    // empty text is refused too.
    EXPECT_TRUE(is_b16_text("00ff6a"));
    for (const char* bad : {"", "0", "0F", "zz", "6a 7"}) EXPECT_FALSE(is_b16_text(bad)) << bad;
    // The length 4 is needed because the first byte is zero; without it the string would end there
    // and be empty. The byte 0x0f must keep its leading zero, as "0f".
    EXPECT_EQ(b16_text(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");

    // The version is the digits between the last two dots, read as decimal: 000018 gives 18, and
    // "Z-v_2.7.exe" gives 7 because the 2 belongs to the name. The name itself may hold no dot, so
    // "Z.1.2.exe" is refused, as are slashes and spaces.
    struct name_case {
        const char* name;
        bool ok;
        std::int64_t version;
    } names[] = {
        {"ZuviChat.000018.exe", true, 18}, {"Z-v_2.7.exe", true, 7},  {"ZuviChat.18.EXE", false, 0},
        {"ZuviChat.exe", false, 0},        {"ZuviChat.1a.exe", false, 0}, {".1.exe", false, 0},
        {"../x.1.exe", false, 0},          {"a b.1.exe", false, 0},    {"Z.1.2.exe", false, 0},
        {"Z..exe", false, 0},
    };
    for (const name_case& c : names) {
        // No row expects -1, so a parser that reports success without setting the version fails
        // the comparison.
        std::int64_t v = -1;
        EXPECT_EQ(parse_program_file_name(c.name, &v), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(v, c.version) << c.name;
        }
    }
}

// Host and port are both required, and the port runs from 0 to 65535. An IPv6 host is written in
// brackets, which are stripped: "[::1]:80" gives "::1" and 80.
TEST(TextRules, ListenAddresses) {
    struct listen_case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:80", true, "::1", 80},               {"localhost:65535", true, "localhost", 65535},
        {"127.0.0.1", false, "", 0},                 {":80", false, "", 0},
        {"host:65536", false, "", 0},                {"host:8o", false, "", 0},
        {"host:", false, "", 0},
    };
    for (const listen_case& c : cases) {
        std::string host;
        // Starts at -1 because 0 is a valid expected port and would hide one that was left unset.
        int port = -1;
        EXPECT_EQ(parse_listen_address(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(PasswordCache, RemembersOnlyAVerifiedPasswordForItsStoredHash) {
    password_cache cache;
    ASSERT_TRUE(init_password_cache(&cache));
    std::string stored = hash_password("right");
    // An empty hash means hashing failed, and the checks below would then prove nothing.
    ASSERT_FALSE(stored.empty());
    // The password is right, but nothing has been verified yet, so the cache must not vouch for
    // it.
    EXPECT_FALSE(password_known_good(&cache, "bob", stored, "right"));
    EXPECT_FALSE(verify_password(&cache, "bob", stored, "wrong"));
    // This successful check fills the cache; the next line depends on it.
    EXPECT_TRUE(verify_password(&cache, "bob", stored, "right"));
    EXPECT_TRUE(password_known_good(&cache, "bob", stored, "right"));
    // A remembered entry holds for its own password and user only, so changing either one must
    // miss.
    EXPECT_FALSE(password_known_good(&cache, "bob", stored, "wrong"));
    EXPECT_FALSE(password_known_good(&cache, "ann", stored, "right"));
    // A new stored hash (the password was changed) is not covered by the old check.
    EXPECT_FALSE(password_known_good(&cache, "bob", hash_password("right"), "right"));
}

}  // namespace
