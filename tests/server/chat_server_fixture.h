// The chat protocol tests' fixture: a real server on a real SQLite file with four accounts
// (alice and bob with balances, carol without a balance record, dave at zero), and the helpers
// that ask it as the client does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server_test_support.h"

// A password with every character a form decoder would trip over, and the separators themselves.
inline const std::string ALICE_PW = "p&w%3D=,x%2Cacct%3D9%2Cchatwith%3Dbob";
inline const std::string BOB_PW = "bob-secret";
inline const std::string MSG_A = "6a67" + std::string(60, 'a') + "0123456789";  // a b16 text
inline const std::string MSG_B = "6a67ffee";

class ChatServer : public ::testing::Test {
protected:
    void SetUp() override {
        start_test_server(&server, dir.path + "/chat.db", options());
        add_account(&server, "alice", ALICE_PW, "1001", 10);
        add_account(&server, "bob", BOB_PW, "1002", 5);
        add_account(&server, "carol", "carol-pw", "1003", -1);  // no balance record
        add_account(&server, "dave", "dave-pw", "1004", 0);
    }
    void TearDown() override { stop_test_server(&server); }
    virtual http_listener_options options() { return {}; }

    std::string ask(const std::string& body) { return reply_body(post(server.port, body)); }
    std::string status(const std::string& body) { return status_of(ask(body)); }

    std::string alice(const std::string& key = "", const std::string& partner = "") {
        return regdata("alice", ALICE_PW, "1001", key, partner);
    }
    std::string bob(const std::string& key = "", const std::string& partner = "") {
        return regdata("bob", BOB_PW, "1002", key, partner);
    }

    temp_dir dir;
    test_server server;
};

// The balance as the client reads it: after "Balance=" up to the first "." of the text.
inline std::string client_balance(const std::string& status) {
    std::size_t at = status.find("Balance=");
    std::size_t dot = status.find('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at + 8) return "";
    return status.substr(at + 8, dot - at - 8);
}

