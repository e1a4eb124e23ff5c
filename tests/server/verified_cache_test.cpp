// The verified-password cache kept across a graceful restart: a server given the file of the
// last one answers its users without an Argon2id check, and a file that is damaged, or that
// someone else could have written, is never used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "server/store_transaction.h"
#include "server/verified_cache_file.h"
#include "server_test_support.h"

namespace {

// Two test servers run one after the other on the same database file, so the second starts with
// nothing but the database and, if a test loads it, the saved cache. The fixture lets the first
// server verify bob through one poll and then stops it; a test saves that cache to a file, may
// alter it, and loads it into the second server. Whether the entry took effect shows in the
// request's cost class and in the count of hash checks. Saving has to come before start_second,
// which reads the file.
const std::string POLL = "a=retrievingchattext&regdata=" + regdata("bob", "bob-pw", "1002", "chatwith", "alice");

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class VerifiedCache : public ::testing::Test {
protected:
    void SetUp() override {
        start_test_server(&first, dir.path + "/chat.db");
        add_account(&first, "bob", "bob-pw", "1002", 5);
        ASSERT_EQ(status_of(handle_chat_request(&first.state, POLL, "127.0.0.1", std::chrono::steady_clock::now()).body),
                  "NO");
        // The tests save first.state.passwords after this stop, so the cache in the state has to
        // outlive the running server.
        stop_test_server(&first);
    }

    // A second server on the same database, its cache loaded from path before any request.
    void start_second(const std::string& path, bool expect_loaded) {
        start_test_server(&second, dir.path + "/chat.db");
        std::size_t entries = 0;
        std::string error;
        // The result is true both for a file that was taken over and for one that does not exist;
        // false is kept for a file that was refused.
        EXPECT_EQ(load_verified_cache(&second.state.passwords, path, &entries, &error), expect_loaded) << error;
    }
    void TearDown() override { stop_test_server(&second); }

    temp_dir dir;
    test_server first, second;
    const std::string path = dir.path + "/chat.db-verified";
};

TEST_F(VerifiedCache, ARestartedServerAnswersAVerifiedUserWithoutAHash) {
    std::size_t entries = 0;
    std::string error;
    ASSERT_TRUE(save_verified_cache(&first.state.passwords, path, &entries, &error)) << error;
    // Only bob has made a request on the first server, so his is the one entry to save.
    EXPECT_EQ(entries, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(path).find("bob-pw"), std::string::npos);

    start_second(path, true);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);  // used once, then gone
    EXPECT_EQ(classify_chat_request(&second.state, POLL, "127.0.0.1"), request_cost::fast);
    // The count takes no server argument and keeps running, so only its change across the next
    // request says something: an equal count means that no hash check was made.
    const std::uint64_t checks = password_hash_checks();
    EXPECT_EQ(status_of(handle_chat_request(&second.state, POLL, "127.0.0.1", std::chrono::steady_clock::now()).body),
              "NO");
    EXPECT_EQ(password_hash_checks(), checks);
    // Another password for the same name is not taken for the verified one.
    const std::string guess = "a=register&regdata=" + regdata("bob", "guess", "1002");
    // Bob's name is in the cache, yet the guess is still classed as needing the hash, so a hit
    // depends on the password as well as on the name.
    EXPECT_EQ(classify_chat_request(&second.state, guess, "127.0.0.1"), request_cost::password_hash);
    EXPECT_EQ(status_of(handle_chat_request(&second.state, guess, "127.0.0.1", std::chrono::steady_clock::now()).body),
              "FailRegister1");
}

TEST_F(VerifiedCache, AChangedStoredHashNeedsANewCheck) {
    std::size_t entries = 0;
    std::string error;
    ASSERT_TRUE(save_verified_cache(&first.state.passwords, path, &entries, &error)) << error;
    start_second(path, true);
    const chat_store& store = second.state.store;
    account_row bob;
    ASSERT_EQ(run_in_transaction(store, false, [&](store_session* s) { return store.ops->find_account(s, "bob", &bob); },
                                 &error),
              STORE_OK);
    // The row comes from the database, so its hash is the one bob was verified against. The next
    // line keeps the name and the password and changes only the hash, which must be enough to lose
    // the entry.
    EXPECT_TRUE(password_known_good(&second.state.passwords, "bob", bob.pw_hash, "bob-pw"));
    EXPECT_FALSE(password_known_good(&second.state.passwords, "bob", quick_hash("bob-pw"), "bob-pw"));
}

TEST_F(VerifiedCache, AFileThatIsDamagedOrOpenToOthersIsNotUsed) {
    std::size_t entries = 0;
    std::string error;
    ASSERT_TRUE(save_verified_cache(&first.state.passwords, path, &entries, &error)) << error;
    const std::string good = read_text(path);
    const std::string key_line = good.substr(good.find("key "), good.find('\n', good.find("key ")) - good.find("key "));
    struct bad_case {
        std::string what, text;
        mode_t mode;
        bool removed;
    } cases[] = {
        {"readable by others", good, 0644, true},
        {"writable by the group", good, 0620, true},
        {"another format", "zuvichat-server verified credentials 9\n" + good.substr(good.find('\n') + 1), 0600, true},
        {"a short key", "zuvichat-server verified credentials 1\nkey 00ff\n", 0600, true},
        {"a damaged entry", good + "bob 00 11\n", 0600, true},
        {"a name that is no user name", good + "Bob/x " + std::string(64, 'a') + " " + std::string(64, 'b') + "\n",
         0600, true},
        {"no format line", key_line, 0600, true},
    };
    for (const bad_case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        password_cache cache;
        ASSERT_TRUE(init_password_cache(&cache));
        unsigned char key_before[CACHE_KEY_BYTES];
        std::memcpy(key_before, cache.key, sizeof key_before);
        EXPECT_FALSE(load_verified_cache(&cache, path, &entries, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(cache.verified.empty()) << c.what;
        EXPECT_EQ(std::memcmp(key_before, cache.key, sizeof key_before), 0) << c.what;
        EXPECT_EQ(::access(path.c_str(), F_OK) != 0, c.removed) << c.what;
        ::unlink(path.c_str());
    }
    // No file: nothing to take over, and no error.
    start_second(path, true);
    EXPECT_EQ(classify_chat_request(&second.state, POLL, "127.0.0.1"), request_cost::password_hash);
}

}  // namespace
