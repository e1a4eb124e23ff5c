// What the chat store tests share (chat_store_test.cpp, postgres_store_test.cpp): an account
// row to store, and a database name for the running test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/chat_store.h"

inline account_row account(const std::string& name, long long balance) {
    account_row a;
    a.name = name;
    a.acct = "1";
    a.pw_hash = "$argon2id$placeholder";
    a.has_balance = balance >= 0;
    a.balance = balance >= 0 ? balance : 0;
    return a;
}

// A database name of the running test: its name in lower case, other characters as "_".
inline std::string database_name_of_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
    }
    return name.substr(0, 60);
}
