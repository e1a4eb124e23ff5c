// Test support for the server client: a fresh working folder that start-up has filled (folders,
// file names, request template pointing at the chat-server double), the window-less dialog,
// a known user and partner, and pacing shortened so exchanges take milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/startup.h"
#include "net/net_pacing.h"
#include "net/net_state.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/text_utils.h"
#include "tests/net/chat_server_double.h"
#include "tests/store/temp_work_folder.h"
#include "ui/recorded_dialog.h"

// Every status-line text set so far, in order.
inline std::vector<std::string> status_lines() {
    std::vector<std::string> out;
    for (const recorded_call& call : recorded_calls_of("set_text")) {
        if (call.id == ID_STATUS_LINE) out.push_back(call.text);
    }
    return out;
}

inline std::vector<recorded_call> message_boxes() { return recorded_calls_of("message"); }

// Fast pacing for tests: no pauses, short limits.
inline void use_test_pacing() {
    g_network_pacing.step_delay_ms = 0;
    g_network_pacing.download_delay_ms = 0;
    g_network_pacing.pass_delay_ms = 1;
    g_network_pacing.tick_ms = 1;
    g_network_pacing.connect_timeout_ms = 300;
    g_network_pacing.receive_idle_timeout_ms = 300;
    g_network_pacing.server_list_refetch_ms = 10'000;
}

inline void set_chat_partner(const char* name, const char* key) {
    std::lock_guard lock(g_app.chat_mutex);
    copy_bounded(g_app.g_chat_user_name, name, SETTINGS_TEXT_CAP);
    copy_bounded(g_app.g_chat_user_key, key, SETTINGS_TEXT_CAP);
}

inline std::string chat_log_text() {
    std::lock_guard lock(g_app.chat_mutex);
    return g_app.g_chat_log;
}

struct net_fixture : ::testing::Test {
    temp_work_folder work;
    const std::string folder = work.path;
    std::unique_ptr<chat_server_double> server;

    void SetUp() override {
        server = std::make_unique<chat_server_double>();
        ::setenv("ZUVICHAT_SERVER_HOST", server->host().c_str(), 1);
        ASSERT_EQ(run_startup([] { return 7; }), 7);
        reset_net_state();
        recorded_dialog_install();
        use_test_pacing();
        allow_network_workers();
        {
            std::lock_guard lock(g_app.settings_mutex);
            copy_bounded(g_app.g_my_user_name, "Bob", SETTINGS_TEXT_CAP);
            copy_bounded(g_app.g_my_user_pw, "s3cret&%pw", SETTINGS_TEXT_CAP);
            copy_bounded(g_app.g_my_acct_num, "12", SETTINGS_TEXT_CAP);
        }
        set_chat_partner("Alice", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        // As if the server list had named the double as the chat server.
        copy_bounded(g_net.g_chat_server, server->host().c_str(), CHAT_SERVER_CAPACITY);
    }

    void TearDown() override {
        server->stop();
        recorded_dialog_uninstall();
        restore_product_pacing();
        ::unsetenv("ZUVICHAT_SERVER_HOST");
    }

    std::string settings(const std::string& name) const { return folder + "/settings/" + name; }
};
