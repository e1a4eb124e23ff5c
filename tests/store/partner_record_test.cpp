// The partners' files in keys/partners/: what a file says (a line cut short by a crash or of
// another form passed over, a file of another format read as nothing known), the appends that
// end a cut line first, owner-only modes, and the user's list of partners whose unchecked
// messages are accepted.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "store/partner_record.h"
#include "tests/store/temp_work_folder.h"

namespace {

constexpr const char* FP_A = "0123456789abcdef0123456789abcdef";
constexpr const char* FP_B = "fedcba9876543210fedcba9876543210";

struct partner_record_test : ::testing::Test {
    temp_work_folder work;
    std::string keys = work.path + "/keys/";
    std::string file = keys + "partners/bob.txt";
    void SetUp() override { ::mkdir(keys.c_str(), 0700); ::mkdir((keys + "partners").c_str(), 0700); }
};

TEST_F(partner_record_test, a_file_says_what_its_whole_lines_say) {
    struct file_case {
        const char* what;
        std::string content;
        bool writes_mac;
        bool seen_a;
    };
    const std::string first = "zuvichat partner 1\n";
    const file_case cases[] = {
        {"no file", "", false, false},
        {"the first line alone", first, false, false},
        {"mac and a fingerprint", first + "mac\nseen " + FP_A + "\n", true, true},
        {"another fingerprint", first + "seen " + FP_B + "\n", false, false},
        {"a last line cut short", first + "seen " + FP_A, false, false},
        {"a cut line ended by a later append", first + "ma\nseen " + FP_A + "\n", false, true},
        {"a line of another form", first + "mac \nSEEN " + std::string(FP_A) + "\nseen " + FP_A + "x\n", false, false},
        {"a line longer than any record", first + std::string(200, 'm') + "\nmac\n", true, false},
        {"another format's first line", "zuvichat partner 2\nmac\nseen " + std::string(FP_A) + "\n", false, false},
        {"no first line", "mac\nseen " + std::string(FP_A) + "\n", false, false},
    };
    for (const file_case& c : cases) {
        ::unlink(file.c_str());
        if (!c.content.empty()) write_file(file, c.content);
        const partner_facts facts = partner_facts_of(keys.c_str(), "Bob", FP_A);
        EXPECT_EQ(facts.writes_mac, c.writes_mac) << c.what;
        EXPECT_EQ(facts.seen, c.seen_a) << c.what;
    }
    // A name the address book would not take names no file.
    write_file(keys + "partners/b-b.txt", "zuvichat partner 1\nmac\n");
    EXPECT_FALSE(partner_facts_of(keys.c_str(), "b-b", nullptr).writes_mac);
}

TEST_F(partner_record_test, notes_are_appended_once_each_after_ending_a_cut_line) {
    ::rmdir((keys + "partners").c_str());
    EXPECT_EQ(partner_note_seen(keys.c_str(), "bob", FP_A), 1);
    EXPECT_EQ(file_mode(keys + "partners"), 0700);
    EXPECT_EQ(file_mode(file), 0600);
    EXPECT_EQ(partner_note_writes_mac(keys.c_str(), "bob"), 1);
    EXPECT_EQ(partner_note_writes_mac(keys.c_str(), "BOB"), 1);  // known already: nothing added
    EXPECT_EQ(file_text(file), "zuvichat partner 1\nseen " + std::string(FP_A) + "\nmac\n");
    write_file(file, file_text(file) + "seen 0123");  // a crash in the middle of an append
    EXPECT_EQ(partner_note_seen(keys.c_str(), "bob", FP_B), 1);
    const partner_facts facts = partner_facts_of(keys.c_str(), "bob", FP_B);
    EXPECT_TRUE(facts.writes_mac);
    EXPECT_TRUE(facts.seen);
    EXPECT_EQ(file_text(file), "zuvichat partner 1\nseen " + std::string(FP_A) + "\nmac\nseen 0123\nseen " + FP_B + "\n");
    EXPECT_EQ(partner_note_seen(keys.c_str(), "bob", "not a fingerprint"), 0);
    EXPECT_EQ(partner_note_seen(keys.c_str(), "", FP_A), 0);
}

TEST_F(partner_record_test, the_users_list_names_whom_unchecked_messages_are_accepted_from) {
    const std::string settings = work.path + "/settings/";
    ::mkdir(settings.c_str(), 0700);
    EXPECT_FALSE(partner_accepts_unchecked(settings.c_str(), "bob"));
    write_file(settings + ACCEPT_UNCHECKED_FILE, "# old clients\r\n  Carol\t\r\nbo\n#bob\nbobby\ndave");
    struct name_case {
        const char* name;
        bool accepted;
    };
    const name_case cases[] = {{"carol", true}, {"CAROL", true}, {"dave", true},  {"bob", false},
                               {"bo", true},    {"bobby", true}, {"# old clients", false}, {"", false}};
    for (const name_case& c : cases) EXPECT_EQ(partner_accepts_unchecked(settings.c_str(), c.name), c.accepted) << c.name;
}

TEST(envelope_fingerprint_test, tells_envelopes_apart_by_every_digit) {
    char a[ENVELOPE_FINGERPRINT_DIGITS + 1];
    char b[ENVELOPE_FINGERPRINT_DIGITS + 1];
    envelope_fingerprint("6b66aa00", a);
    envelope_fingerprint("6b66aa01", b);
    EXPECT_EQ(std::string(a).size(), ENVELOPE_FINGERPRINT_DIGITS);
    EXPECT_STRNE(a, b);
    envelope_fingerprint("6b66aa00", b);
    EXPECT_STREQ(a, b);
}

}  // namespace
