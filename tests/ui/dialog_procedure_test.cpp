// The dialog procedure and the page commands against the window-less recorder: visibility
// sets, the opening steps, command routing, "Send" with its refusals, the conversation, the
// server boxes and the task slots each command sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_sets.h"
#include "recorded_window.h"
#include "net/outgoing_queue.h"
#include "net/sign_off.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "tests/store/temp_work_folder.h"
#include "ui/dialog_template.h"
#include "ui/pages/page_commands.h"

namespace {

// Fixture for the tests below. They set fields of g_app directly, drive the dialog by clicks,
// typed text and commands, and then read back both g_app and what the recorder noted. Since g_app
// is shared by the whole process, each test depends on the reset in SetUp rather than on what an
// earlier test left.
class dialog_procedure : public ::testing::Test {
protected:
    // The test framework runs this once before each test. Tests that loop over a table also call
    // it by hand, or repeat its two steps, so that each row starts from the startup state with a
    // fresh recorder.
    void SetUp() override {
        reset_as_after_startup();
        recorded_dialog_install(route_to_dialog);
    }
    void TearDown() override { recorded_dialog_uninstall(); }

    // Needs the route installed in SetUp, since that is how a click on the recorder reaches the
    // dialog's own command code.
    static void click(int id) { dlg_click(id); }
};

// What the user saw and heard, in order: "sound:<file>" and "message:<caption>".
std::vector<std::string> feedback() {
    std::vector<std::string> seen;
    // Reads the whole call log since the last install or clear, so a test that clicks several
    // times gets the feedback of all of them and looks at back() for the newest. For a message
    // call the caption is in extra and the body in text.
    for (const recorded_call& call : recorded_calls()) {
        if (call.op == "play_sound") seen.push_back("sound:" + call.text);
        if (call.op == "message") seen.push_back("message:" + call.extra);
    }
    return seen;
}

// Walks every ordered pair of pages and compares each control with the page's set in both
// directions. A control that a page forgets to hide fails here, as does one it forgets to show.
TEST_F(dialog_procedure, every_state_shows_exactly_its_controls_whatever_came_before) {
    main_dialog_open(NO_WORKERS);
    // Each page after each other page: a page looks the same whatever was shown before.
    for (const page_case& before : page_cases()) {
        for (const page_case& page : page_cases()) {
            // Button 0 means the state has no button leading to it, so it can't be a target of
            // this loop. As the earlier state it clicks nothing, and the target page then follows
            // whatever was shown last.
            if (page.button == 0) continue;
            if (before.button != 0) click(before.button);
            click(page.button);
            for (const control_template& control : DIALOG_CONTROLS) {
                if (ALWAYS_SHOWN.count(control.id) == 1) continue;  // visible from the template on
                EXPECT_EQ(recorded_visible(control.id), page.shown.count(control.id) == 1)
                    << page.name << " after " << before.name << ": control " << control.id;
            }
        }
    }
    // Never hidden, and never shown by any state.
    for (const recorded_call& call : recorded_calls_of("show")) {
        // Checks the logged calls instead of the final visibility, so a control that is shown and
        // hidden again within one click is caught too. Controls in ALWAYS_SHOWN may get no show
        // call at all, while those in NEVER_SHOWN may get calls that hide them.
        EXPECT_EQ(ALWAYS_SHOWN.count(call.id), 0u) << call.id;
        if (NEVER_SHOWN.count(call.id) == 1) {
            EXPECT_EQ(call.value, 0) << call.id;
        }
    }
}

TEST_F(dialog_procedure, opening_shows_start_page_totals_and_version_then_asks_for_server_list) {
    // Must be filled before the dialog opens, because opening copies these totals to the status
    // line.
    std::strcpy(g_app.g_addr_book_totals, "AddrBk Scan. Found: 0 files.  AddrBk Tot Entries: 0   Tot Leng: 0");
    main_dialog_open(NO_WORKERS);
    for (const control_template& control : DIALOG_CONTROLS) {
        if (ALWAYS_SHOWN.count(control.id) == 1) continue;
        EXPECT_EQ(recorded_visible(control.id), page_cases()[0].shown.count(control.id) == 1) << control.id;
    }
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), g_app.g_addr_book_totals);
    EXPECT_EQ(recorded_text(ID_VERSION), "Ver 17");
    EXPECT_EQ(g_app.g_get_server_list.load(), 1);
}

// The welcome needs both conditions: no saved user name and an empty address book. With either a
// name such as "alice" or 2 entries, the control stays hidden and its text stays empty.
TEST_F(dialog_procedure, a_first_start_is_welcomed_with_settings_before_the_address_book) {
    struct welcome_case {
        const char* what;
        const char* user_name;
        int entries;
        bool welcomed;
    };
    const welcome_case cases[] = {
        {"empty folder", NO_DATA_ON_DISK, 0, true},
        {"settings saved", "alice", 0, false},
        {"address book filled", NO_DATA_ON_DISK, 2, false},
    };
    for (const welcome_case& c : cases) {
        // Repeats the SetUp steps for each row, so a welcome text from the first row can't still
        // be there when the second expects none.
        reset_as_after_startup();
        recorded_dialog_install(route_to_dialog);
        std::strcpy(g_app.g_my_user_name, c.user_name);
        g_app.g_addr_book_entries = c.entries;
        main_dialog_open(NO_WORKERS);
        EXPECT_EQ(recorded_visible(ID_WELCOME), c.welcomed) << c.what;
        const std::string welcome = recorded_text(ID_WELCOME);
        if (!c.welcomed) {
            EXPECT_EQ(welcome, "") << c.what;
            continue;
        }
        const std::size_t settings = welcome.find("Settings:");
        const std::size_t address_book = welcome.find("Address Book:");
        // Both positions must be asserted before they are compared: npos is the largest size_t, so
        // a missing "Address Book:" would otherwise satisfy the "less than" check.
        ASSERT_NE(settings, std::string::npos) << welcome;
        ASSERT_NE(address_book, std::string::npos) << welcome;
        EXPECT_LT(settings, address_book);
        EXPECT_NE(welcome.find("Save All Settings On This Page"), std::string::npos);
        EXPECT_NE(welcome.find("I Want To Chat With Above User"), std::string::npos);
    }
}

TEST_F(dialog_procedure, the_caption_follows_the_user_and_the_chosen_partner) {
    // The UTF-8 bytes of an en dash with a space on each side. A hex escape runs on as long as hex
    // digits follow, so the space after \x93 also ends it.
    const std::string dash = " \xE2\x80\x93 ";
    // The test clicks the button that saves the settings, so the settings directory is first
    // pointed at a temporary folder. The path is given a trailing slash, and the folder object has
    // to live until the last click.
    temp_work_folder work;
    std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%s/", work.path.c_str());
    std::strcpy(g_app.g_my_user_name, "alice");
    main_dialog_open(NO_WORKERS);
    EXPECT_EQ(recorded_title(), "ZuviChat" + dash + "alice");

    click(ID_PAGE_ADDRESS_BOOK);
    // The boxes are filled after the click on the page button, since opening the address book page
    // empties them.
    recorded_user_types(ID_ADDR_NAME, "bob");
    recorded_user_types(ID_ADDR_KEY, "K1");
    click(ID_CHAT_WITH_USER);
    EXPECT_EQ(recorded_title(), "ZuviChat" + dash + "alice, chatting with bob");
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "Now chatting with bob");

    // The name typed on the Settings page counts once saved.
    click(ID_PAGE_SETTINGS);
    // Typing alone is not enough for the caption: the name is taken over by the save. The partner
    // chosen earlier has to survive that save.
    recorded_user_types(ID_MY_USER_NAME, "alice2");
    click(ID_SAVE_SETTINGS);
    EXPECT_EQ(recorded_title(), "ZuviChat" + dash + "alice2, chatting with bob");

    click(ID_CLEAR_CHAT_USER);
    EXPECT_EQ(recorded_title(), "ZuviChat" + dash + "alice2");

    // Choosing with empty boxes sets no partner: nothing says "now chatting".
    click(ID_PAGE_ADDRESS_BOOK);
    // A marker text: if the refused choice wrote anything to the status line, "before" would be
    // gone.
    dlg_set_text(ID_STATUS_LINE, "before");
    click(ID_CHAT_WITH_USER);
    EXPECT_EQ(recorded_title(), "ZuviChat" + dash + "alice2");
    EXPECT_EQ(recorded_text(ID_STATUS_LINE), "before");
}

// A flag counts as set when it equals 1, not when it is merely nonzero. Stored values 1, 5 and 0
// therefore give boxes 1, 0 and 0.
TEST_F(dialog_procedure, settings_page_shows_the_settings_and_checks_only_flags_equal_to_one) {
    std::strcpy(g_app.g_my_user_name, "alice");
    std::strcpy(g_app.g_my_user_pw, "secret");
    std::strcpy(g_app.g_my_acct_num, "No data on disk");
    g_app.g_use_serv1.store(1);
    g_app.g_use_serv2.store(5);  // a settings file holding 5
    g_app.g_use_serv3.store(0);
    // Checked beforehand so that the 0 expected later proves the page writes the unchecked state
    // as well.
    recorded_user_checks(ID_USE_SERVER_3, 1);
    click(ID_PAGE_SETTINGS);
    EXPECT_EQ(recorded_text(ID_MY_USER_NAME), "alice");
    EXPECT_EQ(recorded_text(ID_MY_PW), "secret");
    EXPECT_EQ(recorded_text(ID_MY_ACCT_NUM), "No data on disk");
    EXPECT_EQ(recorded_check(ID_USE_SERVER_1), 1);
    EXPECT_EQ(recorded_check(ID_USE_SERVER_2), 0);
    EXPECT_EQ(recorded_check(ID_USE_SERVER_3), 0);  // set explicitly, not left as it was
}

TEST_F(dialog_procedure, chat_page_shows_partner_and_address_book_page_empties_its_boxes) {
    // Set directly in the program's state, without the address book page, so the chat page has to
    // fetch name and key when it opens.
    set_partner("bob", "K1");
    click(ID_PAGE_CHAT);
    EXPECT_EQ(recorded_text(ID_CHAT_NAME), "bob");
    EXPECT_EQ(recorded_text(ID_CHAT_KEY), "K1");
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "Not Online");
    recorded_user_types(ID_ADDR_NAME, "half-typed");
    recorded_user_types(ID_ADDR_KEY, "abc");
    // The second pass clicks the button of the page already open, which must leave the boxes just
    // as empty.
    for (int time = 0; time < 2; ++time) {
        click(ID_PAGE_ADDRESS_BOOK);
        EXPECT_EQ(recorded_text(ID_ADDR_NAME), "");
        EXPECT_EQ(recorded_text(ID_ADDR_KEY), "");
    }
}

// main_dialog_command returns 1 for an id it handles and 0 for one it does not. The test calls it
// directly, so no button has to be visible for its command to run.
TEST_F(dialog_procedure, enter_and_hidden_buttons_reach_their_commands) {
    // The OK id of the Enter key clicks "Send".
    EXPECT_EQ(main_dialog_command(ID_OK_CLOSE), 1);
    const auto clicks = recorded_calls_of("click");
    ASSERT_FALSE(clicks.empty());
    EXPECT_EQ(clicks[0].id, ID_SEND);
    EXPECT_EQ(feedback().size(), 6u);  // Send ran: three refusals with their sounds

    struct slot_case {
        int id;
        std::atomic<int>* slot;
        int value;
    };
    const slot_case cases[] = {
        {ID_REGISTER_HIDDEN, &g_app.g_task_account, 1}, {ID_DOWNLOAD_NOW, &g_app.g_task_download, 6},
        {ID_CHECK_UPDATES, &g_app.g_task_list, 7},      {ID_QUIT, &g_app.g_task_unregister, 22},
        {ID_GENERATE_KEY, &g_app.g_key_request, 1},
    };
    // Each slot is zeroed first, so the value read afterwards comes from this command and not from
    // an earlier one.
    for (const slot_case& c : cases) {
        c.slot->store(0);
        EXPECT_EQ(main_dialog_command(c.id), 1) << c.id;
        EXPECT_EQ(c.slot->load(), c.value) << c.id;
    }
    // Ids without a handler: static texts, edit boxes, the "Clear" button, the gap in the ids.
    for (int id : {ID_ADDR_HEADING, ID_TYPING, ID_CLEAR_UNUSED, 4044, ID_KEY_WORKER_TICK, 2}) {
        EXPECT_EQ(main_dialog_command(id), 0) << id;
    }
}

// The close box and the Quit button both put 22 into the unregister slot, but they differ in the
// result: 0 here, 1 for Quit. Unchecking the online box uses the same slot with the value 2.
TEST_F(dialog_procedure, close_box_asks_for_the_sign_off_and_ends_with_zero) {
    main_dialog_close();
    EXPECT_EQ(g_app.g_task_unregister.load(), 22);
    EXPECT_TRUE(sign_off_asked());
    EXPECT_EQ(sign_off_result(), 0);
    EXPECT_EQ(recorded_end_result(), 0);
}

// The answer decides the fate of the waiting messages, not whether the program quits: 22 is set in
// all four rows. "No" leaves both messages queued and marked as waiting; "Yes" empties the queue
// and changes the mark of both blocks in the conversation.
TEST_F(dialog_procedure, quit_and_close_ask_about_waiting_messages_and_keep_them_unless_told) {
    struct quit_case {
        const char* name;
        int command;  // 0: the close box
        int answer;
        int left;
    };
    const quit_case cases[] = {
        {"quit, kept", ID_QUIT, MESSAGE_ANSWER_NO, 2},
        {"quit, discarded", ID_QUIT, MESSAGE_ANSWER_YES, 0},
        {"close, kept", 0, MESSAGE_ANSWER_NO, 2},
        {"close, discarded", 0, MESSAGE_ANSWER_YES, 0},
    };
    for (const quit_case& c : cases) {
        SetUp();
        g_app.g_i_am_online.store(1);
        set_partner("bob", "K1");
        for (const char* text : {"one", "two"}) {
            recorded_user_types(ID_TYPING, text);
            click(ID_SEND);
        }
        ASSERT_EQ(outgoing_count(), 2) << c.name;
        // The answer has to be lined up before the click, because the question is asked and
        // answered while the command runs.
        recorded_answer_messages({c.answer});
        if (c.command == 0) {
            main_dialog_close();
        } else {
            click(c.command);
        }
        const auto boxes = recorded_calls_of("message");
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes[0].extra, "Messages Not Sent Yet") << c.name;
        EXPECT_NE(boxes[0].text.find("2 messages are not sent yet"), std::string::npos) << c.name;
        // The recorder notes the kind of box in value: 1 for a question, 0 for plain information
        // as in the send refusals.
        EXPECT_EQ(boxes[0].value, 1) << "a question: " << c.name;
        EXPECT_EQ(outgoing_count(), c.left) << c.name;
        // Both blocks carry the same mark, since the answer applies to the whole queue and not to
        // single messages.
        const char* mark = c.left == 0 ? "[not sent: discarded]" : "[waiting]";
        EXPECT_EQ(chat_log(), std::string("\r\n=== ME ===  ") + mark + "\r\none\r\n=== ME ===  " + mark + "\r\ntwo")
            << c.name;
        EXPECT_EQ(g_app.g_task_unregister.load(), 22) << c.name;
        // Asked once: the close box after Quit (or a second close) finds the answer given.
        recorded_clear_calls();
        main_dialog_close();
        EXPECT_TRUE(recorded_calls_of("message").empty()) << c.name;
        // In the rows where messages were kept, 2 are still waiting at this point, so it is the
        // earlier answer and not an empty queue that prevents a second question.
        EXPECT_EQ(outgoing_count(), c.left) << c.name;
    }
    // Nothing waiting: no question.
    SetUp();
    click(ID_QUIT);
    EXPECT_TRUE(recorded_calls_of("message").empty());
    EXPECT_EQ(sign_off_result(), 1);
}

// One row of the refusal table. The feedback field lists the exact sounds and captions in order,
// so an extra, missing or swapped one fails.
struct send_case {
    const char* name;
    bool online;
    const char* typed;
    bool partner;
    std::vector<std::string> feedback;
};

// The checks run in the order online, text, partner, and a failed one does not stop those after
// it: with nothing right, the user gets three sounds and three messages from a single click. One
// failure is enough to refuse the send, which must then leave the slot, box, conversation and
// queue untouched.
TEST_F(dialog_procedure, send_runs_every_check_in_order_and_refuses_on_any) {
    const std::string not_online_sound = std::string("sound:") + SOUND_NOT_ONLINE;
    const std::string missing_sound = std::string("sound:") + SOUND_MISSING_INPUT;
    const std::vector<send_case> cases = {
        {"nothing right", false, "", false,
         {not_online_sound, "message:You Are Not On Line", missing_sound, "message:No Text Input", missing_sound,
          "message:No chat User Has Been Set"}},
        {"only offline", false, "hello", true, {not_online_sound, "message:You Are Not On Line"}},
        {"only no text", true, "", true, {missing_sound, "message:No Text Input"}},
        {"only no partner", true, "hello", false, {missing_sound, "message:No chat User Has Been Set"}},
    };
    for (const send_case& c : cases) {
        SetUp();
        g_app.g_i_am_online.store(c.online ? 1 : 0);
        // Without this call no partner is set, because the reset in SetUp leaves none.
        if (c.partner) set_partner("bob", "K1");
        recorded_user_types(ID_TYPING, c.typed);
        click(ID_SEND);
        EXPECT_EQ(feedback(), c.feedback) << c.name;
        EXPECT_EQ(g_app.g_task_send.load(), 0) << c.name;
        EXPECT_EQ(recorded_text(ID_TYPING), c.typed) << c.name;
        EXPECT_EQ(chat_log(), "") << c.name;
        EXPECT_EQ(outgoing_count(), 0) << c.name;
    }
}

// A refusal must not disturb a message accepted earlier. The conversation is compared with a copy
// taken after the first send, so a changed mark on the waiting block would show up too.
TEST_F(dialog_procedure, a_refused_send_while_one_waits_changes_neither_the_queue_nor_the_box) {
    g_app.g_i_am_online.store(1);
    set_partner("bob", "K1");
    recorded_user_types(ID_TYPING, "first");
    click(ID_SEND);
    ASSERT_EQ(outgoing_count(), 1);
    const std::string after_first = chat_log();

    click(ID_SEND);  // Enter again on the emptied box
    EXPECT_EQ(feedback().back(), "message:No Text Input");
    g_app.g_i_am_online.store(0);
    recorded_user_types(ID_TYPING, "typed while offline");
    click(ID_SEND);
    EXPECT_EQ(feedback().back(), "message:You Are Not On Line");

    EXPECT_EQ(outgoing_count(), 1);
    EXPECT_EQ(chat_log(), after_first);
    EXPECT_EQ(recorded_text(ID_TYPING), "typed while offline");
}

// The limit is inclusive: exactly TYPED_TEXT_CAPACITY characters are accepted, and one more is
// refused as a whole instead of being shortened. The refused text stays in the box, where the user
// can cut it.
TEST_F(dialog_procedure, the_whole_box_goes_in_and_a_longer_text_is_refused_whole) {
    g_app.g_i_am_online.store(1);
    set_partner("bob", "K1");
    const std::string longest(TYPED_TEXT_CAPACITY, 'w');
    recorded_user_types(ID_TYPING, longest);
    click(ID_SEND);
    EXPECT_EQ(outgoing_count(), 1);
    EXPECT_EQ(chat_log(), "\r\n=== ME ===  [waiting]\r\n" + longest);

    const std::string longer(TYPED_TEXT_CAPACITY + 1, 'v');
    recorded_user_types(ID_TYPING, longer);
    click(ID_SEND);
    EXPECT_EQ(outgoing_count(), 1);
    EXPECT_EQ(recorded_text(ID_TYPING), longer);
    // Comparing find with 0 is a "starts with" check: it fails when the text is missing and also
    // when it begins later in the line.
    EXPECT_EQ(recorded_text(ID_STATUS_LINE).find("Not sent: the text is longer than 20000 characters"), 0u);
}

// A full queue refuses the new message instead of dropping an old one. Nothing takes messages out
// during this test, so every accepted send stays counted.
TEST_F(dialog_procedure, a_send_beyond_the_queue_bound_is_refused_and_keeps_the_box) {
    g_app.g_i_am_online.store(1);
    set_partner("bob", "K1");
    for (int i = 0; i < OUTGOING_QUEUE_MESSAGES; ++i) {
        recorded_user_types(ID_TYPING, "m" + std::to_string(i));
        click(ID_SEND);
    }
    ASSERT_EQ(outgoing_count(), OUTGOING_QUEUE_MESSAGES);
    const std::string log = chat_log();
    recorded_user_types(ID_TYPING, "one too many");
    click(ID_SEND);
    EXPECT_EQ(outgoing_count(), OUTGOING_QUEUE_MESSAGES);
    EXPECT_EQ(chat_log(), log);
    EXPECT_EQ(recorded_text(ID_TYPING), "one too many");
    EXPECT_EQ(recorded_text(ID_STATUS_LINE).find("Not sent: 200 messages"), 0u);
}

TEST_F(dialog_procedure, message_texts_of_the_refusals) {
    click(ID_SEND);
    const auto messages = recorded_calls_of("message");
    // An assertion, because the lines below index the first three entries and would read past the
    // end if there were fewer.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "Click the Checkbox to put yourself On Line");
    EXPECT_EQ(messages[1].text,
              "Type Your Message In The Box Labeled: \r\n TYPE YOUR CHAT TEXT BELOW, THEN CLICK SEND BUTTON");
    EXPECT_EQ(messages[2].text, "Please Go To Address Book Tab and Set a User To Chat With.");
    for (const recorded_call& m : messages) EXPECT_EQ(m.value, 0) << "information kind";
}

// The placeholder for "no partner" is recognised whatever its letter case, so here an
// all-lowercase one is refused although a key is set. The send command and the online check both
// have to apply this rule.
TEST_F(dialog_procedure, partner_name_not_set_in_any_case_counts_as_none) {
    g_app.g_i_am_online.store(1);
    set_partner("chat username not set", "k");
    recorded_user_types(ID_TYPING, "hi");
    click(ID_SEND);
    EXPECT_EQ(feedback().back(), "message:No chat User Has Been Set");
    EXPECT_EQ(g_app.g_task_send.load(), 0);

    recorded_clear_calls();
    // Starts at 1 so that the refusal has to clear it actively; a handler that merely returned
    // early would fail.
    g_app.g_partner_armed.store(1);
    click(ID_CHECK_ONLINE);
    EXPECT_EQ(g_app.g_partner_armed.load(), 0);
    EXPECT_EQ(g_app.g_task_online.load(), 0);
    const auto messages = recorded_calls_of("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].extra, "User To Chat With, Has Not Been Set");
    EXPECT_EQ(messages[0].text, "Please Click The Address Book Button, To Set A User To Chat With ");

    set_partner("bob", "K1");
    click(ID_CHECK_ONLINE);
    EXPECT_EQ(g_app.g_partner_armed.load(), 1);
    EXPECT_EQ(g_app.g_task_online.load(), 3);
}

TEST_F(dialog_procedure, send_keeps_the_text_as_typed_shows_it_and_empties_the_typing_box) {
    g_app.g_i_am_online.store(1);
    set_partner("bob", "K1");
    recorded_user_types(ID_TYPING, "a\r\nb");
    click(ID_SEND);
    EXPECT_TRUE(feedback().empty());
    EXPECT_EQ(g_app.g_task_send.load(), 4);
    EXPECT_EQ(outgoing_count(), 1);
    // A block is a line break, the heading with its delivery mark, another line break, then the
    // text. The leading break is written even for the first block of an empty conversation.
    EXPECT_EQ(chat_log(), "\r\n=== ME ===  [waiting]\r\na\r\nb");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), chat_log());
    EXPECT_EQ(recorded_text(ID_TYPING), "");
    // Shown, then scrolled to its end.
    const auto calls = recorded_calls();
    int shown_at = -1;
    int scrolled_at = -1;
    // Keeps the last position of each call, so the text being set again after the scroll would
    // fail as well. Starting from -1 lets the first check tell "never happened" from "happened
    // first".
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (calls[i].op == "set_text" && calls[i].id == ID_CONVERSATION) shown_at = i;
        if (calls[i].op == "scroll_to_end" && calls[i].id == ID_CONVERSATION) scrolled_at = i;
    }
    EXPECT_GE(shown_at, 0);
    EXPECT_GT(scrolled_at, shown_at);

    // A second send is accepted while the first still waits, and its block is appended without
    // touching the earlier one.
    recorded_user_types(ID_TYPING, "second");
    click(ID_SEND);
    EXPECT_EQ(chat_log(), "\r\n=== ME ===  [waiting]\r\na\r\nb\r\n=== ME ===  [waiting]\r\nsecond");
    EXPECT_EQ(outgoing_count(), 2);

    // Every script, symbols, emoji and tabs go out as typed; only stray controls are replaced.
    struct typed_case {
        std::string typed, sent;
    };
    // Three rules, one per row: tabs, emoji and existing CR LF pairs pass unchanged; a lone LF
    // becomes CR LF; other control characters such as \x07 and \x1b each become the replacement
    // character U+FFFD, whose UTF-8 bytes are EF BF BD. What follows the escape character, "[0m",
    // is ordinary text and stays.
    const typed_case cases[] = {
        {"Grüße aus Köln, 5 € — привет\r\n😀\tok", "Grüße aus Köln, 5 € — привет\r\n😀\tok"},
        {"one\ntwo", "one\r\ntwo"},
        {"bell\x07 escape\x1b[0m", "bell\xEF\xBF\xBD escape\xEF\xBF\xBD[0m"},
    };
    const std::string heading = "\r\n=== ME ===  [waiting]\r\n";
    for (const typed_case& c : cases) {
        recorded_user_types(ID_TYPING, c.typed);
        click(ID_SEND);
        const std::string log = chat_log();
        // Guards the subtraction below: the sizes are unsigned, so a log that is too short would
        // wrap around to a huge position. The log grows with every row, which is why its tail
        // alone is compared.
        ASSERT_GE(log.size(), heading.size() + c.sent.size()) << c.typed;
        EXPECT_EQ(log.substr(log.size() - c.sent.size() - heading.size()), heading + c.sent) << c.typed;
    }
}

// The heading with its line breaks takes 25 characters. 199,974 + 25 + 1 is exactly 200,000 and
// fits, whereas 199,970 + 25 + 9 is 200,004 and forces a cut. The old text is then halved, 99,985
// characters stay, and the new block brings the log to 100,019.
TEST_F(dialog_procedure, a_full_conversation_keeps_its_second_half_before_the_new_block) {
    struct room_case {
        std::size_t log_length;
        std::size_t typed_length;
        bool cut;
    };
    const room_case cases[] = {
        {199'990, 10, true},    // the typed text reaches the capacity
        {199'970, 9, true},     // it does not, but the block with its heading would not fit
        {199'974, 1, false},    // the block fits exactly
        {150'000, 9, false},
    };
    for (const room_case& c : cases) {
        SetUp();
        g_app.g_i_am_online.store(1);
        set_partner("bob", "K1");
        std::string old_log(c.log_length, 'x');
        // Puts a varying letter at every 997th position. In a plain run of x a cut at the wrong
        // place could show by its length alone; with these marks, wrong content of the right
        // length fails too.
        for (std::size_t i = 0; i < old_log.size(); i += 997) old_log[i] = static_cast<char>('a' + i % 26);
        {
            std::lock_guard lock(g_app.chat_mutex);
            // The extra byte is the terminating zero. The lock ends with this block, before the
            // click runs code that may need the mutex itself.
            std::memcpy(g_app.g_chat_log, old_log.c_str(), old_log.size() + 1);
        }
        const std::string typed(c.typed_length, 't');
        recorded_user_types(ID_TYPING, typed);
        click(ID_SEND);
        // Integer division sets the cut: from 199,990 characters the first 99,995 go and the rest
        // stays.
        const std::string kept = c.cut ? old_log.substr(old_log.size() / 2) : old_log;
        const std::string expected = kept + "\r\n=== ME ===  [waiting]\r\n" + typed;
        const std::string log = chat_log();
        // Compared as a plain condition so that a failure prints the two lengths instead of two
        // texts of up to 200,000 characters.
        EXPECT_TRUE(log == expected) << c.log_length << "+" << c.typed_length << ": length " << log.size()
                                     << ", expected " << expected.size();
    }
}

TEST_F(dialog_procedure, clear_text_empties_the_conversation) {
    {
        // The conversation is written straight into the shared buffer, so its mutex is held for
        // the write and released before the click.
        std::lock_guard lock(g_app.chat_mutex);
        std::strcpy(g_app.g_chat_log, "old talk");
    }
    click(ID_CLEAR_CONVERSATION);
    EXPECT_EQ(chat_log(), "");
    EXPECT_EQ(recorded_text(ID_CONVERSATION), "");
}

TEST_F(dialog_procedure, i_am_online_registers_when_checked_and_unregisters_when_unchecked) {
    // The box is given its new state before the click, because the handler acts on the state it
    // finds. Going offline puts 2 into the unregister slot, going online puts 1 into the account
    // slot.
    recorded_user_checks(ID_I_AM_ONLINE, 0);
    click(ID_I_AM_ONLINE);
    EXPECT_EQ(g_app.g_i_am_online.load(), 0);
    EXPECT_EQ(g_app.g_task_unregister.load(), 2);
    EXPECT_EQ(g_app.g_task_account.load(), 0);
    recorded_user_checks(ID_I_AM_ONLINE, 1);
    click(ID_I_AM_ONLINE);
    EXPECT_EQ(g_app.g_i_am_online.load(), 1);
    EXPECT_EQ(g_app.g_task_account.load(), 1);
    EXPECT_TRUE(recorded_calls_of("message").empty());
}

// One row of the server box table. The expected values apply to the boxes and to the stored flags
// alike.
struct server_case {
    const char* name;
    int checked_before[3];
    int clicked;
    int checked_after_click[3];  // the boxes once the click has toggled the clicked one
    int expected[3];
};

// A box that has just been checked wins and the others are cleared: with box 2 set, clicking box 1
// gives {1, 1, 0}, which becomes {1, 0, 0}. Unchecking clears nothing else, so {0, 0, 0} is a
// valid outcome and no server has to be chosen.
TEST_F(dialog_procedure, server_boxes_keep_at_most_one_checked) {
    const server_case cases[] = {
        {"switch 2 to 1", {0, 1, 0}, ID_USE_SERVER_1, {1, 1, 0}, {1, 0, 0}},
        {"switch 1 to 3", {1, 0, 0}, ID_USE_SERVER_3, {1, 0, 1}, {0, 0, 1}},
        {"uncheck the only one", {0, 1, 0}, ID_USE_SERVER_2, {0, 0, 0}, {0, 0, 0}},
        {"uncheck one of two leaves the other", {1, 1, 0}, ID_USE_SERVER_2, {1, 0, 0}, {1, 0, 0}},
    };
    const int ids[3] = {ID_USE_SERVER_1, ID_USE_SERVER_2, ID_USE_SERVER_3};
    for (const server_case& c : cases) {
        SetUp();
        for (int i = 0; i < 3; ++i) recorded_user_checks(ids[i], c.checked_after_click[i]);
        click(c.clicked);
        // The flags are read along with the boxes because both must change in the same click;
        // otherwise the dialog would show one server while the program's state names another.
        const int flags[3] = {g_app.g_use_serv1.load(), g_app.g_use_serv2.load(), g_app.g_use_serv3.load()};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(recorded_check(ids[i]), c.expected[i]) << c.name << " box " << i + 1;
            EXPECT_EQ(flags[i], c.expected[i]) << c.name << " flag " << i + 1;
        }
    }
}

TEST_F(dialog_procedure, apply_updates_downloads_only_when_enabled) {
    click(ID_APPLY_UPDATES);
    EXPECT_EQ(g_app.g_task_download.load(), 0);
    const auto messages = recorded_calls_of("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].extra, "Download of Update, Not Enabled");
    // rfind with start position 0 can match at the very beginning and nowhere else, which makes
    // this a "starts with" check that leaves the rest of the message open.
    EXPECT_EQ(messages[0].text.rfind("Downloading of ZuviChat.exe update has not been Enabled.\r\n\r\n", 0), 0u);

    g_app.g_update_enabled.store(1);
    // Drops the refusal from the log, so the empty list at the end speaks for the second click
    // alone.
    recorded_clear_calls();
    click(ID_APPLY_UPDATES);
    EXPECT_EQ(g_app.g_task_download.load(), 6);
    EXPECT_TRUE(recorded_calls_of("message").empty());
}

}  // namespace
