// The update tasks against the double: the version comparison of the list, and a download
// that is installed only with a valid Ed25519 signature by the publisher's key.
#include <sodium.h>

#include <cstring>
#include <string>

#include "cipher/b16.h"
#include "net/task_engine.h"
#include "net/tasks.h"
#include "net/update_signature.h"
#include "tests/net/net_fixture.h"

namespace {

// Runs the task engine one pass at a time against a scripted server and checks the requests,
// message boxes and files that result. A test either lets a list reply fill g_update_file_name or
// writes that name itself, then sets g_task_download to 6 and calls task_engine_pass. The list
// must come before the download when the name is to come from the server. The fixture swaps a
// fresh public key into the global g_update_public_key and puts the old one back afterwards, so
// the tests do not depend on their order.
std::string to_b16(const std::string& bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    b16_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data());
    text.resize(2 * bytes.size());
    return text;
}

struct publisher_keys {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    publisher_keys() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and a second publisher_keys in one process is fine.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(public_key, secret_key);
    }
    // The signature of data published under name: over the context, the name and the bytes.
    std::string sign(const std::string& name, const std::string& data) const {
        // The zero bytes keep the fields apart: without them, name "ab" with data "c" would sign
        // the same bytes as name "a" with data "bc". They are added as characters because a zero
        // inside a C string would end it.
        return sign_bytes(std::string(UPDATE_SIGNATURE_CONTEXT) + '\0' + name + '\0' + data);
    }
    std::string sign_bytes(const std::string& data) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secret_key);
        // The signature is raw bytes and may contain zeros, so the string is built with an
        // explicit length.
        return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
    }
};

// Build 18 is one above the 17 that the expected texts give as the running version, so it counts
// as newer.
constexpr const char* NAME = "ZuviChat.000018.exe";

struct update_tasks_test : net_fixture {
    publisher_keys publisher;
    update_public_key saved_key{};
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF is one.
    static constexpr char PROGRAM_BYTES[] = "\x7f" "ELF new program bytes\0\x01\x02";
    // The length is passed because the bytes contain a zero: all 25 are kept, where a plain
    // conversion would stop after 22. The 1 taken off is the literal's own terminator.
    std::string program = std::string(PROGRAM_BYTES, sizeof PROGRAM_BYTES - 1);

    void SetUp() override {
        net_fixture::SetUp();
        // Must be saved before the next line overwrites it, or TearDown would put back the test's
        // key.
        saved_key = g_update_public_key;
        std::memcpy(g_update_public_key.bytes, publisher.public_key, sizeof publisher.public_key);
        g_update_public_key.present = 1;
    }
    void TearDown() override {
        g_update_public_key = saved_key;
        net_fixture::TearDown();
    }

    // The double offers NAME with the given signature text (b16) for NAME.sig.
    void offer(const std::string& signature_b16) {
        const std::string file_b16 = to_b16(program);
        // The script runs after offer has returned, so the lambda holds its own copies of both
        // texts.
        server->script([file_b16, signature_b16](const std::string& request) {
            const std::string action = form_field(request, "a");
            const std::string fn = form_field(request, "fn");
            if (action == "getzuvichatbinlist2") return double_reply{http_reply("ZuviChat.000016.exe," + std::string(NAME)), false};
            if (action == "dlfile" && fn == NAME) return double_reply{http_reply("\r\n\r\n" + file_b16), false};
            if (action == "dlfile" && fn == std::string(NAME) + ".sig") return double_reply{http_reply("\r\n" + signature_b16), false};
            return double_reply{markup_reply("unknown"), false};
        });
    }

    // An ASSERT that fails here leaves only this helper; the calling test goes on to its own
    // checks.
    void list_then_download() {
        g_app.g_task_list = 7;
        ASSERT_TRUE(task_engine_pass());
        ASSERT_EQ(g_app.g_update_enabled.load(), 1);
        // Drops the message box of the list pass, so captions() afterwards shows the download's
        // boxes alone.
        recorded_clear_calls();
        g_app.g_task_download = 6;
        ASSERT_TRUE(task_engine_pass());
        EXPECT_EQ(g_app.g_task_download.load(), 0);
        EXPECT_EQ(g_net.g_current_task.load(), 0);
    }

    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (const recorded_call& box : message_boxes()) out.push_back(box.extra);
        return out;
    }
    std::string bin_file() const { return folder + "/bin/" + NAME; }
    std::string launcher() const { return folder + "/Run_ZuviChat.sh"; }
};

TEST_F(update_tasks_test, the_list_compares_the_newest_version_with_this_one) {
    struct list_case {
        std::string body;
        int enabled;
        std::string text;
    };
    // The last entry decides, not the highest: 99 listed first loses to 17 listed last, so nothing
    // is enabled. A last name without a number reads as 0.
    const list_case cases[] = {
        {"ZuviChat.000016.exe,ZuviChat.000018.exe", 1,
         "Current version you are now running is: 17\r\n\r\nLatest Rev on Server Site is: 18\r\n\r\n"
         "So Go ahead and click Apply Updates button on ZuviChat Settings page."},
        {"ZuviChat.000099.exe, ZuviChat.000017.exe", 0,
         "Current version you are now running is: 17\r\n\r\nLatest Rev on Server Site is: 17\r\n\r\n"
         "You are up-to-date and no further action required."},
        {"a,ZuviChat.exe", 0,
         "Current version you are now running is: 17\r\n\r\nLatest Rev on Server Site is: 0\r\n\r\n"
         "You are up-to-date and no further action required."},
    };
    for (const list_case& c : cases) {
        server->answer("getzuvichatbinlist2", http_reply(c.body));
        recorded_clear_calls();
        g_app.g_task_list = 7;
        ASSERT_TRUE(task_engine_pass());
        // The first case leaves the flag at 1, so the second also shows that a later list turns it
        // off again.
        EXPECT_EQ(g_app.g_update_enabled.load(), c.enabled) << c.body;
        ASSERT_EQ(message_boxes().size(), 1u);
        EXPECT_EQ(message_boxes()[0].text, c.text);
        EXPECT_EQ(message_boxes()[0].extra, "Your Action Now Is Below:");
    }
}

TEST_F(update_tasks_test, a_signed_download_is_installed_with_an_executable_launcher) {
    offer(to_b16(publisher.sign(NAME, program)));
    list_then_download();

    EXPECT_EQ(captions(), (std::vector<std::string>{"Please Be Patient", "Success Updating"}));
    EXPECT_EQ(file_text(bin_file()), program);
    EXPECT_EQ(file_mode(bin_file()), 0755);
    EXPECT_EQ(file_text(launcher()), std::string("#!/bin/sh\nexec ./bin/") + NAME + " \"$@\"\n");
    EXPECT_EQ(file_mode(launcher()), 0755);
    EXPECT_EQ(file_text(folder + "/settings/" + NAME), program);
    const auto requests = server->requests();
    // One request each for the list, the file and its signature, in that order, which the indexes
    // below rely on.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(form_field(requests[1], "fn"), NAME);
    EXPECT_EQ(form_field(requests[2], "fn"), std::string(NAME) + ".sig");
    EXPECT_NE(requests[2].find("%2Cacct%3D12%2Cchatwith%3Dalice\r\n\r\n"), std::string::npos);
}

TEST_F(update_tasks_test, a_download_without_a_valid_signature_is_not_installed) {
    publisher_keys stranger;
    // The last two start from a good signature. Cutting two digits leaves 126 of 128, or 63 bytes;
    // putting "zz" in their place keeps the length right, so only the digits are wrong.
    const std::string bad_signatures[] = {
        to_b16(stranger.sign(NAME, program)),                   // someone else's key
        to_b16(publisher.sign(NAME, program + "tampered")),     // another file
        to_b16(publisher.sign("ZuviChat.000016.exe", program)), // build 16's bytes under build 18's name
        to_b16(publisher.sign_bytes(program)),                  // over the bytes alone, as once published
        "",                                                     // none
        to_b16(publisher.sign(NAME, program)).substr(2),        // too short
        "zz" + to_b16(publisher.sign(NAME, program)).substr(2), // not b16
    };
    for (const std::string& signature : bad_signatures) {
        offer(signature);
        list_then_download();
        EXPECT_EQ(captions(), (std::vector<std::string>{"Please Be Patient", "Update Failed Its Check"})) << signature;
        EXPECT_FALSE(file_exists(bin_file()));
        // The file must not be left behind under a temporary name either.
        EXPECT_FALSE(file_exists(bin_file() + ".part"));
        EXPECT_FALSE(file_exists(launcher()));
        EXPECT_FALSE(file_exists(folder + "/settings/" + NAME));
    }
}

TEST_F(update_tasks_test, a_file_name_that_is_not_plain_is_refused_before_any_request) {
    // The launcher holds the name unquoted in a shell line, so a semicolon or a space would change
    // the command it runs; slashes and ".." would lead out of the bin folder.
    const char* names[] = {"../bin/evil", "bin/ZuviChat.000018.exe", "ZuviChat.000018.exe;rm -rf ~", "\nZuviChat.000018.exe",
                           "", "..", "C:ZuviChat.exe", "Zuvi Chat.exe"};
    for (const char* name : names) {
        copy_bounded(g_net.g_update_file_name, name, UPDATE_NAME_CAPACITY);
        // Requests pile up over the rounds, so they are cleared for the empty check to speak of
        // this name alone.
        server->clear_requests();
        recorded_clear_calls();
        g_app.g_task_download = 6;
        ASSERT_TRUE(task_engine_pass());
        EXPECT_TRUE(server->requests().empty()) << name;
        EXPECT_EQ(captions(), std::vector<std::string>{"Update Not Accepted"}) << name;
        EXPECT_EQ(g_app.g_task_download.load(), 0);
        EXPECT_EQ(g_net.g_current_task.load(), 0);
    }
    EXPECT_FALSE(file_exists(launcher()));
    EXPECT_EQ(is_plain_update_file_name("ZuviChat.000018.exe"), 1);
    EXPECT_EQ(is_plain_update_file_name("zuvichat-18_beta.bin"), 1);
}

TEST_F(update_tasks_test, a_build_not_newer_than_this_one_is_refused_before_any_request_by_test4_too) {
    // A hostile server's list, or "Test4" asking for whatever name was last listed.
    const char* names[] = {"ZuviChat.000017.exe", "ZuviChat.000016.exe", "ZuviChat.exe", "ZuviChat.17.exe"};
    // 17 is equal and 16 lower, so neither is newer.
    for (const char* name : names) {
        copy_bounded(g_net.g_update_file_name, name, UPDATE_NAME_CAPACITY);
        server->clear_requests();
        recorded_clear_calls();
        g_app.g_task_download = 6;
        ASSERT_TRUE(task_engine_pass());
        EXPECT_TRUE(server->requests().empty()) << name;
        ASSERT_EQ(captions(), std::vector<std::string>{"Update Not Accepted"}) << name;
        // The caption is the same as for a name that is not plain; only the text shows which rule
        // refused.
        EXPECT_NE(message_boxes()[0].text.find("which is not newer than the version you are running (17)"),
                  std::string::npos)
            << message_boxes()[0].text;
        EXPECT_EQ(g_app.g_task_download.load(), 0);
    }
    EXPECT_FALSE(file_exists(launcher()));
}

TEST_F(update_tasks_test, a_list_of_one_entry_keeps_its_line_break_and_is_refused) {
    server->answer("getzuvichatbinlist2", http_reply(NAME));
    g_app.g_task_list = 7;
    ASSERT_TRUE(task_engine_pass());
    // With no comma before it, the single entry keeps the line break that precedes the body, and a
    // name starting with one is not plain.
    EXPECT_EQ(std::string(g_net.g_update_file_name), std::string("\n") + NAME);
    g_app.g_task_download = 6;
    ASSERT_TRUE(task_engine_pass());
    // The list's own box is still recorded here, so the newest one is looked at.
    EXPECT_EQ(message_boxes().back().extra, "Update Not Accepted");
}

TEST_F(update_tasks_test, without_a_publisher_key_updates_are_refused) {
    // The key bytes stay in place, so the flag alone causes the refusal; the name is plain and
    // newer.
    g_update_public_key.present = 0;
    copy_bounded(g_net.g_update_file_name, NAME, UPDATE_NAME_CAPACITY);
    g_app.g_task_download = 6;
    ASSERT_TRUE(task_engine_pass());
    EXPECT_TRUE(server->requests().empty());
    ASSERT_FALSE(status_lines().empty());
    // Position 0 means that the line begins with these words.
    EXPECT_EQ(status_lines().front().find("Updates are refused"), 0u);
    EXPECT_EQ(g_app.g_task_download.load(), 0);
}

TEST(update_public_key, is_read_from_64_hex_digits_only) {
    update_public_key key{};
    EXPECT_EQ(parse_update_public_key(std::string(64, 'A').c_str(), &key), 1);
    // Two digits make one byte, so "AA" gives 0xaa, and capitals are accepted.
    EXPECT_EQ(key.bytes[0], 0xaa);
    EXPECT_EQ(parse_update_public_key("", &key), 0);
    // The same key was filled by the good parse above, so a failed parse must leave present at 0.
    EXPECT_EQ(key.present, 0);
    EXPECT_EQ(parse_update_public_key(std::string(63, 'a').c_str(), &key), 0);
    // The length is right at 64, and one character that is not a hex digit is enough to refuse it.
    EXPECT_EQ(parse_update_public_key((std::string(62, 'a') + "g0").c_str(), &key), 0);
}

TEST(update_public_key, starts_as_the_key_the_build_was_given) {
    update_public_key expected{};
    parse_update_public_key(ZUVICHAT_UPDATE_PUBLIC_KEY_HEX, &expected);
    EXPECT_EQ(g_update_public_key.present, expected.present);
    // A build given no valid key has present at 0 on both sides, and then there are no bytes worth
    // comparing.
    if (expected.present == 1) {
        EXPECT_EQ(std::memcmp(g_update_public_key.bytes, expected.bytes, sizeof expected.bytes), 0);
    }
}

}  // namespace
