// zuvi512: the command line for the zuvi512 envelope. Encrypts standard input into the b16 text
// of an envelope, or decrypts such text back into exactly the clear bytes, with a key read from
// a file (never from the command line, where other users could read it in the process list).
//
// Every envelope it writes carries the envelope's MAC, and decrypt hands out nothing that fails
// the check, nor, unless told to, anything from an envelope without one (older writers).
//
// Exit status 0 on success, 2 on any error (a damaged envelope, a failed check and an envelope
// that cannot be checked included); an error writes its reason to standard error and nothing to
// standard output.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "cipher/zuvi512_crypt.h"
#include "platform/file_system.h"
#include "platform/program_streams.h"
#include "state/crypt_work_area.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 2;
constexpr std::size_t READ_CHUNK = 1 << 16;
// Room for white space around the b16 text of the largest envelope.
constexpr std::size_t B16_INPUT_LIMIT = CRYPT_B16_CAPACITY + (1 << 20);

constexpr char USAGE[] =
    "Usage: zuvi512 encrypt --key-file FILE\n"
    "       zuvi512 decrypt --key-file FILE [--allow-unauthenticated]\n"
    "       zuvi512 --help\n"
    "\n"
    "Encrypts or decrypts with the zuvi512 envelope (double Rijndael-256 behind a scrambled header,\n"
    "with a keyed BLAKE2b MAC of the header and the clear text).\n"
    "\n"
    "Commands:\n"
    "  encrypt          read clear bytes (at most 1,000,000) from standard input and write the\n"
    "                   b16 text of their envelope and one newline to standard output\n"
    "  decrypt          read the b16 text of an envelope (white space around it is ignored) from\n"
    "                   standard input, check its MAC and write exactly the clear bytes to\n"
    "                   standard output\n"
    "\n"
    "Options:\n"
    "  --key-file FILE  the file holding the key text (required; --key-file=FILE also works).\n"
    "                   One trailing line break (LF or CR LF) is not part of the key. Only the\n"
    "                   first 64 characters count; a shorter key is completed with '0' characters.\n"
    "  --allow-unauthenticated\n"
    "                   decrypt only: also decrypt an envelope that carries no MAC (one made by a\n"
    "                   writer from before it), which cannot be checked; standard error says so\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "Exit status: 0 when the command did its whole work: encrypt wrote the envelope; decrypt read a\n"
    "whole envelope, its MAC was right (the key too, then) and it wrote all of its clear bytes; or,\n"
    "with --allow-unauthenticated, an envelope without a MAC was decrypted unchecked. 2 on any error\n"
    "(reason on standard error, nothing on standard output): a damaged envelope, a MAC that does not\n"
    "match (the envelope was changed on its way, or made with another key), and an envelope without\n"
    "a MAC unless --allow-unauthenticated is given.\n";

struct command_line {
    std::string command;
    std::string key_file;
    bool help = false;
    bool allow_unauthenticated = false;
};

// Every failure ends here: the reason on standard error, and status 2.
int fail(const std::string& reason) {
    std::fprintf(stderr, "zuvi512: %s\n", reason.c_str());
    return EXIT_ERROR;
}

// Fills line from argv; gives an empty text or the reason the arguments are wrong.
std::string parse_arguments(int argc, char** argv, command_line& line) {
    // Help wins over every other argument, right or wrong.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") line.help = true;
    }
    if (line.help) return "";
    bool have_key_file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            continue;
        } else if (arg == "--key-file" || arg.rfind("--key-file=", 0) == 0) {
            if (have_key_file) return "--key-file given more than once";
            if (arg == "--key-file") {
                if (i + 1 >= argc) return "--key-file needs a file name";
                line.key_file = argv[++i];
            } else {
                line.key_file = std::string(arg.substr(std::strlen("--key-file=")));
            }
            if (line.key_file.empty()) return "--key-file needs a file name";
            have_key_file = true;
        } else if (arg == "--allow-unauthenticated") {
            line.allow_unauthenticated = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + std::string(arg) + "'";
        } else if (line.command.empty()) {
            line.command = arg;
        } else {
            return "unexpected argument '" + std::string(arg) + "'";
        }
    }
    if (line.command.empty()) return "missing command (encrypt or decrypt)";
    if (line.command != "encrypt" && line.command != "decrypt") return "unknown command '" + line.command + "'";
    if (!have_key_file) return "missing --key-file FILE";
    if (line.allow_unauthenticated && line.command != "decrypt")
        return "--allow-unauthenticated is an option of decrypt";
    return "";
}

// Reads the key text into key (room for CRYPT_KEY_CAPACITY + 1); gives an empty text or the
// reason it cannot be used.
std::string read_key_file(const std::string& path, char* key) {
    if (fs_is_folder(path.c_str())) return "cannot read key file '" + path + "': it is a folder";
    const int fd = fs_open_read(path.c_str());
    if (fd < 0) return "cannot open key file '" + path + "'";
    const std::int64_t length = fs_length(fd);
    // A key and its line break, with one byte more to tell an over-long key.
    constexpr std::size_t room = CRYPT_KEY_CAPACITY + 3;
    char content[room];
    std::string reason;
    if (length < 0) {
        reason = "cannot read key file '" + path + "'";
    } else if (static_cast<std::uint64_t>(length) >= room) {
        reason = "key file '" + path + "' is too long (a key has at most 200 characters)";
    } else if (!fs_read_all_from_start(fd, content, static_cast<std::size_t>(length))) {
        reason = "cannot read key file '" + path + "'";
    }
    fs_close(fd);
    if (!reason.empty()) {
        sodium_memzero(content, sizeof content);
        return reason;
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size > 0 && content[size - 1] == '\n') {
        --size;
        if (size > 0 && content[size - 1] == '\r') --size;
    }
    if (size == 0) {
        reason = "key file '" + path + "' holds no key";
    } else if (size > CRYPT_KEY_CAPACITY) {
        reason = "key file '" + path + "' is too long (a key has at most 200 characters)";
    } else if (std::memchr(content, '\0', size) != nullptr) {
        reason = "key file '" + path + "' holds a zero byte";
    } else {
        std::memcpy(key, content, size);
        key[size] = '\0';
    }
    sodium_memzero(content, sizeof content);
    return reason;
}

// Reads standard input into buffer, at most limit bytes; gives the count, or limit + 1 when
// there was more, or -1 on a read error.
long long read_input(char* buffer, std::size_t limit) {
    std::size_t have = 0;
    while (true) {
        const std::size_t want = have + READ_CHUNK <= limit + 1 ? READ_CHUNK : limit + 1 - have;
        if (want == 0) return static_cast<long long>(limit + 1);
        const std::size_t got = std::fread(buffer + have, 1, want, stdin);
        have += got;
        if (got < want) return std::ferror(stdin) != 0 ? -1 : static_cast<long long>(have);
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Writes all bytes to standard output and flushes; false when any of it failed.
bool write_output(const void* data, std::size_t count) {
    if (count > 0 && std::fwrite(data, 1, count, stdout) != count) return false;
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// How much of the large buffers of the work area a command wrote: all that must be wiped.
struct used_extent {
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t b16_in = 0;
    std::size_t b16_out = 0;
};

// Wipes the key, the small texts and the used part of each large buffer: the rest of the 15 MB
// was never written (nor even touched, so never paged in).
void wipe_area(crypt_work_area& area, const used_extent& used) {
    sodium_memzero(area.g_crypt_in, used.in);
    sodium_memzero(area.g_crypt_out, used.out);
    sodium_memzero(area.g_crypt_b16_in, used.b16_in);
    sodium_memzero(area.g_crypt_b16_out, used.b16_out);
    sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
    sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);
    sodium_memzero(area.g_crypt_info, sizeof area.g_crypt_info);
    sodium_memzero(area.g_crypt_header, sizeof area.g_crypt_header);
    sodium_memzero(area.g_crypt_version, sizeof area.g_crypt_version);
    sodium_memzero(area.g_crypt_nickname, sizeof area.g_crypt_nickname);
    sodium_memzero(area.g_crypt_file_name, sizeof area.g_crypt_file_name);
}

int run_encrypt(crypt_work_area& area, used_extent& used) {
    const long long count = read_input(reinterpret_cast<char*>(area.g_crypt_in), CRYPT_IN_CAPACITY);
    used.in = count < 0 ? CRYPT_IN_CAPACITY + 1 : static_cast<std::size_t>(count);
    if (count < 0) return fail("cannot read standard input");
    if (static_cast<std::size_t>(count) > CRYPT_IN_CAPACITY)
        return fail("clear text is larger than 1,000,000 bytes");
    area.g_crypt_in_len = static_cast<unsigned>(count);
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    used.out = area.g_crypt_out_len > 0 ? static_cast<std::size_t>(area.g_crypt_out_len) : 0;
    used.b16_out = area.g_crypt_b16_out_len > 0 ? static_cast<std::size_t>(area.g_crypt_b16_out_len) + 1 : 1;
    if (area.g_crypt_b16_out_len <= 0) return fail("the envelope could not be made");
    const std::size_t length = static_cast<std::size_t>(area.g_crypt_b16_out_len);
    area.g_crypt_b16_out[length] = '\n';
    if (!write_output(area.g_crypt_b16_out, length + 1)) return fail("cannot write standard output");
    return EXIT_OK;
}

int run_decrypt(crypt_work_area& area, used_extent& used, bool allow_unauthenticated) {
    std::unique_ptr<char[]> input(new char[B16_INPUT_LIMIT + 1]);
    const long long count = read_input(input.get(), B16_INPUT_LIMIT);
    if (count < 0) return fail("cannot read standard input");
    if (static_cast<std::size_t>(count) > B16_INPUT_LIMIT) return fail("input is longer than any envelope");
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(count);
    while (begin < end && is_space(input[begin])) ++begin;
    while (end > begin && is_space(input[end - 1])) --end;
    const std::size_t length = end - begin;
    if (length == 0) return fail("input holds no b16 text");
    if (length > CRYPT_B16_CAPACITY) return fail("input is longer than any envelope");
    for (std::size_t i = begin; i < end; ++i) {
        const char c = input[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return fail("input is not b16 text (only the digits 0-9 and a-f, two per byte)");
    }
    if (length % 2 != 0) return fail("input is not b16 text (odd number of digits)");
    std::memcpy(area.g_crypt_b16_in, input.get() + begin, length);
    area.g_crypt_b16_in[length] = '\0';
    input.reset();
    used.b16_in = length + 1;

    zuvi512_crypt_area(area, CRYPT_DECRYPT);
    // The result holds whole blocks, which never outnumber the decoded bytes.
    used.in = area.g_crypt_in_len;
    used.out = area.g_crypt_in_len;
    // A damaged envelope decrypts to nothing, as an empty text's does; the info text tells the
    // two apart and says what is wrong.
    const std::string info = area.g_crypt_info;
    const std::string damaged = "Damaged envelope: ";
    if (info.rfind(damaged, 0) == 0) {
        std::string reason = info.substr(damaged.size());
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        return fail("input is not a zuvi512 envelope that can be read (" + reason + ")");
    }
    if (area.g_crypt_auth == CRYPT_AUTH_FAILED)
        return fail("the envelope failed its check: it was changed on its way, or made with another key");
    if (area.g_crypt_auth != CRYPT_AUTH_GOOD && !allow_unauthenticated)
        return fail("the envelope carries no MAC (an older writer made it), so it cannot be checked; "
                    "--allow-unauthenticated decrypts it unchecked");
    if (!write_output(area.g_crypt_out, static_cast<std::size_t>(area.g_crypt_out_len)))
        return fail("cannot write standard output");
    if (area.g_crypt_auth != CRYPT_AUTH_GOOD)
        std::fputs("zuvi512: not checked: the envelope carries no MAC; what it decrypted to may have been changed\n",
                   stderr);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // Clear bytes in and out exactly, and a key file named in any script.
    std_streams_binary();
    std::vector<std::string> arguments = program_arguments_utf8(argc, argv);
    std::vector<char*> utf8_argv;
    for (std::string& a : arguments) utf8_argv.push_back(a.data());
    utf8_argv.push_back(nullptr);
    command_line line;
    const std::string problem = parse_arguments(static_cast<int>(arguments.size()), utf8_argv.data(), line);
    if (line.help) {
        if (!write_output(USAGE, sizeof USAGE - 1)) return fail("cannot write standard output");
        return EXIT_OK;
    }
    if (!problem.empty()) {
        fail(problem);
        std::fputs("Try 'zuvi512 --help'.\n", stderr);
        return EXIT_ERROR;
    }
    if (sodium_init() < 0) return fail("cannot initialise libsodium");

    // About 15 MB: on the heap, never on the stack, and left uninitialised: a command writes
    // only the part it uses, and only that part is wiped at the end. The small texts start empty.
    std::unique_ptr<crypt_work_area> area(new crypt_work_area);
    for (char* text : {area->g_crypt_key, area->g_crypt_info, area->g_crypt_version, area->g_crypt_nickname,
                       area->g_crypt_file_name, area->g_crypt_header})
        text[0] = '\0';
    used_extent used;
    int status = EXIT_ERROR;
    const std::string key_problem = read_key_file(line.key_file, area->g_crypt_key);
    if (!key_problem.empty()) {
        status = fail(key_problem);
    } else {
        status = line.command == "encrypt" ? run_encrypt(*area, used) : run_decrypt(*area, used, line.allow_unauthenticated);
    }
    // Key, clear text and every intermediate live in the area.
    wipe_area(*area, used);
    return status;
}
