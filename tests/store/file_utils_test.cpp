// The file utilities on real files in a fresh temporary folder: result codes, raw bytes,
// refusals that leave the buffer alone, and owner-only creation whatever the umask.
#include "store/file_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// These tests call the file functions on real files in a new temporary folder, which is removed
// with all its content afterwards. The helpers write and read through the standard streams and
// stat, not through the functions under test, so a fault in a function cannot hide itself. Results
// are compared as exact numbers: 0 or a byte count for success, and a different negative code for
// each kind of failure. Buffers often hold an old text beforehand, which shows whether a call
// replaced, emptied or left it.
class FileUtils : public ::testing::Test {
protected:
    std::string folder;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zuvichat-file-utils-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own writable memory, and pattern holds the real path only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string content(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    unsigned mode(const std::string& name) const {
        struct stat st {};
        // The fatal ASSERT macros work only in functions that return void, so a failed stat is
        // reported here and the function goes on with a zeroed struct.
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
        return st.st_mode & 0777;
    }
};

TEST_F(FileUtils, PathExistsForFilesAndThroughNulForFolders) {
    write("here.txt", "x");
    EXPECT_EQ(path_exists("here.txt", folder.c_str()), 1);
    EXPECT_EQ(path_exists("here.txt", (folder + "/").c_str()), 1);
    // An empty folder means that the first argument is already the full path.
    EXPECT_EQ(path_exists(path("here.txt").c_str(), ""), 1);
    EXPECT_EQ(path_exists("missing.txt", folder.c_str()), -1);
    // The name "nul" is answered as if it were in every folder that exists, though there is no
    // such file, so asking for it is a test for the folder itself.
    EXPECT_EQ(path_exists("nul", folder.c_str()), 1);
    EXPECT_EQ(path_exists("nul", (folder + "/").c_str()), 1);
    EXPECT_EQ(path_exists("nul", path("no-such-folder").c_str()), -1);
    EXPECT_EQ(path_exists("nul", path("here.txt").c_str()), -1);  // a file is not a folder

    // Joined paths of 500 characters and more.
    const std::string deep = path(std::string(200, 'd')) + "/" + std::string(200, 'e');
    fs::create_directories(deep);
    std::ofstream(deep + "/" + std::string(100, 'f')) << "x";
    EXPECT_GE(deep.size() + 101, 500u);
    EXPECT_EQ(path_exists(std::string(100, 'f').c_str(), deep.c_str()), 1);
}

TEST_F(FileUtils, ReadWholeFileKeepsRawBytes) {
    // Two lines of 10 bytes each, \r\n included, and the bytes 0x01 and 0xff make 22. Any
    // conversion of line ends or characters would change them.
    const std::string raw = std::string("line one\r\nline two\r\n\x01\xff", 22);
    write("raw.txt", raw);
    // The capacity of 100 passed below leaves out the terminating zero, which needs the extra
    // byte.
    char buffer[101];
    EXPECT_EQ(read_whole_file(buffer, "raw.txt", folder.c_str(), 100), 0);
    EXPECT_EQ(std::string(buffer), raw);
    EXPECT_EQ(read_whole_file(buffer, "raw.txt", (folder + "/").c_str(), 100), 0);
    EXPECT_EQ(std::string(buffer), raw);
    EXPECT_EQ(read_whole_file(buffer, path("raw.txt").c_str(), "", 100), 0);
    EXPECT_EQ(std::string(buffer), raw);

    write("empty.txt", "");
    std::strcpy(buffer, "old");
    EXPECT_EQ(read_whole_file(buffer, "empty.txt", folder.c_str(), 100), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FileUtils, ReadWholeFileFailures) {
    char buffer[101];
    EXPECT_EQ(read_whole_file(buffer, "missing.txt", folder.c_str(), 100), -10);
    // A name that is too long gives the same code as a missing file.
    EXPECT_EQ(read_whole_file(buffer, std::string(501, 'n').c_str(), folder.c_str(), 100), -10);

    // One byte more than the capacity is refused, and the buffer is emptied instead of holding the
    // first 100 bytes; exactly 100 still fit.
    write("long.txt", std::string(101, 'x'));
    EXPECT_EQ(read_whole_file(buffer, "long.txt", folder.c_str(), 100), -30);
    EXPECT_STREQ(buffer, "");
    write("fits.txt", std::string(100, 'x'));
    EXPECT_EQ(read_whole_file(buffer, "fits.txt", folder.c_str(), 100), 0);
    EXPECT_EQ(std::strlen(buffer), 100u);

    fs::create_directory(path("sub"));
    EXPECT_EQ(read_whole_file(buffer, "sub", folder.c_str(), 100), -30);  // a folder opens but does not read
}

// A folder path longer than the buffer's capacity must not turn into a read of the bare file
// name from the current folder.
TEST_F(FileUtils, ReadWholeFileNeverDropsTheFolderOfALongPath) {
    fs::create_directory(path("inner"));
    write("inner/f", "inner");
    write("f", "outer");
    const fs::path previous = fs::current_path();
    // From inside this folder the bare name "f" would open the file that says "outer", so the
    // content read tells which path was used. The old folder is restored before the checks.
    fs::current_path(folder);
    char buffer[11];
    const std::string inner = path("inner");
    // The test proves something only if the folder's path is longer than the capacity of 10, while
    // the 5 bytes of the file itself fit.
    ASSERT_GT(inner.size(), 10u);
    const int result = read_whole_file(buffer, "f", inner.c_str(), 10);
    fs::current_path(previous);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(buffer, "inner");
}

TEST_F(FileUtils, ReadFileBytes) {
    write("data.bin", "abcdefgh");
    struct bytes_case {
        std::size_t count;
        std::size_t capacity;
        int result;
        const char* buffer;
    };
    // A count of 0 asks for the whole file. Asking for 9 of 8 bytes fails with -40, but a request
    // larger than the capacity returns 0 and copies nothing, so a caller cannot tell from the 0
    // alone that the buffer was filled.
    const bytes_case cases[] = {
        {3, 100, 0, "abc"},     {0, 100, 0, "abcdefgh"}, {8, 8, 0, "abcdefgh"},
        {9, 100, -40, "kept"},  {5, 4, 0, "kept"},       {0, 7, 0, "kept"},  // larger than the capacity: untouched
    };
    for (const auto& c : cases) {
        // The old text also checks the terminating zero: "abc" copied over "kept" without one
        // would read "abct".
        char buffer[101] = "kept";
        EXPECT_EQ(read_file_bytes(buffer, path("data.bin").c_str(), c.count, c.capacity), c.result) << c.count;
        EXPECT_STREQ(buffer, c.buffer) << c.count << " cap " << c.capacity;
    }
    char buffer[10] = "kept";
    EXPECT_EQ(read_file_bytes(buffer, path("missing").c_str(), 1, 9), -10);
    EXPECT_STREQ(buffer, "kept");
}

TEST_F(FileUtils, AppendsCreateOwnerOnlyFilesAndGiveTheirCodes) {
    EXPECT_EQ(append_text_file(path("t.txt").c_str(), "one\r\n"), 5);
    EXPECT_EQ(append_text_file(path("t.txt").c_str(), "two\r\n"), 5);
    EXPECT_EQ(content("t.txt"), "one\r\ntwo\r\n");

    // An empty text still creates the file and counts as a success with 0 bytes. For the byte
    // version below, a length of 0 creates the file too but returns -3.
    EXPECT_EQ(append_text_file(path("empty.txt").c_str(), ""), 0);
    EXPECT_TRUE(fs::exists(path("empty.txt")));
    EXPECT_EQ(content("empty.txt"), "");

    // The zero in the middle is why this version takes a length; as a text the data would end
    // after the first byte.
    const char bytes[] = {'a', '\0', 'b', '\xff'};
    EXPECT_EQ(append_bytes_file(path("b.bin").c_str(), bytes, 4), 4);
    EXPECT_EQ(content("b.bin"), std::string(bytes, 4));
    EXPECT_EQ(append_bytes_file(path("zero.bin").c_str(), bytes, 0), -3);
    EXPECT_TRUE(fs::exists(path("zero.bin")));
    EXPECT_EQ(content("zero.bin"), "");

    EXPECT_EQ(append_text_file(path("no-folder/t.txt").c_str(), "x"), -1);
    EXPECT_EQ(append_bytes_file(path("no-folder/b.bin").c_str(), bytes, 4), -1);
    // A device that takes no bytes: the write falls short.
    EXPECT_EQ(append_text_file("/dev/full", "x"), -2);
    EXPECT_EQ(append_bytes_file("/dev/full", bytes, 4), -2);

    for (const char* name : {"t.txt", "empty.txt", "b.bin", "zero.bin"}) EXPECT_EQ(mode(name), 0600u) << name;
}

TEST_F(FileUtils, CreatedFilesAreReadableAndWritableByTheOwnerWhateverTheUmask) {
    // The mode given at creation is reduced by the umask: 0600 under 0277 would leave 0400, and
    // under 0777 nothing at all. To end at 0600 each time, the mode has to be set apart from the
    // creation.
    for (mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0277}, mode_t{0777}}) {
        const std::string name = "masked-" + std::to_string(mask);
        // The umask belongs to the whole process, so it is put back before the checks, whose
        // failure must not leave it changed for later tests.
        const mode_t previous = ::umask(mask);
        const int text_result = append_text_file(path(name + ".txt").c_str(), "x");
        const int bytes_result = append_bytes_file(path(name + ".bin").c_str(), "x", 1);
        ::umask(previous);
        EXPECT_EQ(text_result, 1) << name;
        EXPECT_EQ(bytes_result, 1) << name;
        EXPECT_EQ(mode(name + ".txt"), 0600u) << name;
        EXPECT_EQ(mode(name + ".bin"), 0600u) << name;
    }
    // An existing file keeps the mode it has.
    write("shared.txt", "");
    // Owner read and write plus group read is 0640. Only files that the call creates are made
    // private; one that was there already is not narrowed.
    fs::permissions(path("shared.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(append_text_file(path("shared.txt").c_str(), "x"), 1);
    EXPECT_EQ(mode("shared.txt"), 0640u);
}

}  // namespace
