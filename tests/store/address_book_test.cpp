// The address book: scan and load of keys/, the list rows, saving (new file, appended entry,
// overwrite answered Yes or No, every refusal), the double-click, choosing and clearing the
// chat partner, and the "GetList" rows.
#include "store/address_book.h"
#include "store/partner_record.h"
#include "ui/pages/address_book_page.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "tests/store/temp_work_folder.h"
#include "ui/recorded_dialog.h"

namespace {

// The tests act as a user of the dialog: they type into recorded text boxes, send a command id,
// and then compare the files in keys/, the book held in g_app, and the recorded rows, status line
// and message boxes. A save goes from the boxes through the input checks to the file named after
// the first character of the user name, and then into the book in memory and the list. The app
// state is shared by the whole process, so it is reset before and after each test. Answers to a
// question box have to be queued before the command that asks it.
struct AddressBookTest : ::testing::Test {
    temp_work_folder folder;
    void SetUp() override {
        reset_app_state();
        ::mkdir("keys", 0700);
        // The path keeps its final slash because the file name is put directly behind it. It names
        // the same folder that the tests reach as the relative "keys/".
        std::snprintf(g_app.g_keys_dir, sizeof g_app.g_keys_dir, "%skeys/", folder.slash().c_str());
        recorded_dialog_install();
    }
    void TearDown() override {
        recorded_dialog_uninstall();
        reset_app_state();
    }

    void save(const std::string& name, const std::string& key) {
        recorded_user_types(ID_ADDR_NAME, name);
        recorded_user_types(ID_ADDR_KEY, key);
        // The command returns 1 for a save that was refused as well, since 1 only means that the
        // id was handled. Tests of refusals can therefore use this helper too.
        ASSERT_EQ(address_book_command(ID_SAVE_ADDR_ENTRY), 1);
    }
    std::string status() { return recorded_text(ID_STATUS_LINE); }
};

TEST_F(AddressBookTest, FirstSaveMakesAnOwnerOnlyFileAndShowsTheEntry) {
    // With a umask of 0 nothing is masked out, so the 0600 checked below has to come from the code
    // that creates the file.
    scoped_umask permissive(0);
    save("bob", "K1");
    EXPECT_EQ(file_text("keys/b.txt"), "bob,K1;\r\n");
    EXPECT_EQ(file_mode("keys/b.txt"), 0600);
    EXPECT_EQ(status(), "Success writing New User To New AddrBk: bob");
    EXPECT_EQ(g_app.g_addr_book_entries, 1);
    EXPECT_EQ(recorded_list_rows(), std::vector<std::string>{"bob,K1"});
    // The number stored with a row is the entry's position in the book, counted from 1.
    EXPECT_EQ(recorded_list_data(0), 1);
    EXPECT_FALSE(recorded_calls_of("focus").empty());
    EXPECT_TRUE(recorded_calls_of("message").empty());
}

// When several checks fail, only one message is shown, that of the last. Fifty letters and an
// empty key break both the length rule for names and the rule that a key is needed, and the box
// speaks of the key alone.
TEST_F(AddressBookTest, RefusedInputShowsTheLastFailingCheckAndWritesNothing) {
    struct input_case {
        std::string name;
        std::string key;
        std::string message;
    };
    const std::vector<input_case> cases = {
        {"Bob", "K1", "Only Numbers, LowerCase Letters and the Underscore character are allowed in the UserName."},
        {"bob", "K-1", "Only Numbers, UpperCase Letters and LowerCase Letters are allowed in the Key."},
        {"bob", std::string(65, 'k'), "Your Key is too long, Max allowed Key length is: 64"},
        {std::string(45, 'b'), "K1", "Your UserName is too long. Max allowed UserName length is: 44"},
        {std::string(50, 'b'), "", "Encryption Key must be entered."},
        {"", "K1", "UserName must be entered."},
        {"", "", "UserName and Encryption Key must be entered."},
        {"bob,x", "K1", "Only Numbers, LowerCase Letters and the Underscore character are allowed in the UserName."},
        {"bob", "K1;\r\n", "Only Numbers, UpperCase Letters and LowerCase Letters are allowed in the Key."},
    };
    for (const input_case& c : cases) {
        // Without this the messages of the earlier cases would be counted again and the size of 1
        // would hold for the first case only.
        recorded_clear_calls();
        save(c.name, c.key);
        const auto messages = recorded_calls_of("message");
        ASSERT_EQ(messages.size(), 1u) << c.name << " / " << c.key;
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_EQ(messages[0].extra, "     Error In Your Input Fields");
        EXPECT_EQ(messages[0].value, 0) << "information box";
    }
    // A default-constructed iterator is the end iterator, so equality means that keys/ is empty: a
    // refusal may not even leave an empty file.
    EXPECT_EQ(std::filesystem::directory_iterator("keys"), std::filesystem::directory_iterator());
    EXPECT_EQ(status(), "");
}

TEST_F(AddressBookTest, LongestNameAndKeyAreAccepted) {
    // Both lengths are exactly at their limits; the refusal cases above use 45 and 65, one more
    // each.
    const std::string name(44, 'n');
    const std::string key(64, 'K');
    save(name, key);
    EXPECT_EQ(file_text("keys/n.txt"), name + "," + key + ";\r\n");
    EXPECT_TRUE(recorded_calls_of("message").empty());
}

TEST_F(AddressBookTest, NewNameInAnExistingFileIsAppendedWithoutAQuestion) {
    // The name to be saved, "ob", is also the end of "oob". A search for the bare text "ob," would
    // find it there and ask about overwriting, so names have to be compared from the start of an
    // entry.
    write_file("keys/o.txt", "oob,K9;\r\n");
    save("ob", "K2");
    EXPECT_EQ(file_text("keys/o.txt"), "oob,K9;\r\nob,K2;\r\n");
    EXPECT_EQ(status(), "Success writing New User To Existing AddrBk.");
    EXPECT_TRUE(recorded_calls_of("message").empty());
    // The test never loads the book itself, so both entries are in memory only because the save
    // read the files again.
    EXPECT_EQ(g_app.g_addr_book_entries, 2);
}

TEST_F(AddressBookTest, OverwriteAnsweredYesReplacesOnlyThatEntry) {
    scoped_umask permissive(0);
    // The stored name is in capitals, so the match with "bob" ignores case, and the new entry
    // takes the name as it was typed. The entries on both sides must keep their place and their
    // bytes.
    write_file("keys/b.txt", "bill,K0;\r\nBOB,K1;\r\nbea,K3;\r\n");
    recorded_answer_messages({MESSAGE_ANSWER_YES});
    save("bob", "K2");
    const auto messages = recorded_calls_of("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Do you want to over-write the existing entry with your new entry ?");
    EXPECT_EQ(messages[0].extra, "UserName Is Already In Addr. Bk.");
    EXPECT_EQ(messages[0].value, 1) << "question box";
    EXPECT_EQ(file_text("keys/b.txt"), "bill,K0;\r\nbob,K2;\r\nbea,K3;\r\n");
    EXPECT_EQ(file_mode("keys/b.txt"), 0600);
    // A leftover here would be more than untidy, since the folder scan counts files whatever their
    // names.
    EXPECT_FALSE(file_exists("keys/b.txt.new"));
    EXPECT_EQ(status(), "Success Modifying User Data To AB File.");
    // The rows come out sorted by name, while the file keeps the order bill, bob, bea.
    EXPECT_EQ(recorded_list_rows(), (std::vector<std::string>{"bea,K3", "bill,K0", "bob,K2"}));
}

TEST_F(AddressBookTest, OverwriteAnsweredNoLeavesEverythingAsItWas) {
    write_file("keys/b.txt", "bob,K1;\r\n");
    // The book is loaded first so that there is something in memory that a refused overwrite could
    // wrongly change.
    load_address_book(g_app.g_keys_dir);
    recorded_answer_messages({MESSAGE_ANSWER_NO});
    save("bob", "K2");
    EXPECT_EQ(recorded_calls_of("message").size(), 1u);
    EXPECT_EQ(file_text("keys/b.txt"), "bob,K1;\r\n");
    EXPECT_EQ(std::string(g_app.g_addr_book), "bob,K1;\r\n");
    EXPECT_EQ(status(), "");
    // No reset of the list means that it was not even refilled after the answer No.
    EXPECT_TRUE(recorded_calls_of("list_reset").empty());
}

// An entry this client writes (new, appended or overwritten) is one whose partner's client
// writes MACs; entries of files written before, and a save answered No, record nothing.
TEST_F(AddressBookTest, SavedEntriesRecordThatTheirPartnerWritesMacs) {
    write_file("keys/o.txt", "oob,K9;\r\n");
    write_file("keys/b.txt", "bob,K1;\r\n");
    save("ann", "K1");
    save("ob", "K2");
    recorded_answer_messages({MESSAGE_ANSWER_YES, MESSAGE_ANSWER_NO});
    save("bob", "K3");
    write_file("keys/c.txt", "cy,K1;\r\n");
    save("cy", "K4");
    struct entry_case {
        const char* name;
        bool writes_mac;
    };
    const entry_case cases[] = {{"ann", true}, {"ob", true}, {"bob", true}, {"oob", false}, {"cy", false}};
    for (const entry_case& c : cases) {
        EXPECT_EQ(partner_facts_of(g_app.g_keys_dir, c.name, nullptr).writes_mac, c.writes_mac) << c.name;
    }
}

TEST_F(AddressBookTest, FileThatCannotBeReadWholeIsNeverWritten) {
    // Too long to be searched, or hiding its tail behind a zero byte.
    for (const std::string& content : {"bob,K1;\r\n" + std::string(ADDR_FILE_READ_CAP, 'x'),
                                       std::string("bob,K1;\r\n\0bea,K0;\r\n", 19)}) {
        recorded_clear_calls();
        write_file("keys/b.txt", content);
        // In the second content bea stands behind the zero byte, where a search on a C string
        // would miss her and append a second entry. The save has to be refused before anything is
        // written.
        save("bea", "K2");
        const auto messages = recorded_calls_of("message");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].extra, "Error Trying To Read File.");
        EXPECT_NE(messages[0].text.find("keys/b.txt"), std::string::npos);
        EXPECT_EQ(file_text("keys/b.txt"), content);
    }
}

TEST_F(AddressBookTest, WriteAndPathFailuresAreReported) {
    // Saving creates a file but not its folder, so a missing keys folder ends in an error box and
    // an empty status line.
    std::snprintf(g_app.g_keys_dir, sizeof g_app.g_keys_dir, "%smissing/", folder.slash().c_str());
    save("bob", "K1");
    auto messages = recorded_calls_of("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Cannot open file: " + folder.slash() + "missing/b.txt File or Folder Does Not Exist");
    EXPECT_EQ(messages[0].extra, "Error Trying To Write To File.");
    EXPECT_EQ(status(), "");

    recorded_clear_calls();
    const std::string deep = "/" + std::string(ADDR_PATH_LIMIT - 6, 'k') + "/";  // length + 5 == limit
    std::snprintf(g_app.g_keys_dir, sizeof g_app.g_keys_dir, "%s", deep.c_str());
    // This folder does not exist either, yet the message is about the length, so the length is
    // checked before any file is opened.
    save("bob", "K1");
    messages = recorded_calls_of("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "AddrBk filename is too long.");
    EXPECT_EQ(messages[0].extra, "Error In File Name Length");
}

// The 37 files are a to z, 0 to 9 and the underscore, loaded in that order, which is neither the
// order of creation here nor that of the character codes. The scan counts the four of them that
// exist plus A.txt and readme, which makes 6, and leaves out the folder sub.
TEST_F(AddressBookTest, ScanCountsEveryFileButLoadTakesOnlyThe37InOrder) {
    write_file("keys/z.txt", "zed,K26;\r\n");
    write_file("keys/a.txt", "ann,K1;\r\nabe,K2;\r\n");
    write_file("keys/_.txt", "_x,K3;\r\n");
    write_file("keys/0.txt", "0day,K4;\r\n");
    write_file("keys/A.txt", "not,loaded;\r\n");
    write_file("keys/readme", "not,loaded;\r\n");
    ::mkdir("keys/sub", 0700);
    int count = -1;
    EXPECT_EQ(scan_keys_folder(g_app.g_keys_dir, &count), 1);
    EXPECT_EQ(count, 6);
    // Most of the 37 files are missing here, so -10 goes together with a book that was filled
    // correctly; a caller must not take it for an empty result.
    EXPECT_EQ(load_address_book(g_app.g_keys_dir), -10) << "missing files are skipped";
    EXPECT_EQ(std::string(g_app.g_addr_book), "ann,K1;\r\nabe,K2;\r\nzed,K26;\r\n0day,K4;\r\n_x,K3;\r\n");
    EXPECT_EQ(g_app.g_addr_book_entries, 5);
    EXPECT_EQ(g_app.g_addr_book_length, static_cast<int>(std::string(g_app.g_addr_book).size()));

    // The count still holds 6 from the scan above, so the 0 shows that a missing folder sets it
    // anew. The result stays 1.
    EXPECT_EQ(scan_keys_folder((folder.slash() + "nothing-here/").c_str(), &count), 1);
    EXPECT_EQ(count, 0);
}

TEST_F(AddressBookTest, FilesThatWouldOverflowTheBookAreSkipped) {
    write_file("keys/a.txt", "ann,K1;\r\n");
    // The file a.txt takes 9 bytes, and 9 plus the cap less 5 is 4 over the cap. A file that does
    // not fit is left out whole, never cut, and the load goes on: c.txt with its 8 bytes still
    // gets in.
    write_file("keys/b.txt", std::string(ADDR_BOOK_CAP - 5, 'b'));  // fits alone, not after a.txt
    write_file("keys/c.txt", "cy,K3;\r\n");
    write_file("keys/d.txt", std::string(ADDR_BOOK_CAP + 1, 'd'));
    load_address_book(g_app.g_keys_dir);
    EXPECT_EQ(std::string(g_app.g_addr_book), "ann,K1;\r\ncy,K3;\r\n");
    EXPECT_EQ(g_app.g_addr_book_entries, 2);
}

TEST_F(AddressBookTest, ListIsRefilledFromMemoryEachTime) {
    write_file("keys/b.txt", "bob,K1;\r\nbill,K2;\r\n");
    load_address_book(g_app.g_keys_dir);
    fill_address_list();
    fill_address_list();
    EXPECT_EQ(recorded_list_rows(), (std::vector<std::string>{"bill,K2", "bob,K1"}));
    // Sorting moves the rows but not their numbers: bill is first in the list and still carries 2,
    // his place in the book.
    EXPECT_EQ(recorded_list_data(0), 2);
    EXPECT_EQ(recorded_list_data(1), 1);

    // An empty book leaves the list empty and the focus where it was.
    reset_app_state();
    // The fills above were recorded as well, so their calls are dropped before the check that the
    // focus was not moved.
    recorded_clear_calls();
    fill_address_list();
    EXPECT_TRUE(recorded_list_rows().empty());
    EXPECT_TRUE(recorded_calls_of("focus").empty());
}

TEST_F(AddressBookTest, DoubleClickPutsTheRowIntoTheTwoBoxes) {
    write_file("keys/b.txt", "bob,K1;\r\n");
    load_address_book(g_app.g_keys_dir);
    fill_address_list();
    recorded_user_selects(0);
    EXPECT_EQ(address_book_command(ID_ADDR_LIST), 1);
    EXPECT_EQ(recorded_text(ID_ADDR_NAME), "bob");
    EXPECT_EQ(recorded_text(ID_ADDR_KEY), "K1");
    EXPECT_EQ(std::string(g_app.g_chat_user_name), "") << "the partner is set only by its own command";

    // No selection: nothing changes.
    recorded_dialog_install();
    recorded_user_types(ID_ADDR_NAME, "typed");
    address_book_command(ID_ADDR_LIST);
    EXPECT_EQ(recorded_text(ID_ADDR_NAME), "typed");
}

// The first comma ends the name, so "a,b,c" gives the key "b,c". A semicolon ends the key and
// drops what follows it, and a row without a comma is all name with an empty key.
TEST_F(AddressBookTest, SplitEntryCases) {
    struct split_case {
        const char* row;
        const char* name;
        const char* key;
    };
    const split_case cases[] = {
        {"bob,K1", "bob", "K1"}, {"bob,K1;rest", "bob", "K1"}, {"bob", "bob", ""},
        {",K1", "", "K1"},       {"a,b,c", "a", "b,c"},        {"", "", ""},
    };
    for (const split_case& c : cases) {
        // The capacity passed on does not count the terminating zero, so each buffer is one byte
        // larger.
        char name[ADDR_ENTRY_CAP + 1];
        char key[ADDR_ENTRY_CAP + 1];
        split_entry(c.row, name, ADDR_ENTRY_CAP, key, ADDR_ENTRY_CAP);
        EXPECT_STREQ(name, c.name) << c.row;
        EXPECT_STREQ(key, c.key) << c.row;
    }
    char name[4];
    char key[4];
    // Eight and seven characters do not fit into three. Each part then becomes empty instead of
    // being cut to "lon", which would look like a valid name.
    split_entry("longname,longkey", name, 3, key, 3);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(key, "");
}

// The numbering goes on from one click to the next. The test reads N from the first row and
// expects N + 1 in the second, so it does not depend on where the numbering starts.
TEST_F(AddressBookTest, GetListAddsNumberedDemoRowsThatADoubleClickTakes) {
    EXPECT_EQ(address_book_command(ID_GET_LIST), 1);
    EXPECT_EQ(address_book_command(ID_GET_LIST), 1);
    EXPECT_EQ(g_app.g_get_server_list.load(), 1);
    const auto rows = recorded_list_rows();
    ASSERT_EQ(rows.size(), 2u);
    // "User" N ",demo47" with N one or more digits.
    const std::string& first = rows[0];
    const std::string tail = ",demo47";
    // The fixed parts take 4 + 7 = 11 characters, so anything longer has at least one character
    // between them. The substr below relies on this: its length is unsigned and would wrap around
    // on a shorter row.
    ASSERT_GT(first.size(), 4 + tail.size()) << first;
    ASSERT_EQ(first.compare(0, 4, "User"), 0) << first;
    ASSERT_EQ(first.compare(first.size() - tail.size(), tail.size(), tail), 0) << first;
    const std::string digits = first.substr(4, first.size() - 4 - tail.size());
    // This has to hold before std::stoi, which throws when it finds no number and would quietly
    // ignore letters after one.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << first;
    const int n = std::stoi(digits);
    EXPECT_EQ(rows[1], "User" + std::to_string(n + 1) + ",demo47");
    EXPECT_EQ(recorded_list_data(0), n);
    EXPECT_EQ(recorded_list_data(1), n + 1);
    EXPECT_EQ(recorded_calls_of("focus").size(), 2u);
    // The demo rows exist in the list only; nothing is saved for them under their first letter.
    EXPECT_FALSE(file_exists("keys/u.txt"));

    recorded_user_selects(0);
    address_book_command(ID_ADDR_LIST);
    EXPECT_EQ(recorded_text(ID_ADDR_NAME), "User" + std::to_string(n));
    EXPECT_EQ(recorded_text(ID_ADDR_KEY), "demo47");
}

TEST_F(AddressBookTest, ChooseThenClearTheChatPartner) {
    recorded_user_types(ID_ADDR_NAME, "bob");
    recorded_user_types(ID_ADDR_KEY, "K1");
    EXPECT_EQ(address_book_command(ID_CHAT_WITH_USER), 1);
    EXPECT_EQ(std::string(g_app.g_chat_user_name), "bob");
    EXPECT_EQ(std::string(g_app.g_chat_user_key), "K1");
    EXPECT_EQ(g_app.g_task_online.load(), 3);

    // The flag is set by hand, so that the 0 below can only come from the clear command.
    g_app.g_partner_armed.store(1);
    EXPECT_EQ(address_book_command(ID_CLEAR_CHAT_USER), 1);
    // Clearing writes placeholder texts, not empty strings, both into the state and into the
    // boxes. Code that asks whether a partner is set cannot go by an empty name alone.
    EXPECT_EQ(std::string(g_app.g_chat_user_name), "Chat UserName Not Set");
    EXPECT_EQ(std::string(g_app.g_chat_user_key), "Chat UserKey Not Set");
    EXPECT_EQ(std::string(g_app.g_chat_user_status), "Not Online");
    EXPECT_EQ(recorded_text(ID_CHAT_NAME), "Chat UserName Not Set");
    EXPECT_EQ(recorded_text(ID_CHAT_KEY), "Chat UserKey Not Set");
    EXPECT_EQ(recorded_text(ID_CHAT_STATUS), "Not Online");
    EXPECT_EQ(g_app.g_partner_armed.load(), 0);

    // No validation: empty boxes give an empty partner.
    recorded_dialog_install();
    address_book_command(ID_CHAT_WITH_USER);
    EXPECT_EQ(std::string(g_app.g_chat_user_name), "");
}

TEST_F(AddressBookTest, OtherIdsAreNotHandled) {
    for (const int id : {ID_SAVE_SETTINGS, ID_SEND, ID_PAGE_ADDRESS_BOOK, 0}) EXPECT_EQ(address_book_command(id), 0);
    // An id that is not handled must leave no trace in the dialog, besides giving 0 instead of 1.
    EXPECT_TRUE(recorded_calls().empty());
}

}  // namespace
