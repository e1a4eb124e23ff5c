// The outgoing-messages file: lines written and read back, and every kind of damage refused
// whole, so that no part of a damaged file is taken for messages.
#include "store/outgoing_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using message = std::pair<std::string, std::string>;

// Receives one message from the parser. context is the vector that parse passed on as out, and
// emplace_back builds two strings of its own, so the pair stays valid after parse's local buffers
// are gone.
void take(const char* partner, const char* envelope, void* context) {
    static_cast<std::vector<message>*>(context)->emplace_back(partner, envelope);
}

// Both buffers are one byte longer than the capacity passed with them, which leaves room for the
// terminating zero behind a name of 20 characters or an envelope of 40.
int parse(const std::string& text, std::vector<message>* out) {
    char partner[21];
    char envelope[41];
    return parse_outgoing_file(text.c_str(), partner, 20, envelope, 40, take, out);
}

TEST(outgoing_file, messages_written_are_read_back_in_order) {
    char text[300];
    std::size_t length = std::string(OUTGOING_FILE_FIRST_LINE).size();
    std::snprintf(text, sizeof text, "%s", OUTGOING_FILE_FIRST_LINE);
    // The returned length is where the next line goes, so it has to be carried from call to call.
    // A result of 0 means refusal, and the ASSERT stops the test before that 0 is used as a
    // position.
    length = append_outgoing_line(text, length, sizeof text - 1, "alice", "0a1b2c");
    ASSERT_GT(length, 0u);
    length = append_outgoing_line(text, length, sizeof text - 1, "Bob Smith", "ff");
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(text), std::string(OUTGOING_FILE_FIRST_LINE) + "616c696365 0a1b2c\r\n426f6220536d697468 ff\r\n");

    std::vector<message> read;
    EXPECT_EQ(parse(text, &read), 2);
    EXPECT_EQ(read, (std::vector<message>{{"alice", "0a1b2c"}, {"Bob Smith", "ff"}}));

    // A line that does not fit leaves the text as it was.
    EXPECT_EQ(append_outgoing_line(text, length, length + 5, "carol", "00"), 0u);
    // The refused line needs 15 characters (10 digits, a blank, 2 digits, CR LF) and only 5 were
    // free.
    EXPECT_EQ(std::string(text).size(), length);
}

TEST(outgoing_file, a_damaged_file_gives_no_message_at_all) {
    const std::string first = OUTGOING_FILE_FIRST_LINE;
    // Stands ahead of the bad line in several cases, so a parser that handed out messages before
    // reaching the damage would leave this one in the vector.
    const std::string good = "616c696365 0a1b\r\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"another first line", "zuvichat outgoing 2\r\n" + good},
        {"no first line", good},
        {"a name of odd length", first + good + "616c69636 0a1b\r\n"},
        {"a name that is not b16", first + good + "61zz 0a1b\r\n"},
        {"a zero byte in the name", first + "6100 0a1b\r\n"},
        {"an empty name", first + " 0a1b\r\n"},
        {"an envelope that is not b16", first + good + "616c696365 0A1B\r\n"},
        {"an envelope of odd length", first + good + "616c696365 0a1\r\n"},
        {"no blank", first + good + "616c6963650a1b\r\n"},
        {"the last line cut", first + good + "616c696365 0a1b"},
        {"a name longer than its field", first + std::string(42, '6') + " 0a1b\r\n"},
        {"an envelope longer than its field", first + "61 " + std::string(42, 'a') + "\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<message> read;
        EXPECT_EQ(parse(c.text, &read), -1) << c.name;
        EXPECT_TRUE(read.empty()) << c.name;
    }
    std::vector<message> read;
    // The first line alone is a valid file without messages: 0, not the -1 of a damaged one.
    EXPECT_EQ(parse(first, &read), 0);
}

}  // namespace
