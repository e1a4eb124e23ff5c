// The administration commands of zuvichat-server (see admin_commands.h).
#include "server/admin_commands.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "server/chat_store.h"
#include "server/hex_text.h"
#include "server/password_check.h"
#include "server/program_file_name.h"
#include "server/request_parse.h"
#include "server/store_copy.h"
#include "server/store_open.h"
#include "server/store_transaction.h"

namespace {

// The largest balance add-user and set-balance accept, 10 to the 15th. It is both the limit given
// to parse_count and the number quoted in the refusals, so the two cannot drift apart.
constexpr long long BALANCE_MAX = 1'000'000'000'000'000LL;

// Prints the line and gives the status, so that a command can refuse in one statement: return
// bad_input(...).
int bad_input(const std::string& message) {
    std::cerr << "zuvichat-server: " << message << "\n";
    return EXIT_BAD_INPUT;
}

// The same with the other status, for when the operands passed their checks but libsodium, the
// hashing or the store let the command down.
int failed(const std::string& message) {
    std::cerr << "zuvichat-server: " << message << "\n";
    return EXIT_FAILED;
}

// Compares ASCII ranges by hand, so the locale has no say in what a letter is. Case is kept:
// run_authenticated compares the account number exactly, so "Ab1" and "ab1" are two different
// numbers.
bool is_valid_acct(const std::string& acct) {
    if (acct.empty() || acct.size() > 32) return false;
    for (char c : acct) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Only words the rule; is_valid_user_name holds it. A change there needs the same change in this
// text.
std::string name_rule_message(const std::string& name) {
    return "user name \"" + name + "\" is not 1 to 44 characters of digits, lowercase letters a-z and _";
}

// Opens the store of the command (making its folder 0700 when missing), or prints why not.
bool open_store(const std::string& db, chat_store* store) {
    std::string error;
    if (open_chat_store(db, store, &error)) return true;
    std::cerr << "zuvichat-server: cannot open the database " << database_label(db) << ": " << error << "\n";
    return false;
}

// For the commands with a single --db. copy-db has two databases and calls the form above once for
// each.
bool open_store(const command_line& cl, chat_store* store) { return open_store(database_path(cl), store); }

std::string counts_text(const store_counts& c) {
    return std::to_string(c.accounts) + " accounts, " + std::to_string(c.messages) + " messages, " +
           std::to_string(c.program_files) + " program files";
}

// Reads a whole file of at most max bytes. Gives false with the reason in error.
bool read_small_file(const std::string& path, std::size_t max, std::string* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    out->clear();
    char chunk[65536];
    // The last read usually comes up short and fails, yet gcount still holds its bytes. For 70,000
    // bytes the first read gives 65,536, the second fails with 4,464 that are still appended, and
    // the third gives 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        out->append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is given up with at most max + 65,536
        // bytes in memory. A file of exactly max bytes passes.
        if (out->size() > max) {
            *error = path + " is larger than " + std::to_string(max) + " bytes";
            return false;
        }
    }
    // A normal end of file also leaves the stream failed; only bad() tells a real read error.
    // Without this test a half-read file would pass for a whole one.
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

// Creates a new file (never replacing one) with the given mode, whatever the umask.
bool write_new_file(const std::string& path, const std::string& content, mode_t mode, std::string* error) {
    // O_EXCL makes the existence test and the creation one step, so a file that appears after a
    // caller's own check is still not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // open takes the umask's bits out of mode: 0644 under umask 077 would come out as 0600. fchmod
    // sets the bits as asked.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        // write may take only part of the data, so done moves on by what was taken and the loop
        // offers the rest.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too; otherwise a descriptor that takes nothing would
        // loop forever.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The call stands before && ok, here and for close, so both run even after a failed write and
    // the descriptor is not leaked.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The partial file is removed, since O_EXCL would make the next try fail on it.
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
    }
    return ok;
}

// Lets publish read a key file with its closing newline, which keygen writes.
std::string trim_space(const std::string& text) {
    std::size_t a = text.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks ends here; substr from npos would throw.
    if (a == std::string::npos) return "";
    std::size_t b = text.find_last_not_of(" \t\r\n");
    // For " ab\r\n", a is 1 and b is 2, which gives the 2 characters "ab".
    return text.substr(a, b - a + 1);
}

// What follows the last slash, or the whole path without one. A path ending in a slash gives "",
// which publish passes on to its name check.
std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The default is relative to the working directory, so the same command run from another folder
// means another database.
std::string database_path(const command_line& cl) {
    auto it = cl.options.find("db");
    return it != cl.options.end() ? it->second : "./zuvichat-server.db";
}

// Everything is checked and the password hashed before the store is opened, so bad input leaves no
// trace and the slow hash holds no database lock.
int run_add_user(const command_line& cl, std::istream& input) {
    if (cl.operands.size() < 2 || cl.operands.size() > 3) {
        return bad_input("usage: zuvichat-server add-user [--db PATH] NAME ACCT [BALANCE] (password on standard input)");
    }
    const std::string& name = cl.operands[0];
    const std::string& acct = cl.operands[1];
    if (!is_valid_user_name(name)) return bad_input(name_rule_message(name));
    if (!is_valid_acct(acct)) {
        return bad_input("account number \"" + acct + "\" is not 1 to 32 letters, digits, _ or -");
    }
    account_row account;
    account.name = name;
    account.acct = acct;
    if (cl.operands.size() == 3) {
        long long balance = 0;
        if (!parse_count(cl.operands[2], BALANCE_MAX, &balance)) {
            return bad_input("balance \"" + cl.operands[2] + "\" is not a whole number of credits from 0 to " +
                             std::to_string(BALANCE_MAX));
        }
        // No balance record and a balance of 0 are different states: register answers the first
        // with FailRegister2 and the second with FailRegister3.
        account.has_balance = true;
        account.balance = balance;
    }
    std::string password;
    // Taken when the input ends before any character. A blank first line is read successfully and
    // refused as empty further down.
    if (!std::getline(input, password) && password.empty()) {
        return bad_input("no password: give it as the first line of standard input");
    }
    // getline drops only the \n. From input with \r\n line ends the \r would stay, become part of
    // the hash, and the user's real password would not match.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return bad_input("the password is empty");
    // run_authenticated refuses anything longer before it looks at the account, so such a user
    // could never log in.
    if (password.size() > PASSWORD_MAX) {
        return bad_input("the password is longer than " + std::to_string(PASSWORD_MAX) + " bytes");
    }
    if (password.find('\0') != std::string::npos) return bad_input("the password holds a zero byte");
    // sodium_init gives 1 when the library was started before, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return failed("libsodium cannot start");
    account.pw_hash = hash_password(password);
    // Wiped as soon as the hash exists, ahead of the test below, so the failure path is covered
    // too. sodium_memzero is used because a plain memset of memory not read again may be optimized
    // away.
    sodium_memzero(password.data(), password.size());
    if (account.pw_hash.empty()) return failed("cannot hash the password (out of memory)");

    chat_store store;
    if (!open_store(cl, &store)) return EXIT_BAD_INPUT;
    std::string error;
    // true asks for a write transaction. The taken name is found by create_account inside it, so
    // no earlier lookup can go stale before the insert.
    int rc = run_in_transaction(
        store, true, [&](store_session* s) { return store.ops->create_account(s, account); }, &error);
    // Closed before rc is looked at, so each return below leaves the store closed.
    close_chat_store(&store);
    if (rc == STORE_REFUSED) return bad_input("user " + name + " exists already");
    if (rc != STORE_OK) return failed("cannot store the account: " + error);
    std::cout << "added user " << name << " (account " << acct << ", "
              << (account.has_balance ? "balance " + std::to_string(account.balance) : std::string("no balance record"))
              << ")\n";
    return 0;
}

// BALANCE is the new balance itself, not an amount to add.
int run_set_balance(const command_line& cl) {
    if (cl.operands.size() != 2) return bad_input("usage: zuvichat-server set-balance [--db PATH] NAME BALANCE");
    const std::string& name = cl.operands[0];
    if (!is_valid_user_name(name)) return bad_input(name_rule_message(name));
    long long balance = 0;
    if (!parse_count(cl.operands[1], BALANCE_MAX, &balance)) {
        return bad_input("balance \"" + cl.operands[1] + "\" is not a whole number of credits from 0 to " +
                         std::to_string(BALANCE_MAX));
    }
    chat_store store;
    if (!open_store(cl, &store)) return EXIT_BAD_INPUT;
    std::string error;
    int rc = run_in_transaction(
        store, true, [&](store_session* s) { return store.ops->set_balance(s, name, balance); }, &error);
    close_chat_store(&store);
    if (rc == STORE_NOT_FOUND) return bad_input("no user " + name);
    if (rc != STORE_OK) return failed("cannot store the balance: " + error);
    std::cout << "balance of " << name << " is " << balance << "\n";
    return 0;
}

// Writes the secret file first and the public one second, and takes the secret back if the second
// fails, so a failed run does not leave half a pair behind.
int run_keygen(const command_line& cl) {
    if (cl.operands.size() != 2) return bad_input("usage: zuvichat-server keygen PUBLIC_FILE SECRET_FILE");
    const std::string& public_path = cl.operands[0];
    const std::string& secret_path = cl.operands[1];
    if (public_path == secret_path) return bad_input("the public and the secret file must differ");
    struct stat st {};
    // Both paths are looked at before a key is made. write_new_file still refuses a file that
    // appears in between.
    for (const std::string& p : {public_path, secret_path}) {
        if (::stat(p.c_str(), &st) == 0) return bad_input(p + " exists already; keygen never replaces a key");
    }
    if (sodium_init() < 0) return failed("libsodium cannot start");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Two hex digits per byte: the 64-byte secret key becomes 128 digits and a newline.
    std::string secret_hex = b16_text(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)) + "\n";
    sodium_memzero(sk, sizeof sk);
    std::string error;
    bool ok = write_new_file(secret_path, secret_hex, 0600, &error);
    // Before the test of ok, so the hex copy is wiped whether or not the file was written.
    sodium_memzero(secret_hex.data(), secret_hex.size());
    if (!ok) return bad_input(error);
    std::string public_hex = b16_text(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
    if (!write_new_file(public_path, public_hex + "\n", 0644, &error)) {
        ::unlink(secret_path.c_str());
        return bad_input(error);
    }
    std::cout << "public key " << public_hex << "\n";
    return 0;
}

int run_publish(const command_line& cl) {
    if (cl.operands.size() != 1 || cl.options.count("key") == 0) {
        return bad_input("usage: zuvichat-server publish [--db PATH] FILE --key SECRET_FILE");
    }
    const std::string& path = cl.operands[0];
    std::string name = base_name(path);
    program_file_row file;
    file.name = name;
    // The download action parses the requested name with the same function, so a name refused here
    // could not be fetched either. It also fills in the version.
    if (!parse_program_file_name(name, &file.version)) {
        return bad_input("\"" + name +
                         "\" is not a program file name: NAME.VERSION.exe, NAME of letters, digits, _ and -, "
                         "VERSION of digits (e.g. ZuviChat.000018.exe)");
    }
    std::string error;
    if (!read_small_file(path, PROGRAM_FILE_MAX, &file.content, &error)) return bad_input(error);
    if (file.content.empty()) return bad_input(path + " is empty");

    std::string key_text;
    // Far above the 128 digits of a key, yet it stops a wrong file given as --key from being read
    // in whole.
    if (!read_small_file(cl.options.at("key"), 4096, &key_text, &error)) return bad_input(error);
    std::string sk;
    // The length is tested as well, because a public key file is valid hex too but decodes to 32
    // bytes instead of 64.
    bool key_ok = decode_hex(trim_space(key_text), &sk) && sk.size() == crypto_sign_SECRETKEYBYTES;
    sodium_memzero(key_text.data(), key_text.size());
    if (!key_ok) {
        sodium_memzero(sk.data(), sk.size());
        return bad_input(cl.options.at("key") + " is not a secret key made by keygen (" +
                         std::to_string(2 * crypto_sign_SECRETKEYBYTES) + " hex digits)");
    }
    if (sodium_init() < 0) return failed("libsodium cannot start");
    unsigned char sig[crypto_sign_BYTES];
    const auto* sk_bytes = reinterpret_cast<const unsigned char*>(sk.data());
    // The signature covers the name together with the content, so it does not carry over to the
    // same bytes under another name or version.
    const std::string message = program_file_signed_message(name, file.content);
    // The length pointer may be null: an Ed25519 signature always has crypto_sign_BYTES bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_bytes);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // The secret key carries its public key as its second half; this copies it out, so the
    // operator need not name the public file.
    crypto_sign_ed25519_sk_to_pk(pk, sk_bytes);
    sodium_memzero(sk.data(), sk.size());
    // Kept as raw bytes; do_download turns them into hex when a client asks for the name with .sig
    // added.
    file.signature.assign(reinterpret_cast<char*>(sig), sizeof sig);
    // Checks the fresh signature against the key's own public half. A key file of the right length
    // whose halves do not belong together passes the tests above and is caught here, before
    // anything is stored.
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    pk) != 0) {
        return bad_input(cl.options.at("key") + " does not hold a consistent key pair");
    }

    chat_store store;
    if (!open_store(cl, &store)) return EXIT_BAD_INPUT;
    int rc = run_in_transaction(
        store, true, [&](store_session* s) { return store.ops->put_program_file(s, file); }, &error);
    close_chat_store(&store);
    if (rc != STORE_OK) return failed("cannot store the program file: " + error);
    std::cout << "published " << name << " (version " << file.version << ", " << file.content.size()
              << " bytes), signed by public key " << b16_text(std::string_view(reinterpret_cast<char*>(pk), sizeof pk))
              << "\n";
    return 0;
}

int run_migrate(const command_line& cl) {
    if (!cl.operands.empty()) return bad_input("usage: zuvichat-server migrate [--db PATH]");
    chat_store store;
    if (!open_store(cl, &store)) return EXIT_BAD_INPUT;
    close_chat_store(&store);
    std::cout << "database " << database_label(database_path(cl)) << " is at schema version "
              << chat_store_schema_version(database_path(cl)) << "\n";
    return 0;
}

int run_copy_db(const command_line& cl) {
    if (!cl.operands.empty() || cl.options.count("from") == 0 || cl.options.count("to") == 0) {
        return bad_input("usage: zuvichat-server copy-db --from DB --to DB [--force]");
    }
    const std::string& from = cl.options.at("from");
    const std::string& to = cl.options.at("to");
    if (from == to) return bad_input("--from and --to name the same database");
    struct stat st {};
    if (!is_postgres_database(from) && ::stat(from.c_str(), &st) != 0) {
        return bad_input("no database at " + from + " to copy from");  // opening it would make an empty one
    }
    chat_store source, destination;
    if (!open_store(from, &source)) return EXIT_BAD_INPUT;
    if (!open_store(to, &destination)) {
        close_chat_store(&source);
        return EXIT_BAD_INPUT;
    }
    store_counts copied;
    std::string error;
    bool refused = false;
    bool ok = copy_store(source, destination, cl.options.count("force") != 0, &copied, &error, &refused);
    close_chat_store(&source);
    close_chat_store(&destination);
    if (!ok) return refused ? bad_input("copy-db: " + error) : failed("copy-db: " + error);
    std::cout << "copied " << counts_text(copied) << " from " << database_label(from) << " to " << database_label(to)
              << "; the counts match\n";
    return 0;
}
