// The debug log: a new log at every start, the levels, the cut of over-long lines, the socket
// status log's reset, and lines from several threads arriving whole.
#include "store/debug_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "state/app_state.h"
#include "tests/store/temp_work_folder.h"

namespace {

// Each test starts the log in a fresh folder, writes through the logging calls and compares
// debug.txt as a whole, so a missing, extra or torn line shows up. The level and both log paths
// are kept in g_app, which is why the state is reset around each test. The level has to be set
// before start_debug_log, because the start already decides by it whether there will be a file.
struct DebugLogTest : ::testing::Test {
    temp_work_folder folder;
    void SetUp() override { reset_app_state(); }
    void TearDown() override { reset_app_state(); }
};

TEST_F(DebugLogTest, EveryStartBeginsANewLogWithItsName) {
    write_file("debug.txt", "left from an earlier run\r\n");
    start_debug_log();
    EXPECT_EQ(std::string(g_app.g_debug_log_path), "./debug.txt");
    debug_log("line %d\r\n", 1);
    EXPECT_EQ(file_text("debug.txt"), "Debug filename=./debug.txt\r\nline 1\r\n");
    start_debug_log();
    EXPECT_EQ(file_text("debug.txt"), "Debug filename=./debug.txt\r\n");
}

TEST_F(DebugLogTest, LevelsDecideWhichLinesAreWritten) {
    struct level_case {
        int mode;
        const char* expected;  // nullptr: no log file at all
    };
    const level_case cases[] = {
        {2, "Debug filename=./debug.txt\r\nordinary\r\ndetail\r\n"},
        {1, "Debug filename=./debug.txt\r\nordinary\r\n"},
        {0, nullptr},
        {3, nullptr},
    };
    for (const level_case& c : cases) {
        // An old file is put back for every level, so its absence under 0 and 3 shows that the
        // start deletes it even when nothing will be logged.
        write_file("debug.txt", "old\r\n");
        g_app.g_debug_mode = c.mode;
        start_debug_log();
        debug_log("ordinary\r\n");
        debug_log_level2("detail\r\n");
        if (c.expected == nullptr) {
            EXPECT_FALSE(file_exists("debug.txt")) << c.mode;
        } else {
            EXPECT_EQ(file_text("debug.txt"), c.expected) << c.mode;
        }
    }
}

TEST_F(DebugLogTest, OverLongLineIsCutAtTheBuffer) {
    start_debug_log();
    const std::string header = file_text("debug.txt");
    const std::string server_text(5'000, 'x');
    debug_log("reply: %s|end\r\n", server_text.c_str());
    const std::string line = file_text("debug.txt").substr(header.size());
    // The line is cut at 1003 characters: 7 for "reply: " and 996 of the 5000 x. The line end is
    // lost with the rest, so the next entry follows directly on the same line.
    EXPECT_EQ(line, "reply: " + std::string(1'003 - 7, 'x'));
    debug_log("next\r\n");
    EXPECT_EQ(file_text("debug.txt").substr(header.size() + line.size()), "next\r\n");
}

TEST_F(DebugLogTest, SocketStatusLogIsDeletedWhenPresent) {
    // The reset goes by this full path, while write_file below uses the bare name; both mean the
    // same file.
    std::snprintf(g_app.g_sock_stat_2_log, sizeof g_app.g_sock_stat_2_log, "%sg_sock_stat_2_log.txt",
                  folder.slash().c_str());
    reset_socket_status_log();  // absent: nothing to do
    write_file("g_sock_stat_2_log.txt", "Step 8 Complete\r\n");
    reset_socket_status_log();
    EXPECT_FALSE(file_exists("g_sock_stat_2_log.txt"));
}

TEST_F(DebugLogTest, LinesFromSeveralThreadsArriveWhole) {
    start_debug_log();
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) debug_log("thread %d line %03d %s\r\n", t, i, "abcdefghijklmnopqrstuvwxyz");
        });
    }
    for (std::thread& w : writers) w.join();
    std::istringstream log(file_text("debug.txt"));
    std::string line;
    std::getline(log, line);
    int whole = 0;
    while (std::getline(log, line)) {
        // All lines have the same length, since the thread number has one digit and %03d pads 0 to
        // 199 to three, so two mixed lines would differ from it. std::getline removes the \n but
        // leaves the \r, which is therefore part of the expected text.
        ASSERT_EQ(line.size(), std::string("thread 0 line 000 abcdefghijklmnopqrstuvwxyz\r").size()) << line;
        ++whole;
    }
    EXPECT_EQ(whole, THREADS * LINES);
}

}  // namespace
