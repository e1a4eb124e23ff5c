// The zuvi512 command line, run as a program: round trips, the output's exact shape, the key
// file's line break, and every error ending with status 2 and nothing on standard output.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/b16.h"
#include "cipher/envelope_header.h"
#include "cipher/zuvi512_crypt.h"
#include "state/crypt_work_area.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind. status is the exit code, or -1 when the program did not exit normally.
// out stays empty when the output was sent to a file of the caller's choice.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Each test gets a folder of its own for key files and the three standard streams. run starts the
// built program through the shell, so the tests see what a user at the command line would see.
class Zuvi512Cli : public ::testing::Test {
protected:
    std::string folder;
    // Goes unquoted in front of the command, where the shell takes it as an assignment for that
    // one program. It must end in a blank, or it would run into the program's path.
    std::string environment;  // "NAME=value " settings for the program, or nothing

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string of our own
        // that can be changed.
        std::string pattern = (fs::temp_directory_path() / "zuvi512-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    std::string read(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Runs zuvi512 with the arguments (already quoted for the shell) and standard input.
    run_result run(const std::string& arguments, const std::string& input = "",
                   const std::string& output = "") const {
        // The input goes through a file, so zero bytes, quotes and line breaks reach the program
        // without passing through the shell's quoting.
        write("stdin", input);
        const std::string out = output.empty() ? path("stdout") : output;
        const std::string command = environment + "'" + ZUVI512_PATH + "' " + arguments + " < '" + path("stdin") +
                                    "' > '" + out + "' 2> '" + path("stderr") + "'";
        const int status = std::system(command.c_str());
        // std::system gives a wait status and not the exit code, so it has to be taken apart. A
        // program killed by a signal gives -1, which matches neither the 0 nor the 2 the tests
        // expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.empty() ? read(out) : "", read(path("stderr"))};
    }

    // Writes the key file at once and returns the option that names it. A second call with the
    // same name replaces the content, and the program sees the file as it is when run starts.
    // Tests that prepare several commands before running them must therefore give each key a file
    // name of its own.
    std::string key_file(const std::string& content, const std::string& name = "key.txt") const {
        return "--key-file '" + write(name, content) + "'";
    }
};

// A fixed seed gives the same bytes in every run, so a failure can be repeated. The bytes take any
// value, zero included.
std::string random_text(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(count, '\0');
    for (auto& c : text) c = static_cast<char>(random());
    return text;
}

TEST_F(Zuvi512Cli, RoundTripsAnyBytes) {
    const std::string key = key_file("a shared key text\n");
    // Blocks are 32 bytes long, so 33 bytes is one more than a block and 4096 a whole number of
    // them. The empty text and the lone zero byte show that the length is kept apart from the
    // content.
    for (const std::string& clear : {std::string(), std::string(1, '\0'), std::string("Here is 44 chars texts ending with a period."),
                                     random_text(33, 1), random_text(4096, 2), std::string("line\r\nend 000")}) {
        const run_result encrypted = run("encrypt " + key, clear);
        ASSERT_EQ(encrypted.status, 0) << encrypted.err;
        EXPECT_EQ(encrypted.err, "");
        // The envelope is passed on with its newline, just as a saved file or a pipe would deliver
        // it.
        const run_result decrypted = run("decrypt " + key, encrypted.out);
        ASSERT_EQ(decrypted.status, 0) << decrypted.err;
        EXPECT_EQ(decrypted.out, clear);
        EXPECT_EQ(decrypted.err, "");
    }
}

TEST_F(Zuvi512Cli, TakesTheLargestClearTextAndRefusesOneByteMore) {
    const std::string key = key_file("k");
    const std::string clear = random_text(CRYPT_IN_CAPACITY, 3);
    const run_result encrypted = run("encrypt " + key, clear);
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    EXPECT_EQ(run("decrypt " + key, encrypted.out).out, clear);

    // One byte over the limit must be refused as a whole: no envelope of a cut text, and a message
    // that names the limit.
    const run_result refused = run("encrypt " + key, clear + "x");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("1,000,000"), std::string::npos) << refused.err;
}

TEST_F(Zuvi512Cli, WritesTheEnvelopeAsB16AndOneNewline) {
    const run_result encrypted = run("encrypt " + key_file("k\n"), "Here is 44 chars texts ending with a period.");
    ASSERT_EQ(encrypted.status, 0);
    // The 342 bytes are a header of 278 and two blocks of 32, since 44 bytes of text are filled up
    // to 64.
    ASSERT_EQ(encrypted.out.size(), 685u);  // 342 envelope bytes, two digits each, and the newline
    EXPECT_EQ(encrypted.out.back(), '\n');
    EXPECT_EQ(encrypted.out.substr(0, 4), ENVELOPE_MARKER);
    // The first character that is no lower-case digit is the last one, the newline, so nothing
    // else stands before or between the digits.
    EXPECT_EQ(encrypted.out.find_first_not_of("0123456789abcdef"), 684u);
}

TEST_F(Zuvi512Cli, IgnoresWhiteSpaceAroundTheB16Text) {
    const std::string key = key_file("k");
    const run_result encrypted = run("encrypt " + key, "spaced");
    // Takes off the program's own newline, so that the white space around the text is exactly what
    // the next line adds.
    const std::string b16 = encrypted.out.substr(0, encrypted.out.size() - 1);
    const run_result decrypted = run("decrypt " + key, " \t\r\n" + b16 + "\r\n\n  ");
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, "spaced");
}

TEST_F(Zuvi512Cli, OneTrailingLineBreakIsNotPartOfTheKey) {
    const run_result encrypted = run("encrypt " + key_file("secret\n"), "clear words");
    ASSERT_EQ(encrypted.status, 0);
    // Each call writes key.txt again just before the run that reads it. One LF or one CR LF is
    // dropped, so all three files hold the same key.
    for (const char* same : {"secret", "secret\r\n", "secret\n"})
        EXPECT_EQ(run("decrypt " + key_file(same), encrypted.out).out, "clear words") << same;
    // Any other key fails the envelope's check.
    for (const char* other : {"secret\n\n", "secret\r", " secret"}) {
        // Only one break is dropped, so "secret\n\n" still ends in a newline. A CR without LF and
        // a leading blank are part of the key. Each of these is a different key, and the run must
        // fail without giving out any text.
        const run_result wrong = run("decrypt " + key_file(other), encrypted.out);
        EXPECT_EQ(wrong.status, 2) << other;
        EXPECT_EQ(wrong.out, "") << other;
        EXPECT_NE(wrong.err.find("failed its check"), std::string::npos) << other << ": " << wrong.err;
    }
}

// What the program writes is what the library makes of the same key text.
TEST_F(Zuvi512Cli, SpeaksTheSameEnvelopeAsTheLibrary) {
    const run_result encrypted = run("encrypt " + key_file("interop key\r\n"), "from the command line");
    ASSERT_EQ(encrypted.status, 0);
    // The area carries whole texts and their b16 form, which is too much to put on the stack.
    auto area = std::make_unique<crypt_work_area>();
    // The library gets the bare digits without the newline, and below it the key without the CR LF
    // that the program dropped from its key file.
    std::strcpy(area->g_crypt_b16_in, encrypted.out.substr(0, encrypted.out.size() - 1).c_str());
    std::strcpy(area->g_crypt_key, "interop key");
    zuvi512_crypt_area(*area, CRYPT_DECRYPT);
    // The length comes from g_crypt_out_len, as clear text may hold zero bytes and cannot be
    // measured by looking for one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area->g_crypt_out), static_cast<std::size_t>(area->g_crypt_out_len)),
              "from the command line");

    // Now the other direction, in the same area. The key text copied in above is still the one in
    // use, so it is not set again.
    const std::string clear = "from the library";
    std::memcpy(area->g_crypt_in, clear.data(), clear.size());
    area->g_crypt_in_len = static_cast<unsigned>(clear.size());
    zuvi512_crypt_area(*area, CRYPT_ENCRYPT);
    EXPECT_EQ(run("decrypt " + key_file("interop key"), area->g_crypt_b16_out).out, clear);
}

TEST_F(Zuvi512Cli, HelpDescribesEveryOptionAndSucceeds) {
    // Help wins over whatever else is wrong with the command line: a missing key file and even an
    // unknown option still end with status 0.
    for (const char* arguments : {"--help", "-h", "encrypt --help", "--bogus --help"}) {
        const run_result help = run(arguments);
        EXPECT_EQ(help.status, 0) << arguments;
        EXPECT_EQ(help.err, "") << arguments;
        for (const char* word : {"encrypt", "decrypt", "--key-file", "--allow-unauthenticated", "--help", "1,000,000"})
            EXPECT_NE(help.out.find(word), std::string::npos) << arguments << ": " << word;
    }
}

TEST_F(Zuvi512Cli, ErrorsExitWithTwoAndWriteNothingToStandardOutput) {
    const std::string key = key_file("k");
    fs::create_directory(path("a-folder"));
    // A genuine envelope, from which the last case below cuts the first 217 bytes.
    const std::string envelope = run("encrypt " + key, "x").out;
    struct error_case {
        std::string arguments;
        std::string input;
        const char* reason;
    };
    // The key files are all written while this table is built, before the first run, so each bad
    // key needs its own name and key.txt keeps the good one. Upper-case digits are refused as no
    // b16 text, and "6b66aaaa" shows that the right first digits alone do not make an envelope.
    const error_case cases[] = {
        {"", "", "missing command"},
        {"frobnicate " + key, "", "unknown command"},
        {"encrypt --bogus " + key, "", "unknown option"},
        {"encrypt", "", "missing --key-file"},
        {"encrypt --key-file", "", "needs a file name"},
        {"encrypt " + key + " " + key, "", "more than once"},
        {"encrypt " + key + " extra", "", "unexpected argument"},
        {"encrypt --allow-unauthenticated " + key, "clear", "an option of decrypt"},
        {"encrypt --key-file '" + path("missing.txt") + "'", "clear", "cannot open key file"},
        {"encrypt --key-file '" + path("a-folder") + "'", "clear", "cannot read key file"},
        {"encrypt " + key_file("", "empty.txt"), "clear", "holds no key"},
        {"encrypt " + key_file("\r\n", "blank.txt"), "clear", "holds no key"},
        {"encrypt " + key_file(std::string(201, 'k'), "long.txt"), "clear", "too long"},
        {"encrypt " + key_file(std::string("a\0b", 3), "zero.txt"), "clear", "zero byte"},
        {"decrypt " + key, "", "no b16 text"},
        {"decrypt " + key, " \n", "no b16 text"},
        {"decrypt " + key, "not b16", "not b16 text"},
        {"decrypt " + key, "6B66", "not b16 text"},
        {"decrypt " + key, "abc", "odd number"},
        {"decrypt " + key, "6b66aaaa", "not a zuvi512 envelope"},
        {"decrypt " + key, envelope.substr(0, 2 * 217), "not a zuvi512 envelope"},
    };
    for (const auto& c : cases) {
        const run_result result = run(c.arguments, c.input);
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        // The reason is looked for as a part of the message, so its wording may change around it.
        // Checking the reason matters, because status 2 alone would also pass when a run failed
        // for another cause.
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.arguments << ": " << result.err;
    }
    // A key of exactly 200 characters is accepted.
    EXPECT_EQ(run("encrypt " + key_file(std::string(200, 'k') + "\n", "200.txt"), "x").status, 0);
}

TEST_F(Zuvi512Cli, AFailedWriteIsAnError) {
    // On Linux each write to /dev/full fails as if the disk were full. The program has to notice
    // this even for output that fits into a buffer and fails only when flushed.
    const run_result result = run("encrypt " + key_file("k"), "clear", "/dev/full");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
}

// The b16 text of envelope (b16, one newline after it) with one text of its clear header
// replaced; the blocks after the header stay as they were.
std::string with_header_edit(const std::string& envelope, const std::string& from, const std::string& to) {
    std::string text = envelope.substr(0, envelope.find('\n'));
    std::vector<unsigned char> data(text.size() / 2 + 1);
    const std::size_t count = b16_decode(data.data(), text.c_str());
    // The header length is read from the bytes as they stand in the envelope, before the header is
    // unscrambled, because it decides how many bytes to unscramble.
    const std::size_t h = static_cast<std::size_t>(read_header_length(data.data(), count));
    std::string header(data.begin(), data.begin() + static_cast<long>(h));
    unscramble_header(header.data());
    const std::size_t at = header.find(from);
    // The empty result reports that the text to replace is not in the header. The caller asserts
    // that its input is not empty, so a case that would damage nothing fails instead of testing
    // the wrong thing.
    if (at == std::string::npos) return "";
    header.replace(at, from.size(), to);
    scramble_header(header.data());
    std::vector<unsigned char> edited(header.begin(), header.end());
    // The blocks are taken from the original data at the old length h, so they stay whole even
    // when the replacement made the header longer.
    edited.insert(edited.end(), data.begin() + static_cast<long>(h), data.begin() + static_cast<long>(count));
    std::string out(2 * edited.size() + 1, '\0');
    b16_encode(edited.data(), edited.size(), out.data());
    out.resize(2 * edited.size());
    return out;
}

// An envelope that decrypts to nothing because it is damaged is an error, not an empty text;
// the envelope of an empty text is not.
TEST_F(Zuvi512Cli, ADamagedEnvelopeExitsWithTwoAndSaysWhatIsWrong) {
    const std::string key = key_file("k");
    const std::string envelope = run("encrypt " + key, "x").out;  // one block, pad 31
    // Shows that the envelope is good before the edits, so the failures below come from the damage
    // alone.
    ASSERT_EQ(run("decrypt " + key, envelope).out, "x");
    struct damaged_case {
        const char* what;
        std::string input;
        const char* reason;
    };
    // One byte of text needs 31 bytes of pad to fill a block of 32, hence the text that is looked
    // for. Putting 99 in front of the length's last digits makes it far greater than the envelope.
    // The final case takes off the newline and 64 digits, the only block, and leaves just the
    // header. Such damage is reported by name, not as a failed check.
    const damaged_case cases[] = {
        {"pad longer than a block", with_header_edit(envelope, "pad_length=31,", "pad_length=99,"), "pad length"},
        {"negative pad", with_header_edit(envelope, "pad_length=31,", "pad_length=-1,"), "pad length"},
        {"header length beyond the envelope", with_header_edit(envelope, "header_length=0000000", "header_length=0000099"),
         "header length"},
        {"header length shorter than its own field", with_header_edit(envelope, "header_length=0000000", "header_length=0000000000"),
         "header length"},
        {"header and no block", envelope.substr(0, envelope.size() - 1 - 64), "no cipher block"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.input.empty()) << c.what;
        const run_result result = run("decrypt " + key, c.input);
        EXPECT_EQ(result.status, 2) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_NE(result.err.find("not a zuvi512 envelope that can be read"), std::string::npos) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
    }

    // Here the empty output is the true content, so status 0 and a silent standard error are what
    // tell it from a damaged envelope.
    const run_result empty = run("decrypt " + key, run("encrypt " + key, "").out);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
}

// The envelope b16 (one newline after it, or none) with one bit of byte at flipped.
std::string with_bit_flipped(const std::string& envelope, std::size_t at, int bit) {
    const std::string text = envelope.substr(0, envelope.find('\n'));
    std::vector<unsigned char> data(text.size() / 2 + 1);
    const std::size_t count = b16_decode(data.data(), text.c_str());
    // at counts decoded bytes, not b16 digits, and must lie inside the envelope. XOR with a single
    // set bit changes that bit and nothing else.
    data[at] = static_cast<unsigned char>(data[at] ^ (1 << bit));
    // One character more than the digits, for the terminating zero of b16_encode. The resize takes
    // it off again.
    std::string out(2 * count + 1, '\0');
    b16_encode(data.data(), count, out.data());
    out.resize(2 * count);
    return out;
}

// The worked example of docs/envelope-format.md: an envelope from a writer before the MAC.
constexpr const char* OLD_ENVELOPE =
    "6b6665666873636e686f6b766b3e343233313432333335392f64766540383b392f7b79786c607a67753e3d2e7d767a6b6275"
    "7d72683e3933352d7463676070677168786a4033342e716a676d71627167402d73746c6863686c6d696171627167402d7374"
    "6c6863686c6d69616f66726977694136372d797568736370646e693f787469742f707669626f656f683e73746a2d79756873"
    "63666475653f78746974676278632f66726562656576683e363235313132342e34342f66726562756d6f683e34353d31383c"
    "333630677164637c726f693f7d7072672fdafe2b98ea96c5e86a833694d2a1bec23029a471b8f01e391d35036a4008181832"
    "b0daa48ab808efdefd9f2e2b7a6ffe49bbfc3f1352ff0d453a63cc3e159c06\n";
// What the old envelope decrypts to with the key 4321.
constexpr const char* OLD_TEXT = "Here is 44 chars texts ending with a period.";

// decrypt hands out only what passed the check: a changed envelope or another key exits with 2,
// and so does an envelope without a MAC unless --allow-unauthenticated lets it through
// (unchecked, and standard error says so). On the reference cipher and the one chosen.
TEST_F(Zuvi512Cli, DecryptExitsWithTwoUnlessTheCheckPassesOrAnUncheckedEnvelopeIsAllowed) {
    const std::string key = key_file("the shared key");
    // 44 bytes, so two blocks of 32 with 20 bytes of pad. That gives one case a first block to
    // damage and another a last one.
    const std::string clear = "forty-four bytes of text, to make two blocks";
    const std::string allow = " --allow-unauthenticated";
    // Each pass encrypts and decrypts under one setting, so both ciphers must make the check pass
    // and fail in the same cases. The setting is part of each failure message, which tells the
    // passes apart.
    for (const char* setting : {"", "ZUVICHAT_CIPHER=reference "}) {
        environment = setting;
        const std::string envelope = run("encrypt " + key, clear).out;
        // Ties the size to the positions used below: 684 digits are 342 bytes, a header of 278 and
        // 64 bytes of blocks. If the header ever changes its length, the test stops here instead
        // of flipping bits in the wrong places.
        ASSERT_EQ(envelope.size(), 685u) << setting;
        // Where the first block begins. h + 3 is the fourth byte of that block and h + 63 the last
        // byte of the envelope, while 115 and 180 lie in the header before it.
        const std::size_t h = 278;
        struct exit_case {
            const char* what;
            std::string arguments;
            std::string input;
            int status;
            std::string out;
            const char* err;  // what standard error holds; "" for nothing at all
        };
        // The option lets through only an envelope that has no MAC. One whose MAC does not match
        // is refused with or without it. The other keys get file names of their own, because the
        // whole table is built before the first run and key.txt must keep the right key.
        const exit_case cases[] = {
            {"the right key", "decrypt " + key, envelope, 0, clear, ""},
            {"the right key, unchecked allowed", "decrypt " + key + allow, envelope, 0, clear, ""},
            {"a flipped bit in a block", "decrypt " + key, with_bit_flipped(envelope, h + 3, 0), 2, "",
             "failed its check"},
            {"a flipped bit in the last block", "decrypt " + key, with_bit_flipped(envelope, h + 63, 5), 2, "",
             "failed its check"},
            {"a flipped bit in orig_file_length", "decrypt " + key, with_bit_flipped(envelope, 115, 0), 2, "",
             "failed its check"},
            {"a flipped bit in the MAC", "decrypt " + key, with_bit_flipped(envelope, 180, 1), 2, "",
             "failed its check"},
            {"another key", "decrypt " + key_file("another key", "other.txt"), envelope, 2, "", "failed its check"},
            {"a failed check is not let through by the option", "decrypt " + key + allow,
             with_bit_flipped(envelope, h + 3, 0), 2, "", "failed its check"},
            {"an envelope without a MAC", "decrypt " + key_file("4321", "old.txt"), OLD_ENVELOPE, 2, "",
             "carries no MAC"},
            {"an envelope without a MAC, allowed", "decrypt " + key_file("4321", "old.txt") + allow, OLD_ENVELOPE, 0,
             OLD_TEXT, "not checked"},
        };
        for (const exit_case& c : cases) {
            const run_result result = run(c.arguments, c.input);
            EXPECT_EQ(result.status, c.status) << setting << c.what << ": " << result.err;
            EXPECT_EQ(result.out, c.out) << setting << c.what;
            // An empty expectation needs its own branch, since a search for the empty text
            // succeeds in any message and would let unexpected output pass.
            if (c.err[0] == '\0') {
                EXPECT_EQ(result.err, "") << setting << c.what;
            } else {
                EXPECT_NE(result.err.find(c.err), std::string::npos) << setting << c.what << ": " << result.err;
            }
        }
    }
}

}  // namespace
