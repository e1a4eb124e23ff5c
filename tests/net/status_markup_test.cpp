// The status markup, the word test and the balance reading.
#include <gtest/gtest.h>

#include <string>

#include "net/net_state.h"
#include "net/status_markup.h"
#include "state/control_ids.h"
#include "state/text_utils.h"
#include "ui/recorded_dialog.h"

namespace {

struct markup_case {
    const char* body;
    const char* status;
};

TEST(status_markup, reads_the_text_between_the_markers) {
    const markup_case cases[] = {
        {"\n[[http_status=YES]]more text", "YES"},
        {"\n[[http_status=Not Online]]", "Not Online"},
        // The first "]]" lies before the opening marker.
        {"\nab]][[http_status=YES]]", ""},
        // No opening marker: from after the leading LF up to the "]]".
        {"\nab]]", "ab"},
        {"\n[[http_status=YES", ""},
        {"", ""},
        {"\n[[http_status=]]", ""},
    };
    reset_net_state();
    for (const markup_case& c : cases) {
        copy_bounded(g_net.gbuf7, "old status", STATUS_TEXT_CAPACITY);
        read_status_markup(c.body, CHANNEL_TSK02);
        EXPECT_STREQ(g_net.gbuf7, c.status) << "body: " << c.body;
    }
}

TEST(status_markup, end_index_points_before_the_closing_marker) {
    reset_net_state();
    read_status_markup("\n[[http_status=YES]]6b66", CHANNEL_TSK02);
    EXPECT_EQ(g_net.status_end, 17);  // "S" of YES; "]]" at 18 and 19, the text after at 20
}

TEST(status_markup, text_contains_is_exact_and_case_sensitive) {
    EXPECT_EQ(text_contains("FailRegister2 FailRegister3", "FailRegister1"), 0);
    EXPECT_EQ(text_contains("FailRegister2 FailRegister3", "FailRegister3"), 1);
    EXPECT_EQ(text_contains("failregister1", "FailRegister1"), 0);
    EXPECT_EQ(text_contains("Fail", "FailRegister1"), 0);
    EXPECT_EQ(text_contains("", "x"), 0);
}

struct balance_case {
    const char* status;
    const char* balance_before;
    const char* balance_after;
};

TEST(status_markup, balance_is_read_up_to_the_first_dot) {
    const balance_case cases[] = {
        {"Registered Balance=12.50", "", "12"},
        {"Balance=7", "3", "3"},            // no "." anywhere: the balance stays
        {"OK. Balance=7.", "3", "3"},       // the first "." comes before the balance
        {"", "5", "5"},
        {"Sent Balance=99.0", "5", "99"},
    };
    recorded_dialog_install();
    for (const balance_case& c : cases) {
        reset_net_state();
        copy_bounded(g_net.gbuf9, c.balance_before, BALANCE_CAPACITY);
        copy_bounded(g_net.gbuf7, c.status, STATUS_TEXT_CAPACITY);
        read_balance();
        EXPECT_STREQ(g_net.gbuf9, c.balance_after) << c.status;
        EXPECT_EQ(recorded_text(ID_BALANCE), std::string("Bal: ") + c.balance_after) << c.status;
    }
    recorded_dialog_uninstall();
}

}  // namespace
