// The end-to-end tests' client: the zuvichat program started the way its main starts it
// (run_startup with the real window, in the current folder, against ZUVICHAT_SERVER_HOST), and
// driven through Qt Test the way a person drives it: clicks on the real buttons and check
// boxes, typing into the real edit boxes, a double click on a row of the address list, and
// reading what the controls show. Message boxes are answered with their own buttons and kept.
//
//   e2e_client ROLE --sync FOLDER [--rounds N] [--update-key FILE] [--shots FOLDER] [--product-pacing]
//
// ROLE is one side of one case (see run_role). The processes of a case meet only through what
// their windows show and small files in the sync folder, each written in one step. Every wait
// is bounded in time; a step that fails prints what the window showed and ends the process
// with FAILED_EXIT, while the program itself ends with its own result (1 after "Quit ZuviChat").
//
// Unless --product-pacing is given the network rhythm is shortened (this is a test program),
// so a message crosses in a fraction of a second instead of several seconds.
//
// This file holds the roles and the start-up; the hands, the waits and the steps they are made
// of are in e2e_driver.h.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "net/net_pacing.h"
#include "net/sign_off.h"
#include "net/update_signature.h"
#include "state/control_ids.h"
#include "tests/e2e/e2e_driver.h"
#include "ui/qt_main_window.h"  // run_main_dialog, as the program's main uses it

namespace e2e {
namespace {

// ---- the roles ----------------------------------------------------------------------------------

const char* const ALICE_LINES[] = {"Hi Bob, the new key works. Lunch at noon?", "Fish & chips at the harbour, 12:30?",
                                   "Perfect, see you there."};
const char* const BOB_LINES[] = {"Hi Alice! Noon suits me.", "Yes, 100% - I'll book a table.", "Bye for now!"};

std::string line_of(const char* const (&lines)[3], const char* who, int round) {
    return round < 3 ? lines[round] : std::string(who) + " says hello, round " + std::to_string(round + 1);
}

// Case A, alice: types her settings, makes a key for bob, saves him and chooses him, hands the
// key over (the sync folder stands for the users' own way of exchanging it), goes online, and
// chats; message 2r+1 is hers, 2r+2 bob's answer.
void role_chat_alice() {
    wait_for_start();
    enter_settings("alice", wait_for_sync(QStringLiteral("alice.pw")), "1001");
    click(ID_PAGE_ADDRESS_BOOK);
    type_into(ID_ADDR_NAME, "bob");
    click(ID_GENERATE_KEY);
    expect_shown(ID_ADDR_KEY, [](const std::string& t) { return t.size() == 62; }, "a new key of 62 characters");
    const std::string key = shown(ID_ADDR_KEY);
    click(ID_SAVE_ADDR_ENTRY);
    expect_no_new_box();
    click(ID_CHAT_WITH_USER);
    expect_caption(QStringLiteral("ZuviChat \u2013 alice, chatting with bob"));
    write_sync(QStringLiteral("shared.key"), key);

    go_online();
    expect_balance(100);
    expect_partner_status("Online");
    std::string conversation;
    int balance = 100;
    for (int round = 0; round < g_options.rounds; ++round) {
        if (round == 0) wait_for_sync(QStringLiteral("bob-away"));
        send(&conversation, line_of(ALICE_LINES, "alice", round), QString::number(2 * round + 1), round == 1);
        expect_balance(--balance);
        receive(&conversation, "BOB", line_of(BOB_LINES, "bob", round), QString::number(2 * round + 2));
        // bob answered, so his program has her message.
        expect_delivered(&conversation, line_of(ALICE_LINES, "alice", round));
        if (round == 1) save_screenshot("chat-alice.png");
    }
    expect_no_new_box();
    quit();
}

// Case A, bob: settings and nothing else prepared; types alice and the key she handed over,
// saves her, opens the page again and double-clicks her row, goes online and answers.
void role_chat_bob() {
    wait_for_start();
    const std::string key = wait_for_sync(QStringLiteral("shared.key"));
    click(ID_PAGE_ADDRESS_BOOK);
    type_into(ID_ADDR_NAME, "alice");
    type_into(ID_ADDR_KEY, key);
    click(ID_SAVE_ADDR_ENTRY);
    expect_no_new_box();
    choose_partner_from_list("alice", key);

    go_online();
    expect_balance(50);
    expect_partner_status("Online");
    std::string conversation;
    int balance = 50;
    const QString caption = QStringLiteral("ZuviChat \u2013 bob, chatting with alice");
    expect_caption(caption);
    for (int round = 0; round < g_options.rounds; ++round) {
        // The first message finds bob in another program: his caption counts it until he is back.
        if (round == 0) {
            turn_away();
            // Alice's first message comes as soon as she sends it: she waits for this.
            write_sync(QStringLiteral("bob-away"), now_us());
        }
        receive(&conversation, "ALICE", line_of(ALICE_LINES, "alice", round), QString::number(2 * round + 1));
        if (round == 0) {
            expect_caption(QStringLiteral("(1) ") + caption);
            if (g_notifications != nullptr) {
                expect_within([] { return !g_notifications->shown.empty(); }, "a desktop notification");
                const notification_double::notice& notice = g_notifications->shown.front();
                if (notice.summary != QStringLiteral("New message from alice")) {
                    fail("the notification says \"" + notice.summary.toStdString() + "\"");
                }
                if (notice.body.contains(QStringLiteral("Lunch at noon"))) {
                    fail("the notification shows the message: " + notice.body.toStdString());
                }
            }
            turn_back();
            expect_caption(caption);
        }
        send(&conversation, line_of(BOB_LINES, "bob", round), QString::number(2 * round + 2));
        expect_balance(--balance);
        if (round == 1) save_screenshot("chat-bob.png");
    }
    expect_no_new_box();
    quit();
}

const std::string OFFLINE_TEXT = "Bob, call me when you are back online.";

// ZUVICHAT_E2E_BACKLOG=N: alice leaves N more messages waiting, for measuring how soon after
// going online bob has them all.
int backlog_count() { return std::clamp(qEnvironmentVariableIntValue("ZUVICHAT_E2E_BACKLOG"), 0, 100); }
std::string backlog_text(int i) { return "waiting message " + std::to_string(i); }

// Case B, alice: sees bob "Not Online", sends anyway, and quits once the server has taken it.
void role_offline_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(100);
    expect_partner_status("Not Online");
    std::string conversation;
    send(&conversation, OFFLINE_TEXT, QStringLiteral("offline"));
    expect_balance(99);
    for (int i = 1; i <= backlog_count(); ++i) {
        send(&conversation, backlog_text(i), QStringLiteral("backlog-%1").arg(i));
    }
    expect_no_new_box();
    quit();
}

// Case B, bob, started after alice has quit: nothing is shown before he goes online, then her
// text arrives.
void role_late_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    click(ID_PAGE_CHAT);
    if (!shown(ID_CONVERSATION).empty()) fail("a conversation is shown before going online");
    go_online();
    write_sync(QStringLiteral("online"), now_us());
    expect_balance(50);
    std::string conversation;
    if (backlog_count() == 0) {
        receive(&conversation, "ALICE", OFFLINE_TEXT, QStringLiteral("offline"));
    } else {
        // The whole backlog may come in one exchange, so it is awaited whole, in order.
        conversation = "\n=== ALICE ===\n" + OFFLINE_TEXT;
        for (int i = 1; i <= backlog_count(); ++i) conversation += "\n=== ALICE ===\n" + backlog_text(i);
        expect_within([&] { return as_sent(shown(ID_CONVERSATION)) == as_sent(conversation); },
                      "the backlog of " + std::to_string(backlog_count()) + " in order");
        write_sync(QStringLiteral("backlog-seen"), now_us());
    }
    expect_partner_status("Not Online");
    expect_no_new_box();
    quit();
}

const std::string AWAY_TEXT = "Bob, tell me when you have read this.";

// Case G, alice: sends while bob's program is not online; her message stays marked sent over
// several checks, then, once bob's program has fetched it, turns delivered.
void role_delivered_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(100);
    std::string conversation;
    send(&conversation, AWAY_TEXT, QStringLiteral("away"));
    conversation = shown(ID_CONVERSATION);
    if (conversation != own_block(AWAY_TEXT, "sent")) fail("not marked sent: " + conversation);
    QElapsedTimer clock;
    clock.start();
    wait_until([&] { return shown(ID_CONVERSATION) != conversation || clock.elapsed() > 3'000; }, 5'000);
    if (shown(ID_CONVERSATION) != conversation) fail("the mark changed before bob fetched: " + shown(ID_CONVERSATION));
    write_sync(QStringLiteral("alice.waited"), "");
    wait_for_sync(QStringLiteral("bob.got"));
    expect_delivered(&conversation, AWAY_TEXT);
    expect_no_new_box();
    quit();
}

// Case G, bob: goes online only once alice has waited, and fetches her message.
void role_delivered_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    wait_for_sync(QStringLiteral("alice.waited"));
    go_online();
    expect_balance(50);
    std::string conversation;
    receive(&conversation, "ALICE", AWAY_TEXT, QStringLiteral("away"));
    write_sync(QStringLiteral("bob.got"), "");
    expect_no_new_box();
    quit();
}

// Case D: text in several scripts with a line break typed by Ctrl+Enter, both ways; each side
// sees exactly what the other typed, line breaks as line breaks.
const std::string UTF8_TO_BOB = "Grüße, 5 €\nzweite Zeile — привет 😀";
const std::string UTF8_TO_ALICE = "Danke! 🎉 こんにちは\n=== ME === steht hier nur als Text";

void role_utf8_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(100);
    std::string conversation;
    send(&conversation, UTF8_TO_BOB, QStringLiteral("utf8-1"));
    expect_balance(99);
    expect_within([&] { return as_sent(shown(ID_CONVERSATION)).size() > as_sent(conversation).size(); },
                  "bob's answer");
    const std::string answer = "\n=== BOB ===\nDanke! 🎉 こんにちは\n> === ME === steht hier nur als Text";
    if (as_sent(shown(ID_CONVERSATION)) != as_sent(conversation) + answer) fail("bob's answer is not shown as he typed it");
    expect_no_new_box();
    quit();
}

void role_utf8_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(50);
    std::string conversation;
    receive(&conversation, "ALICE", UTF8_TO_BOB, QStringLiteral("utf8-1"));
    send(&conversation, UTF8_TO_ALICE, QStringLiteral("utf8-2"));
    expect_balance(49);
    expect_no_new_box();
    quit();
}

// Case E, alice: "one", Enter, "two", Enter, and Enter again on the emptied box, all at once;
// the empty Enter is refused, the two messages are marked sent in order.
void role_burst_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(100);
    auto* typing = control(ID_TYPING);
    type_into(ID_TYPING, "one");
    QTest::keyClick(typing, Qt::Key_Return);
    type_into(ID_TYPING, "two");
    QTest::keyClick(typing, Qt::Key_Return);
    QTest::keyClick(typing, Qt::Key_Return);
    expect_box(QStringLiteral("No Text Input"));
    const std::string both = own_block("one", "sent") + own_block("two", "sent");
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return as_sent(t) == both; },
                 "both messages marked sent");
    expect_balance(98);
    expect_no_new_box();
    write_sync(QStringLiteral("burst.sent"), "");
    quit();
}

// Case E, bob: exactly "one" then "two" arrive, and nothing after them.
void role_burst_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(50);
    const std::string conversation = "\n=== ALICE ===\none\n=== ALICE ===\ntwo";
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return t == conversation; }, "exactly \"one\" then \"two\"");
    wait_for_sync(QStringLiteral("burst.sent"));
    // Several more polls: an empty or repeated message would show by now.
    QElapsedTimer clock;
    clock.start();
    wait_until([&] { return clock.elapsed() > 1'500; }, 5'000);
    if (shown(ID_CONVERSATION) != conversation) fail("more arrived than \"one\" and \"two\": " + shown(ID_CONVERSATION));
    expect_no_new_box();
    quit();
}

// Case G: the longest message, 20,000 characters in several scripts with line breaks, pasted
// into the typing box, arrives whole; with the credit then spent, the next message is marked
// not sent, with the reason.
std::string longest_text() {
    const char* const pieces[] = {"a", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "z"};
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += i % 500 == 499 ? "\n" : pieces[i % 6];
    return text;
}

void role_long_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(1);
    const std::string longest = longest_text();
    control<QPlainTextEdit>(ID_TYPING)->setPlainText(QString::fromUtf8(longest.c_str()));  // as a paste leaves it
    click(ID_SEND);
    const std::string sent = own_block(longest, "sent");
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return as_sent(t) == sent; }, "the longest message marked sent");
    expect_balance(0);
    type_into(ID_TYPING, "one more");
    click(ID_SEND);
    const std::string refused = sent + own_block("one more", "not sent: no credit left");
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return as_sent(t) == refused; },
                 "the message without credit marked not sent, with the reason");
    expect_no_new_box();
    write_sync(QStringLiteral("long.done"), "");
    quit();
}

void role_long_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    expect_balance(50);
    std::string conversation;
    receive(&conversation, "ALICE", longest_text(), QStringLiteral("long-1"));
    wait_for_sync(QStringLiteral("long.done"));
    if (shown(ID_CONVERSATION) != conversation) fail("more arrived than the longest message");
    expect_no_new_box();
    quit();
}

// Case F: the chat server the list names only drips. "I AM Online" sends a register that never
// finishes; Quit cuts it, signs off within its own deadline and ends the program. The time from
// the click to the window's end goes to quit-ms; the wait for it is bounded by the case.
void role_drip_quit() {
    expect_within(window_shown, "the window to open");
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    QTest::qWait(500);  // the register is on its way and held there
    QElapsedTimer clock;
    clock.start();
    click(ID_QUIT);
    expect_within([] { return !window_shown(); }, "\"Quit ZuviChat\" to close the window");
    write_sync(QStringLiteral("quit-ms"), std::to_string(clock.elapsed()));
}

// Case H: over TLS, online at once after the start and fifty messages in a row, each marked
// sent before the next is typed, and nothing ever marked as waiting for a retry.
void role_tls_fifty() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    std::string conversation;
    std::string times;
    for (int i = 1; i <= 50; ++i) {
        QElapsedTimer clock;
        clock.start();
        send(&conversation, "over TLS " + std::to_string(i), QStringLiteral("tls-%1").arg(i));
        times += (i > 1 ? " " : "") + std::to_string(clock.elapsed());
        if (shown(ID_CONVERSATION).find("retrying]") != std::string::npos) fail("a message waited for a retry");
    }
    write_sync(QStringLiteral("tls-times"), times);
    quit();
}

// Case G: alice and bob chat, both quit while online; started again, each is online again by
// itself and finds the earlier conversation, each message with the mark it had, once the partner
// is chosen.
const std::string KEPT_TO_BOB = "Shall we keep this? \xF0\x9F\x93\x9D";
const std::string KEPT_TO_ALICE = "Yes, on our own disks only.";

void role_kept_alice() {
    wait_for_start();
    choose_partner_from_list("bob", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    std::string conversation;
    send(&conversation, KEPT_TO_BOB, QStringLiteral("kept-1"));
    receive(&conversation, "BOB", KEPT_TO_ALICE, QStringLiteral("kept-2"));
    // As it stands when she quits: her message marked sent, or delivered once her client heard.
    write_sync(QStringLiteral("kept-alice"), shown(ID_CONVERSATION));
    quit();
}

void role_kept_bob() {
    wait_for_start();
    choose_partner_from_list("alice", wait_for_sync(QStringLiteral("shared.key")));
    go_online();
    std::string conversation;
    receive(&conversation, "ALICE", KEPT_TO_BOB, QStringLiteral("kept-1"));
    send(&conversation, KEPT_TO_ALICE, QStringLiteral("kept-2"));
    write_sync(QStringLiteral("kept-bob"), shown(ID_CONVERSATION));
    quit();
}

void expect_kept_conversation(const std::string& partner, const std::string& earlier) {
    wait_for_start();
    click(ID_PAGE_CHAT);
    if (!shown(ID_CONVERSATION).empty()) fail("a conversation is shown before a partner is chosen");
    if (!control<QCheckBox>(ID_I_AM_ONLINE)->isChecked()) fail("\"I AM Online\" is not checked again at start");
    choose_partner_from_list(partner, wait_for_sync(QStringLiteral("shared.key")));
    click(ID_PAGE_CHAT);
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return t == earlier; }, "the earlier conversation");
    expect_no_new_box();
    quit();
}

void role_again_alice() {
    const std::string earlier = wait_for_sync(QStringLiteral("kept-alice"));
    if (earlier.find("=== ME ===  [") == std::string::npos) fail("alice's message had no mark when she quit");
    expect_kept_conversation("bob", earlier);
}
void role_again_bob() { expect_kept_conversation("alice", wait_for_sync(QStringLiteral("kept-bob"))); }

// Files of the working folder that anybody may execute (folders aside).
std::vector<std::string> executable_files() {
    std::vector<std::string> found;
    QDirIterator it(QDir::currentPath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)) {
            found.push_back(info.filePath().toStdString());
        }
    }
    return found;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The update case: a file signed with another key is offered, fetched and refused; then a
// file signed with the trusted key is offered and installed.
void role_updater() {
    wait_for_start();
    click(ID_PAGE_SETTINGS);
    click(ID_APPLY_UPDATES);
    expect_box(QStringLiteral("Download of Update, Not Enabled"));

    click(ID_CHECK_UPDATES);
    std::string offer = expect_box(QStringLiteral("Your Action Now Is Below:"));
    if (!contains(offer, "Latest Rev on Server Site is: 18") || !contains(offer, "click Apply Updates")) {
        fail("the update 18 is not offered: " + offer);
    }
    click(ID_APPLY_UPDATES);
    expect_box(QStringLiteral("Please Be Patient"));
    expect_box(QStringLiteral("Update Failed Its Check"));
    if (!QDir(QStringLiteral("bin")).isEmpty() || QFileInfo::exists(QStringLiteral("Run_ZuviChat.sh"))) {
        fail("the refused update left a file in bin/ or a launcher");
    }
    if (const std::vector<std::string> left = executable_files(); !left.empty()) {
        fail("the refused update left an executable file: " + left.front());
    }
    write_sync(QStringLiteral("refused.checked"), "");

    wait_for_sync(QStringLiteral("trusted.published"));
    click(ID_CHECK_UPDATES);
    offer = expect_box(QStringLiteral("Your Action Now Is Below:"));
    if (!contains(offer, "Latest Rev on Server Site is: 19")) fail("the update 19 is not offered: " + offer);
    click(ID_APPLY_UPDATES);
    expect_box(QStringLiteral("Please Be Patient"));
    const std::string done = expect_box(QStringLiteral("Success Updating"));
    if (!contains(done, "File Download and Installation Complete")) fail("the success box says: " + done);
    expect_no_new_box();
    quit();
}

void run_role() {
    const std::string& role = g_options.role;
    if (role == "chat-alice") role_chat_alice();
    else if (role == "chat-bob") role_chat_bob();
    else if (role == "offline-alice") role_offline_alice();
    else if (role == "late-bob") role_late_bob();
    else if (role == "updater") role_updater();
    else if (role == "utf8-alice") role_utf8_alice();
    else if (role == "utf8-bob") role_utf8_bob();
    else if (role == "burst-alice") role_burst_alice();
    else if (role == "burst-bob") role_burst_bob();
    else if (role == "drip-quit") role_drip_quit();
    else if (role == "kept-alice") role_kept_alice();
    else if (role == "tls-fifty") role_tls_fifty();
    else if (role == "kept-bob") role_kept_bob();
    else if (role == "again-alice") role_again_alice();
    else if (role == "again-bob") role_again_bob();
    else if (role == "long-alice") role_long_alice();
    else if (role == "long-bob") role_long_bob();
    else if (role == "delivered-alice") role_delivered_alice();
    else if (role == "delivered-bob") role_delivered_bob();
    else fail("unknown role");
}

// ---- start-up -----------------------------------------------------------------------------------

void read_options(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: e2e_client ROLE --sync FOLDER [--rounds N] [--update-key FILE] [--shots FOLDER] "
                   "[--product-pacing]\n", stderr);
        std::exit(2);
    }
    g_options.role = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--product-pacing") g_options.product_pacing = true;
        else if (option == "--sync" && has_value) g_options.sync = QString::fromLocal8Bit(argv[++i]);
        else if (option == "--shots" && has_value) g_options.shots = QString::fromLocal8Bit(argv[++i]);
        else if (option == "--update-key" && has_value) g_options.update_key_file = QString::fromLocal8Bit(argv[++i]);
        else if (option == "--rounds" && has_value) g_options.rounds = std::atoi(argv[++i]);
        else fail("bad option " + option);
    }
    if (g_options.sync.isEmpty()) fail("--sync FOLDER is needed");
}

// A shortened rhythm: passes, ticks and step lines in milliseconds; the timeouts stay.
void shorten_pacing() {
    g_network_pacing.step_delay_ms = 0;
    g_network_pacing.download_delay_ms = 0;
    g_network_pacing.pass_delay_ms = 20;
    g_network_pacing.tick_ms = 100;
    g_network_pacing.server_list_refetch_ms = 500;
}

void trust_update_key() {
    if (g_options.update_key_file.isEmpty()) return;
    QFile file(g_options.update_key_file);
    if (!file.open(QIODevice::ReadOnly)) fail("cannot read the update key file");
    const QByteArray hex = file.readAll().trimmed();
    if (parse_update_public_key(hex.constData(), &g_update_public_key) != 1) fail("the update key file holds no key");
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
    using namespace e2e;
    read_options(argc, argv);
    int result = 0;
    {
        // As the program's main: the application, then start-up with the real window.
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zuvichat"));
        QApplication::setDesktopFileName(QStringLiteral("zuvichat"));
        QApplication::setQuitOnLastWindowClosed(false);
        if (!g_options.product_pacing) shorten_pacing();
        trust_update_key();

        serve_notifications();
        QTimer box_answerer;
        QObject::connect(&box_answerer, &QTimer::timeout, answer_message_boxes);
        box_answerer.start(10);
        // The role runs inside the window's event loop, once start-up has opened it. It starts
        // from a timer: started as a zero-delay call instead, its waits were seen to get none of
        // the workers' calls on the window delivered (Qt 6.4, glib event dispatcher).
        QTimer::singleShot(1, Qt::PreciseTimer, run_role);
        result = run_startup(run_main_dialog);
        finish_sign_off();
    }
    std::fflush(nullptr);
    std::quick_exit(result);
}

