// The chat server's answers to password guessing, over real sockets and a real SQLite file: the
// throttles per address and per account, the hash queue kept for requests that may spend a
// check, and stored hashes of older parameters brought up to date at a good login.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "server/store_transaction.h"
#include "chat_server_fixture.h"
#include "server_test_support.h"

namespace {

TEST_F(ChatServer, RepeatedFailuresFromOneAddressAreRefusedWithoutChecking) {
    const std::string right = "a=register&regdata=" + bob();
    const std::string wrong = "a=register&regdata=" + regdata("bob", "guess", "1002");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < THROTTLE_FREE_FAILURES; ++i) {
        EXPECT_EQ(status_of(handle_chat_request(&server.state, wrong, "10.0.0.7", t0).body), "FailRegister1");
    }
    EXPECT_EQ(status_of(handle_chat_request(&server.state, right, "10.0.0.7", t0).body),
              "FailRegister1 TooManyFailures");
    // The right password from elsewhere still works, and the block ends after its time.
    EXPECT_EQ(status_of(handle_chat_request(&server.state, right, "10.0.0.8", t0).body), "Registered Balance=5.");
    EXPECT_EQ(status_of(handle_chat_request(&server.state, right, "10.0.0.7", t0 + std::chrono::seconds(2)).body),
              "Registered Balance=5.");
}

TEST_F(ChatServer, RandomNamesFromOneAddressAreRefusedWithoutAHashOnceItHasFailedEnough) {
    server.state.throttle.address_free_failures = 3;
    // Ahead of the clock, so that the blocks still hold when classify reads the clock, however
    // slow the dummy checks are on this machine.
    const auto t = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto reg = [&](const std::string& name, const std::string& password, const std::string& acct) {
        return "a=register&regdata=" + regdata(name, password, acct);
    };
    auto answer = [&](const std::string& body, const std::string& address, std::chrono::steady_clock::time_point at) {
        return status_of(handle_chat_request(&server.state, body, address, at).body);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answer(reg("random" + std::to_string(i), "x", "1"), "10.0.0.9", t), "FailRegister1");
    }
    const std::uint64_t checks = password_hash_checks();
    // A new random name, and even bob's right password (never verified yet), get no check.
    for (const std::string& body : {reg("random9", "x", "1"), reg("bob", BOB_PW, "1002")}) {
        EXPECT_EQ(classify_chat_request(&server.state, body, "10.0.0.9"), request_cost::fast);
        EXPECT_EQ(answer(body, "10.0.0.9", t), "FailRegister1 TooManyFailures");
    }
    EXPECT_EQ(password_hash_checks(), checks);

    // Other addresses are not affected; a user verified elsewhere goes on from the blocked one.
    EXPECT_EQ(classify_chat_request(&server.state, reg("random9", "x", "1"), "10.0.0.10"), request_cost::password_hash);
    EXPECT_EQ(answer(reg("bob", BOB_PW, "1002"), "10.0.0.10", t), "Registered Balance=5.");
    const std::uint64_t after_bob = password_hash_checks();
    EXPECT_EQ(classify_chat_request(&server.state, reg("bob", BOB_PW, "1002"), "10.0.0.9"), request_cost::fast);
    EXPECT_EQ(answer(reg("bob", BOB_PW, "1002"), "10.0.0.9", t), "Registered Balance=5.");
    EXPECT_EQ(password_hash_checks(), after_bob);

    // After the block one more check is allowed; its failure doubles the block, and a success
    // of a user does not clear the address.
    EXPECT_EQ(answer(reg("random10", "x", "1"), "10.0.0.9", t + std::chrono::milliseconds(1'100)), "FailRegister1");
    EXPECT_EQ(answer(reg("random11", "x", "1"), "10.0.0.9", t + std::chrono::milliseconds(2'900)),
              "FailRegister1 TooManyFailures");
    EXPECT_EQ(answer(reg("random12", "x", "1"), "10.0.0.9", t + std::chrono::milliseconds(3'200)), "FailRegister1");
}

TEST_F(ChatServer, GuessesFromManyAddressesAreCappedPerAccountWhileTheVerifiedOwnerGoesOn) {
    const auto t = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // see above
    auto answer = [&](const std::string& body, const std::string& address, std::chrono::steady_clock::time_point at) {
        return status_of(handle_chat_request(&server.state, body, address, at).body);
    };
    const std::string right = "a=register&regdata=" + bob();
    auto guess = [](int i) { return "a=register&regdata=" + regdata("bob", "guess" + std::to_string(i), "1002"); };
    auto address = [](int i) { return "10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200); };
    EXPECT_EQ(answer(right, "10.9.9.9", t), "Registered Balance=5.");  // the owner, verified once

    // One guess from each of 60 addresses: the pair and address throttles never engage, the
    // account's does after its tenth failure, and the rest are refused without a hash.
    const std::uint64_t checks = password_hash_checks();
    int refused = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string reply = answer(guess(i), address(i), t);
        EXPECT_TRUE(reply == "FailRegister1" || reply == "FailRegister1 TooManyFailures") << reply;
        refused += reply == "FailRegister1 TooManyFailures";
    }
    EXPECT_EQ(password_hash_checks() - checks, static_cast<std::uint64_t>(THROTTLE_ACCOUNT_FREE_FAILURES));
    EXPECT_EQ(refused, 60 - THROTTLE_ACCOUNT_FREE_FAILURES);
    EXPECT_EQ(classify_chat_request(&server.state, guess(99), address(99)), request_cost::fast);

    // The owner's verified password goes on from anywhere; another account is not affected;
    // the right password not yet verified (after a restart, say) waits out the block too.
    EXPECT_EQ(answer(right, "10.9.9.9", t), "Registered Balance=5.");
    EXPECT_EQ(answer(right, "10.30.0.1", t), "Registered Balance=5.");
    EXPECT_EQ(answer("a=register&regdata=" + alice(), address(61), t), "Registered Balance=10.");
    EXPECT_EQ(password_hash_checks() - checks, static_cast<std::uint64_t>(THROTTLE_ACCOUNT_FREE_FAILURES) + 1);
    const std::string other_pw = "a=register&regdata=" + regdata("bob", "guess-after", "1002");
    EXPECT_EQ(answer(other_pw, address(62), t), "FailRegister1 TooManyFailures");

    // After the block one check; its failure doubles the wait (1 s, then 2 s).
    EXPECT_EQ(answer(guess(100), address(100), t + std::chrono::milliseconds(1'100)), "FailRegister1");
    EXPECT_EQ(answer(guess(101), address(101), t + std::chrono::milliseconds(2'900)), "FailRegister1 TooManyFailures");
    EXPECT_EQ(answer(guess(102), address(102), t + std::chrono::milliseconds(3'200)), "FailRegister1");
    EXPECT_EQ(password_hash_checks() - checks, static_cast<std::uint64_t>(THROTTLE_ACCOUNT_FREE_FAILURES) + 3);
}

TEST_F(ChatServer, AHashOfOlderParametersIsReplacedAtTheNextGoodLoginAndKeepsWorking) {
    // Cheap stand-ins for the older and the current parameters.
    server.state.passwords.hash_params = argon2_params{32, 2, 1};
    char older[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(older, "erin-pw", 7, 1, 16 * 1024), 0);
    account_row erin;
    erin.name = "erin";
    erin.acct = "1005";
    erin.pw_hash = older;
    erin.has_balance = true;
    erin.balance = 3;
    std::string error;
    ASSERT_EQ(run_in_transaction(server.state.store, true,
                                 [&](store_session* s) { return server.state.store.ops->create_account(s, erin); }, &error),
              STORE_OK);
    auto stored = [&] {
        account_row row;
        run_in_transaction(server.state.store, false,
                           [&](store_session* s) { return server.state.store.ops->find_account(s, "erin", &row); }, &error);
        return row.pw_hash;
    };
    const std::string right = "a=register&regdata=" + regdata("erin", "erin-pw", "1005");
    struct login {
        const char* what;
        std::string body;
        bool forget_verified;  // as a restart without the verified-credential file
        const char* status;
        std::uint64_t checks;
    } logins[] = {
        {"first login", right, false, "Registered Balance=3.", 1},
        {"a poll after it", right, false, "Registered Balance=3.", 0},
        {"a wrong password", "a=register&regdata=" + regdata("erin", "not-it", "1005"), false, "FailRegister1", 1},
        {"after a restart", right, true, "Registered Balance=3.", 1},
    };
    std::string replaced;
    for (const login& l : logins) {
        if (l.forget_verified) server.state.passwords.verified.clear();
        const std::uint64_t before = password_hash_checks();
        EXPECT_EQ(status(l.body), l.status) << l.what;
        EXPECT_EQ(password_hash_checks() - before, l.checks) << l.what;
        if (replaced.empty()) replaced = stored();
        EXPECT_EQ(stored(), replaced) << l.what;  // replaced once, then left alone
    }
    EXPECT_NE(replaced, older);
    EXPECT_EQ(replaced.find("$argon2id$v=19$m=32,t=2,p=1$"), 0u) << replaced;
    EXPECT_EQ(crypto_pwhash_str_verify(replaced.c_str(), "erin-pw", 7), 0);
}

TEST_F(ChatServer, ClassifySendsOnlyRequestsThatMaySpendAHashToTheHashPool) {
    const std::string poll = "a=retrievingchattext&regdata=" + bob("chatwith", "alice");
    struct cost_case {
        std::string body;
        request_cost cost;
    } before[] = {
        {"a=serverlistplain", request_cost::fast},
        {"a=nosuchaction&regdata=" + bob(), request_cost::fast},
        {"a=register&regdata=garbage", request_cost::fast},
        {"a=register&regdata=" + regdata("No-Such-Name!", "x", "1"), request_cost::fast},  // never a valid name
        {"a=register&regdata=" + regdata("zed", "x", "1"), request_cost::password_hash},  // a dummy check
        {poll, request_cost::password_hash},                                            // not verified yet
    };
    for (const cost_case& c : before) {
        EXPECT_EQ(classify_chat_request(&server.state, c.body, "127.0.0.1"), c.cost) << c.body;
    }
    EXPECT_EQ(status(poll), "NO");
    EXPECT_EQ(classify_chat_request(&server.state, poll, "127.0.0.1"), request_cost::fast);
    // Any action of the same user and password, from anywhere; not another password.
    EXPECT_EQ(classify_chat_request(&server.state, "a=register&regdata=" + regdata("BOB", BOB_PW, "1002"), "10.1.1.1"),
              request_cost::fast);
    EXPECT_EQ(classify_chat_request(&server.state, "a=register&regdata=" + regdata("bob", "guess", "1002"), "10.1.1.1"),
              request_cost::password_hash);
}

}  // namespace
