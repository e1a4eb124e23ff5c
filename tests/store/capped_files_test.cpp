// The diagnostic files stay small: a log rotates once into ".1" and begins again, losing
// only what is older than its previous part; a copy file keeps its beginning and says what it
// left out; debug.txt does both at its real cap.
#include "store/capped_files.h"

#include <gtest/gtest.h>

#include <string>

#include "state/app_state.h"
#include "store/debug_log.h"
#include "tests/store/temp_work_folder.h"

namespace {

struct capped_files_test : ::testing::Test {
    temp_work_folder folder;
    void SetUp() override { reset_app_state(); }
    void TearDown() override { reset_app_state(); }
};

TEST_F(capped_files_test, a_log_rotates_once_and_keeps_the_latest_lines_in_order) {
    std::string written;
    for (int i = 0; i < 40; ++i) {
        const std::string line = "line " + std::to_string(100 + i) + " of the log\r\n";  // 21 bytes
        ASSERT_EQ(append_to_capped_log("log.txt", line.c_str(), 100), static_cast<int>(line.size()));
        written += line;
        const std::string now = file_text("log.txt");
        const std::string older = file_exists("log.txt.1") ? file_text("log.txt.1") : "";
        EXPECT_LE(now.size(), 100u) << i;
        EXPECT_LE(older.size(), 100u) << i;
        // The two parts are the end of everything written, nothing missing in between.
        EXPECT_EQ(written.substr(written.size() - older.size() - now.size()), older + now) << i;
        EXPECT_GE(older.size() + now.size(), std::min<std::size_t>(written.size(), 100)) << i;
    }
    EXPECT_FALSE(file_exists("log.txt.1.1"));
}

TEST_F(capped_files_test, a_text_longer_than_the_cap_starts_a_log_of_its_own) {
    append_to_capped_log("log.txt", "small\r\n", 10);
    const std::string big(25, 'b');
    append_to_capped_log("log.txt", big.c_str(), 10);
    EXPECT_EQ(file_text("log.txt.1"), "small\r\n");
    EXPECT_EQ(file_text("log.txt"), big);
    delete_rotated_log("log.txt");
    EXPECT_FALSE(file_exists("log.txt.1"));
    EXPECT_TRUE(file_exists("log.txt"));
}

TEST_F(capped_files_test, a_copy_keeps_its_beginning_and_says_what_it_left_out) {
    struct copy_case {
        std::string text;
        std::size_t cap;
        std::string copy;
        int result;
    };
    const copy_case cases[] = {
        {"short", 10, "short", 5},
        {"exactly10!", 10, "exactly10!", 10},
        {"eleven byte", 10, "eleven byt\r\n[1 more bytes not kept in this copy]\r\n", 10},
        {"12345678€€", 10, "12345678\r\n[6 more bytes not kept in this copy]\r\n", 8},  // never half a character
        {"", 10, "", 0},
    };
    for (const copy_case& c : cases) {
        write_file("copy.htm", "an older, longer copy that must go");
        EXPECT_EQ(write_capped_copy("copy.htm", c.text.c_str(), c.cap), c.result) << c.text;
        EXPECT_EQ(file_text("copy.htm"), c.copy) << c.text;
    }
}

TEST_F(capped_files_test, the_debug_log_rotates_at_its_cap_and_a_new_run_removes_the_older_part) {
    start_debug_log();
    write_file("debug.txt", std::string(LOG_FILE_CAP - 3, 'o'));
    debug_log("four\r\n");
    EXPECT_EQ(file_text("debug.txt.1").size(), LOG_FILE_CAP - 3);
    EXPECT_EQ(file_text("debug.txt"), "four\r\n");
    start_debug_log();
    EXPECT_FALSE(file_exists("debug.txt.1"));
    EXPECT_EQ(file_text("debug.txt"), "Debug filename=./debug.txt\r\n");
}

}  // namespace
