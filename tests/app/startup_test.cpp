// Start-up in a fresh folder: the folders and their modes, the debug log, the request template,
// the address-book totals, the settings and partner defaults, and the refusal to start where
// the paths would not fit their buffers.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "net/outgoing_queue.h"
#include "state/app_state.h"
#include "store/outgoing_file.h"
#include "tests/store/temp_work_folder.h"

namespace {

// Runs the whole start-up in a temporary folder and checks what it leaves on disk and in g_app. A
// fake dialog takes the place of the window: it counts its openings and gives 7, so a 7 from
// run_startup shows that start-up got through to the dialog, while 0 shows a refusal. The fixture
// clears the count, the server variable and the app state around each test, since they belong to
// the process. Many paths are relative, so the tests rely on the temporary folder being the
// current one.
int g_dialog_opened = 0;

int fake_dialog() {
    ++g_dialog_opened;
    return 7;
}

struct StartupTest : ::testing::Test {
    // Built before SetUp and removed after TearDown, so the app state is reset while the folder
    // still exists.
    temp_work_folder folder;
    void SetUp() override {
        g_dialog_opened = 0;
        ::unsetenv("ZUVICHAT_SERVER_HOST");
    }
    void TearDown() override {
        ::unsetenv("ZUVICHAT_SERVER_HOST");
        reset_app_state();
    }
};

ino_t inode_of(const std::string& path) {
    // Zeroed first, so a path that cannot be looked up gives 0 and not a leftover value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST_F(StartupTest, FreshFolderGetsItsFoldersOnceWithOwnerOnlyModes) {
    // Without a umask the 0700 and 0755 below are the modes that start-up itself asks for.
    scoped_umask permissive(0);
    ASSERT_EQ(run_startup(fake_dialog), 7);
    EXPECT_EQ(g_dialog_opened, 1);
    EXPECT_EQ(file_mode("keys"), 0700);
    EXPECT_EQ(file_mode("settings"), 0700);
    EXPECT_EQ(file_mode("bin"), 0755);
    EXPECT_EQ(file_text("debug.txt"), "Debug filename=./debug.txt\r\n");

    // A second start finds the folders (same folders, content kept) and begins a new log.
    write_file("keys/b.txt", "bob,K1;\r\n");
    // The added line marks the first run's log; it has to be gone after the second start.
    write_file("debug.txt", "Debug filename=./debug.txt\r\nline of the first run\r\n");
    const ino_t keys_inode = inode_of("keys");
    ASSERT_EQ(run_startup(fake_dialog), 7);
    // The same inode shows that the folder was kept, where a look at the name alone would also
    // accept one removed and made again.
    EXPECT_EQ(inode_of("keys"), keys_inode);
    EXPECT_EQ(file_text("keys/b.txt"), "bob,K1;\r\n");
    EXPECT_EQ(file_text("debug.txt"), "Debug filename=./debug.txt\r\n");
    EXPECT_EQ(std::string(g_app.g_addr_book), "bob,K1;\r\n");
}

TEST_F(StartupTest, StateAfterStartInAnEmptyFolder) {
    ASSERT_EQ(run_startup(fake_dialog), 7);
    const std::string here = folder.slash();
    EXPECT_EQ(std::string(g_app.g_work_dir), here);
    EXPECT_EQ(std::string(g_app.g_keys_dir), here + "keys/");
    EXPECT_EQ(std::string(g_app.g_settings_dir), here + "settings/");
    EXPECT_EQ(std::string(g_app.g_bin_dir), here + "bin/");
    EXPECT_EQ(std::string(g_app.g_debug_log_path), "./debug.txt");
    EXPECT_EQ(std::string(g_app.g_sock_stat_2_log), here + "settings/g_sock_stat_2_log.txt");
    EXPECT_EQ(std::string(g_app.g_file_names.chat_serv_list), here + "settings/g_chat_serv_list.txt");
    EXPECT_EQ(std::string(g_app.g_file_names.http_recv_msg_tsk02_body), here + "settings/g_http_recv_msg_tsk02_body.htm");

    EXPECT_EQ(std::string(g_app.g_req_host), "127.0.0.1:8080");
    // The length of "a=serverlistplain": 2 characters for "a=" and 15 for the word. The two line
    // breaks that follow the body in the request are not counted.
    EXPECT_EQ(std::string(g_app.g_req_clen), "Content-Length: 17");
    EXPECT_EQ(std::string(g_app.g_server_list_request),
              "POST /chat/chatserv.php HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n\r\n"
              "a=serverlistplain\r\n\r\n");

    EXPECT_EQ(std::string(g_app.g_addr_book_totals), "AddrBk Scan. Found: 0 files.  AddrBk Tot Entries: 0   Tot Leng: 0");
    EXPECT_EQ(std::string(g_app.g_my_user_name), "No data on disk");
    EXPECT_EQ(std::string(g_app.g_my_user_pw), "No data on disk");
    EXPECT_EQ(std::string(g_app.g_my_acct_num), "No data on disk");
    EXPECT_EQ(g_app.g_use_serv1.load() + g_app.g_use_serv2.load() + g_app.g_use_serv3.load(), 0);
    EXPECT_EQ(std::string(g_app.g_chat_user_name), "Chat UserName Not Set");
    EXPECT_EQ(std::string(g_app.g_chat_user_key), "Chat UserKey Not Set");
    EXPECT_EQ(std::string(g_app.g_chat_user_status), "Not Online");
    EXPECT_EQ(g_app.g_chat_log[0], '\0');
}

TEST_F(StartupTest, LoadsBookAndSettingsAndDropsTheOldSocketLog) {
    ::mkdir("keys", 0700);
    ::mkdir("settings", 0700);
    write_file("keys/b.txt", "bob,K1;\r\nbill,K2;\r\n");
    write_file("keys/notes.md", "not an address-book file, bea,K3;\r\n");
    write_file("settings/my_username.txt", "alice");
    write_file("settings/use_serv2.txt", "1\n");
    write_file("settings/g_sock_stat_2_log.txt", "Step 8 Complete\r\n");

    ASSERT_EQ(run_startup(fake_dialog), 7);
    // Both files in keys count as found, but only b.txt adds entries: two of them, with "bob,K1;"
    // and its line break making 9 characters and "bill,K2;" with its own 10, together 19.
    EXPECT_EQ(std::string(g_app.g_addr_book_totals), "AddrBk Scan. Found: 2 files.  AddrBk Tot Entries: 2   Tot Leng: 19");
    EXPECT_EQ(std::string(g_app.g_my_user_name), "alice");
    // The file holds "1" and a line break, so the break must not keep the value from being read.
    EXPECT_EQ(g_app.g_use_serv2.load(), 1);
    EXPECT_FALSE(file_exists("settings/g_sock_stat_2_log.txt"));
}

TEST_F(StartupTest, ServerHostFromTheEnvironmentWhenItIsUsable) {
    struct host_case {
        const char* value;
        const char* expected;
    };
    // Values that cannot stand in a Host header fall back to the default address. A line break,
    // for one, would end the header and begin another.
    const host_case cases[] = {
        {"10.0.0.5:9000", "10.0.0.5:9000"},
        {"chat.example.org", "chat.example.org"},
        {"", "127.0.0.1:8080"},
        {"two words", "127.0.0.1:8080"},
        {"host\r\nX-Injected: 1", "127.0.0.1:8080"},
    };
    for (const host_case& c : cases) {
        ::setenv("ZUVICHAT_SERVER_HOST", c.value, 1);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(run_startup(fake_dialog), 7);
        const std::string complaint = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(g_app.g_req_host), c.expected) << c.value;
        EXPECT_NE(std::string(g_app.g_server_list_request).find(std::string("Host: ") + c.expected + "\r\n"),
                  std::string::npos);
        // A complaint is due exactly when the value was replaced. That includes the empty value: a
        // variable set to nothing is reported.
        EXPECT_EQ(complaint.empty(), std::string(c.value) == c.expected) << c.value;
    }
    ::setenv("ZUVICHAT_SERVER_HOST", std::string(PATH_CAP + 1, 'h').c_str(), 1);
    ::testing::internal::CaptureStderr();
    // A value one character longer than PATH_CAP is replaced by the default as well.
    ASSERT_EQ(run_startup(fake_dialog), 7);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(g_app.g_req_host), "127.0.0.1:8080");
}

// Descends into new folders until the current folder's path has exactly length characters.
void descend_to_length(std::size_t length) {
    std::string here = std::filesystem::current_path().string();
    while (here.size() < length) {
        // Each step adds a slash and a name of at most 200 characters, below the usual limit of
        // 255 for one name. From 100 to 350 it goes 100, 301 (200 and a slash), then 350 (48 and a
        // slash).
        const std::size_t step = std::min<std::size_t>(200, length - here.size() - 1);
        const std::string name(std::max<std::size_t>(step, 1), 'd');
        ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(name.c_str()), 0);
        here = std::filesystem::current_path().string();
    }
    // The tests that use this check a limit to the very character, so a length that is merely near
    // would prove nothing.
    ASSERT_EQ(here.size(), length);
}

TEST_F(StartupTest, DeepestFolderThatFitsStarts) {
    // The longest path below the folder is settings/g_http_recv_msg_tsk01_head_body.htm.
    descend_to_length(PATH_CAP - std::string("/settings/g_http_recv_msg_tsk01_head_body.htm").size());
    ASSERT_EQ(run_startup(fake_dialog), 7);
    EXPECT_TRUE(file_exists("keys"));
    // The longest path has exactly PATH_CAP characters, so the limit itself still fits.
    EXPECT_EQ(std::string(g_app.g_file_names.http_recv_msg_tsk01_head_body).size(), PATH_CAP);
}

TEST_F(StartupTest, TooDeepFolderRefusesWithOneLineAndMakesNothing) {
    // The first length is one character more than the previous test accepts; with the second the
    // folder's own path is already longer than PATH_CAP.
    for (const std::size_t length : {PATH_CAP - std::string("/settings/g_http_recv_msg_tsk01_head_body.htm").size() + 1,
                                     PATH_CAP + 300}) {
        // Each round needs a short folder to begin in, because descend_to_length can only go
        // deeper.
        temp_work_folder inner;
        descend_to_length(length);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_startup(fake_dialog), 0);
        const std::string complaint = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_dialog_opened, 0);
        EXPECT_FALSE(file_exists("keys"));
        EXPECT_FALSE(file_exists("debug.txt"));
        EXPECT_NE(complaint.find("zuvichat: cannot start here"), std::string::npos);
        // The first line break is also the last character, so the complaint is a single, finished
        // line.
        EXPECT_EQ(complaint.find('\n'), complaint.size() - 1) << "one line";
    }
}

TEST_F(StartupTest, MessagesKeptFromTheLastRunWaitAgainAndADamagedFileIsSetAside) {
    ASSERT_EQ(::mkdir("settings", 0700), 0);
    const std::string path = folder.path + "/settings/outgoing_messages.txt";
    // Two well-formed lines after the file's first line give a count of two and two notes in the
    // chat log, in the order of the file.
    write_file(path, std::string(OUTGOING_FILE_FIRST_LINE) + "616c696365 0a1b\r\n626f62 2c3d\r\n");
    ASSERT_EQ(run_startup(fake_dialog), 7);
    EXPECT_EQ(outgoing_count(), 2);
    EXPECT_EQ(std::string(g_app.g_chat_log),
              "\r\n=== ME ===  [waiting]\r\n(written to alice before ZuviChat last ended)"
              "\r\n=== ME ===  [waiting]\r\n(written to bob before ZuviChat last ended)");

    // The same file with one damaged line: nothing of it is taken, and it is kept aside.
    const std::string damaged = std::string(OUTGOING_FILE_FIRST_LINE) + "616c696365 0a1b\r\nnot a line\r\n";
    write_file(path, damaged);
    ASSERT_EQ(run_startup(fake_dialog), 7);
    // The two messages of the first start are gone as well: the second start does not add to what
    // the queue held before.
    EXPECT_EQ(outgoing_count(), 0);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(file_text(path + ".damaged"), damaged);
    EXPECT_NE(std::string(g_app.g_chat_log).find("could not be read"), std::string::npos);
    // Leaves no waiting messages to whichever test runs next in this process.
    reset_outgoing_queue();
}

}  // namespace
