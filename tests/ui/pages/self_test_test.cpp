// The encryption self-test: the report's figures and texts, the numbered files and the debug
// file across two runs, and a folder where nothing can be written.
#include "ui/pages/self_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "tests/store/temp_work_folder.h"
#include "ui/recorded_dialog.h"

namespace {

struct SelfTestTest : ::testing::Test {
    temp_work_folder folder;
    void SetUp() override {
        reset_app_state();
        recorded_dialog_install();
    }
    void TearDown() override {
        recorded_dialog_uninstall();
        reset_app_state();
    }
};

std::string only_report() {
    const auto messages = recorded_calls_of("message");
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty()) return "";
    EXPECT_EQ(messages[0].extra, "Test3, Test Encryption Status");
    EXPECT_EQ(messages[0].value, 0) << "information box";
    return messages[0].text;
}

TEST_F(SelfTestTest, ReportShowsTheRoundTripFigures) {
    encryption_self_test();
    const std::string report = only_report();
    const std::string text = "Here is 44 chars texts ending with a period.";
    EXPECT_EQ(report.rfind("Success writing cipher file.\r\n\r\nSuccess writing b16-encoded cipher file."
                           "Success writing b16-decoded cipher file.Success writing clear text file as decrypted.\r\n",
                           0),
              0u)
        << report;
    for (const std::string& piece : {
             "Clear text is: " + text + "\r\n",
             std::string("Key is: ") + SELF_TEST_KEY + "\r\n",
             std::string("Length of encrypted binary output string is: 342\r\n"),
             std::string("Encrypt Function Version: 9\r\n\r\n"),
             std::string("Encryption Header Length: 278\r\n"),
             std::string("Length of Clear text (bytes) is: 44\r\n"),
             std::string("Pad Length Used: 20\r\n"),
             std::string("Enc Type (1 of 4): 3\r\n\r\n"),
             std::string("Header un-encoded (immediately after enc): header_length="),
             std::string("Length of b16 encoded file (bytes): 684\r\n\r\n"),
             "Original length:44\r\nFinal length:44\r\nNext 2 Lines, Original and Final Text:\r\n" + text + "\r\n" + text +
                 "\r\n\r\n\r\n",
         }) {
        EXPECT_NE(report.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(std::string(SELF_TEST_KEY).size(), 4u);
    EXPECT_TRUE(std::all_of(SELF_TEST_KEY, SELF_TEST_KEY + 4, [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(file_text("09_test3_encryption-report.txt"), report);
}

TEST_F(SelfTestTest, FilesHoldEachStepAndAreReplacedByASecondRun) {
    encryption_self_test();
    encryption_self_test();
    EXPECT_EQ(file_text("01_test3_clear.txt"), "Here is 44 chars texts ending with a period.");
    EXPECT_EQ(file_text("05_test3_clear-as-decrypted.txt"), file_text("01_test3_clear.txt"));
    const std::string envelope = file_text("02_test3_cipher.txt.zuv");
    EXPECT_EQ(envelope.size(), 342u);
    EXPECT_EQ(file_text("04_test3_cipher-as-decrypted.txt.zuv"), envelope);
    const std::string b16 = file_text("03_test3_cipher.txt.zuv.b16.txt");
    EXPECT_EQ(b16.size(), 684u);
    EXPECT_EQ(b16.rfind("6b66", 0), 0u) << "every envelope begins with the marker";

    const std::string debug = file_text("special_zuvi512_debug_dec.txt");
    EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 88);
    EXPECT_EQ(debug.rfind("In main dec post processing. copying file. uu = 0 decimal val=72\r\n", 0), 0u);
    // The report names the key of the test only, which is a public constant.
    EXPECT_EQ(file_text("09_test3_encryption-report.txt"), recorded_calls_of("message").back().text);
}

TEST_F(SelfTestTest, UnwritableFolderStillRunsToTheEndAndShowsTheBox) {
    // A folder that has been removed cannot receive a new file, even for root.
    ASSERT_EQ(::rmdir(folder.path.c_str()), 0);
    encryption_self_test();
    const std::string report = only_report();
    for (const char* line : {"Fail writing cipher file, can't open, file or dir not exist.",
                             "Fail writing  b16-encoded cipher file, can't open, file or dir not exist.",
                             "Fail writing  b16-decoded cipher file, can't open, file or dir not exist.",
                             "Fail writing  clear text file as decrypted, can't open, file or dir not exist."}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    EXPECT_NE(report.find("Final length:44"), std::string::npos);
}

}  // namespace
