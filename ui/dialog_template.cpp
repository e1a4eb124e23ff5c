// The controls of the main dialog as the template lists them, and the order of the Tab key.
#include "ui/dialog_template.h"

#include "state/control_ids.h"

namespace {

using enum control_kind;

}  // namespace

// Sized by its initializer: a missing or extra row conflicts with the declared count.
const control_template DIALOG_CONTROLS[] = {
    {ID_OK_CLOSE, push_button, "Close ZuviChat", 0, 216, 60, 12},
    {ID_PAGE_ADDRESS_BOOK, push_button, "Address Book", 60, 4, 84, 16},
    {ID_PAGE_SETTINGS, push_button, "Setings", 156, 4, 60, 16},
    {ID_PAGE_CHAT, push_button, "Chat", 4, 4, 50, 16},
    {ID_ADDR_HEADING, static_text,
     "Here  Is  Where  You  Add  A NEW  User  Into  Your  Address  Book\r\n"
     "OR It Is Where You Designate a User That You Want To Chat With",
     112, 32, 248, 16},
    {ID_ADDR_NAME_LABEL, static_text, "Type or Paste-In The UserName (Handle):", 8, 52, 144, 8},
    {ID_ADDR_NAME, edit, "Edit", 192, 52, 260, 12, "Correspondent's user name"},
    {ID_ADDR_KEY_LABEL, static_text, "Type or Paste-In The Encryption Key For This User:", 8, 68, 172, 8},
    {ID_ADDR_KEY, edit, "Edit", 192, 68, 260, 12, "Correspondent's encryption key"},
    {ID_ADDR_LIST_LABEL, static_text, "Below Is The Contents of Your Address Book", 228, 144, 152, 12},
    {ID_ADDR_SEPARATOR, static_text, "==============================================", 136, 128, 152, 8},
    {ID_SAVE_ADDR_ENTRY, push_button, "Save Above User To My Address Book", 316, 84, 136, 14},
    {ID_ADDR_LIST, list_box, "", 184, 172, 260, 56, "Address book entries", MASKED_KEY},
    {ID_ADDR_LIST_HELP, static_text,
     "Scroll Through The Entries On The Right.\r\n"
     "If You Double Click On Any One Entry,\r\n"
     "It Will Be Loaded Into The Text Boxes Above.",
     24, 184, 148, 28},
    {ID_MY_USER_NAME, edit, "Edit", 84, 80, 100, 12, "My user name"},
    {ID_MY_USER_NAME_LABEL, static_text, "My UserName:", 24, 80, 52, 8},
    {ID_MY_ACCT_NUM, edit, "Edit", 84, 112, 100, 12, "My account number"},
    {ID_MY_ACCT_NUM_LABEL, static_text, "My Acct Num:", 24, 112, 52, 8},
    {ID_USE_SERVER_1, check_box, "Use Server 1", 24, 148, 124, 10},
    {ID_USE_SERVER_2, check_box, "Use Server 2", 24, 160, 124, 10},
    {ID_GET_LIST, push_button, "GetList", 444, 184, 42, 14},
    {ID_STATUS_LINE, static_text, ".", 64, 232, 340, 8},
    {ID_CLEAR_UNUSED, push_button, "Clear", 388, 4, 50, 14},
    {ID_SAVE_SETTINGS, push_button, "Save All Settings On This Page", 24, 188, 124, 12},
    {ID_KEY_WORKER_TICK, edit, "Edit", 448, 168, 32, 12, "Key worker passes"},
    {ID_CONVERSATION, multiline_edit, "", 172, 56, 264, 88, "Conversation", READ_ONLY},
    {ID_TYPING, multiline_edit, "", 152, 172, 288, 52, "Text to send"},
    {ID_ENGINE_PASS, edit, "Edit", 448, 152, 32, 12, "Task engine passes"},
    {ID_MY_PW_LABEL, static_text, "My PW", 24, 96, 48, 8},
    {ID_MY_PW, password_edit, "Edit", 84, 96, 100, 12, "My password"},
    {ID_CHAT_WITH_USER, push_button, "I Want To Chat With Above User", 188, 100, 116, 14},
    {ID_REGISTER_HIDDEN, push_button, "Reg.", 444, 200, 42, 14},
    {ID_SEND, push_button, "Send", 444, 224, 42, 14},
    {ID_CHAT_NAME, edit, "Chat Name", 152, 44, 88, 12, "Chat partner's user name", READ_ONLY},
    {ID_CHAT_KEY, edit, "Chat Key", 356, 44, 96, 12, "Chat partner's key", READ_ONLY | MASKED_KEY},
    {ID_TYPING_LABEL, static_text, "Type Your Chat Text Below, Then CLICK Send Button", 200, 160, 196, 8},
    {ID_CHAT_STATUS, edit, "Edit", 260, 44, 84, 12, "Chat partner's online status", READ_ONLY},
    {ID_GENERATE_KEY, push_button, "Generate 512 bit Random Key", 188, 84, 116, 14},
    {ID_I_AM_ONLINE, check_box, "I AM Online", 8, 32, 48, 10},
    {ID_STATUS_LABEL, static_text, "STATUS BOX :", 8, 232, 52, 8},
    {ID_CHECK_ONLINE, push_button, "Check Online Status", 264, 28, 72, 14},
    {ID_ACTIVITY_MARKER, static_text, "---", 408, 232, 28, 8},
    {ID_CURRENT_TASK, edit, "Edit", 448, 128, 32, 12, "Running task"},
    {ID_CLEAR_CHAT_USER, push_button, "Clear This Chat User", 356, 28, 96, 14},
    {ID_BALANCE, static_text, "Balance", 444, 8, 40, 8},
    {ID_VERSION, static_text, "Ver:", 320, 8, 40, 8},
    {ID_CLEAR_CONVERSATION, push_button, "<- Clear Text", 440, 96, 56, 14, "Clear the conversation"},
    {ID_QUIT, push_button, "Quit ZuviChat", 228, 4, 56, 16},
    {ID_SELF_TEST, push_button, "Test3", 460, 72, 34, 14},
    {ID_DOWNLOAD_NOW, push_button, "Test4", 460, 56, 34, 14},
    {ID_USE_SERVER_3, check_box, "Use Server 3 ", 24, 172, 128, 10},
    {ID_CHECK_UPDATES, push_button, "Check For Updates", 230, 145, 80, 14},
    {ID_APPLY_UPDATES, push_button, "Apply Updates", 230, 168, 80, 14},
    // Beyond the first template: the welcome of a first start, and the means to see and hand
    // over a key on purpose where keys are shown masked.
    {ID_WELCOME, static_text, "", 24, 32, 448, 80},
    {ID_REVEAL_CHAT_KEY, check_box, "Show", 456, 44, 40, 12, "Show the partner's key", REVEALS, ID_CHAT_KEY},
    {ID_COPY_CHAT_KEY, push_button, "Copy Key", 456, 28, 40, 14, "Copy the partner's key", COPIES_KEY, ID_CHAT_KEY},
    {ID_REVEAL_LIST_KEYS, check_box, "Show keys", 448, 172, 48, 12, "Show the keys in the address book", REVEALS,
     ID_ADDR_LIST},
    {ID_COPY_ENTRY_KEY, push_button, "Copy Key", 456, 66, 40, 14, "Copy the correspondent's key", COPIES_KEY,
     ID_ADDR_KEY},
};

// Holds each control of the table above that is not static_text: 58 rows less 16 labels gives the
// 42 declared in the header. A new button, box, edit or list therefore needs an entry here and a
// higher TAB_ORDER_COUNT. The compiler only compares the counts, so an id listed twice in place of
// another would still build. Within a page, controls on about the same height form one row and go
// left to right: ID_I_AM_ONLINE (x 8, y 32) comes before ID_CHECK_ONLINE (x 264, y 28) although it
// sits slightly lower. Moving a control in the template means checking its place here too.
const int TAB_ORDER[] = {
    // Along the top, on every page.
    ID_PAGE_CHAT, ID_PAGE_ADDRESS_BOOK, ID_PAGE_SETTINGS, ID_QUIT,
    // Chat page.
    ID_I_AM_ONLINE, ID_CHECK_ONLINE, ID_CLEAR_CHAT_USER, ID_COPY_CHAT_KEY, ID_CHAT_NAME, ID_CHAT_STATUS, ID_CHAT_KEY,
    ID_REVEAL_CHAT_KEY, ID_CONVERSATION, ID_DOWNLOAD_NOW, ID_CLEAR_CONVERSATION, ID_TYPING, ID_SEND,
    // Address Book page.
    ID_ADDR_NAME, ID_ADDR_KEY, ID_COPY_ENTRY_KEY, ID_GENERATE_KEY, ID_SAVE_ADDR_ENTRY, ID_CHAT_WITH_USER, ID_ADDR_LIST,
    ID_REVEAL_LIST_KEYS,
    // Settings page.
    ID_MY_USER_NAME, ID_MY_PW, ID_MY_ACCT_NUM, ID_USE_SERVER_1, ID_USE_SERVER_2, ID_USE_SERVER_3, ID_SAVE_SETTINGS,
    ID_CHECK_UPDATES, ID_APPLY_UPDATES,
    // Never shown.
    ID_OK_CLOSE, ID_CLEAR_UNUSED, ID_KEY_WORKER_TICK, ID_GET_LIST, ID_ENGINE_PASS, ID_REGISTER_HIDDEN,
    ID_CURRENT_TASK, ID_SELF_TEST,
};

// Walks the table from the top, which is cheap enough for 58 rows and leaves them free to stay in
// template order rather than sorted by id. The result points into the constant table itself, so it
// stays valid for the whole run and must not be freed. A control that acts on another takes two
// lookups: the row of ID_REVEAL_CHAT_KEY has ID_CHAT_KEY as its target, and looking that up gives
// the row with READ_ONLY and MASKED_KEY set.
const control_template* find_control_template(int id) {
    // Must stay a reference: with a copy, the address returned below would point at a loop
    // variable that is gone after the return.
    for (const control_template& control : DIALOG_CONTROLS) {
        // The first match wins, so ids must be unique in the table; a second row with the same id
        // could never be found here.
        if (control.id == id) return &control;
    }
    // Reached only after every row was compared, so callers that pass an id from elsewhere must
    // test for null before reading a field.
    return nullptr;
}
