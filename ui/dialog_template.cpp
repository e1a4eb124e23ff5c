// The 53 controls of the main dialog as the template lists them.
#include "ui/dialog_template.h"

#include "ui/control_ids.h"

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
    {ID_ADDR_NAME, edit, "Edit", 192, 52, 260, 12},
    {ID_ADDR_KEY_LABEL, static_text, "Type or Paste-In The Encryption Key For This User:", 8, 68, 172, 8},
    {ID_ADDR_KEY, edit, "Edit", 192, 68, 260, 12},
    {ID_ADDR_LIST_LABEL, static_text, "Below Is The Contents of Your Address Book", 228, 144, 152, 12},
    {ID_ADDR_SEPARATOR, static_text, "==============================================", 136, 128, 152, 8},
    {ID_SAVE_ADDR_ENTRY, push_button, "Save Above User To My Address Book", 316, 84, 136, 14},
    {ID_ADDR_LIST, list_box, "", 184, 172, 260, 56},
    {ID_ADDR_LIST_HELP, static_text,
     "Scroll Through The Entries On The Right.\r\n"
     "If You Double Click On Any One Entry,\r\n"
     "It Will Be Loaded Into The Text Boxes Above.",
     24, 184, 148, 28},
    {ID_MY_USER_NAME, edit, "Edit", 84, 80, 100, 12},
    {ID_MY_USER_NAME_LABEL, static_text, "My UserName:", 24, 80, 52, 8},
    {ID_MY_ACCT_NUM, edit, "Edit", 84, 112, 100, 12},
    {ID_MY_ACCT_NUM_LABEL, static_text, "My Acct Num:", 24, 112, 52, 8},
    {ID_USE_SERVER_1, check_box, "Use Server 1", 24, 148, 124, 10},
    {ID_USE_SERVER_2, check_box, "Use Server 2", 24, 160, 124, 10},
    {ID_GET_LIST, push_button, "GetList", 444, 184, 42, 14},
    {ID_STATUS_LINE, static_text, ".", 64, 232, 340, 8},
    {ID_CLEAR_UNUSED, push_button, "Clear", 388, 4, 50, 14},
    {ID_SAVE_SETTINGS, push_button, "Save All Settings On This Page", 24, 188, 124, 12},
    {ID_KEY_WORKER_TICK, edit, "Edit", 448, 168, 32, 12},
    {ID_CONVERSATION, multiline_edit, "", 172, 56, 288, 88},
    {ID_TYPING, multiline_edit, "", 152, 172, 288, 52},
    {ID_ENGINE_PASS, edit, "Edit", 448, 152, 32, 12},
    {ID_MY_PW_LABEL, static_text, "My PW", 24, 96, 48, 8},
    {ID_MY_PW, password_edit, "Edit", 84, 96, 100, 12},
    {ID_CHAT_WITH_USER, push_button, "I Want To Chat With Above User", 188, 100, 116, 14},
    {ID_REGISTER_HIDDEN, push_button, "Reg.", 444, 200, 42, 14},
    {ID_SEND, push_button, "Send", 444, 224, 42, 14},
    {ID_CHAT_NAME, edit, "Chat Name", 152, 44, 88, 12},
    {ID_CHAT_KEY, edit, "Chat Key", 356, 44, 96, 12},
    {ID_TYPING_LABEL, static_text, "Type Your Chat Text Below, Then CLICK Send Button", 200, 160, 196, 8},
    {ID_CHAT_STATUS, edit, "Edit", 260, 44, 84, 12},
    {ID_GENERATE_KEY, push_button, "Generate 512 bit Random Key", 188, 84, 116, 14},
    {ID_I_AM_ONLINE, check_box, "I AM Online", 8, 32, 48, 10},
    {ID_STATUS_LABEL, static_text, "STATUS BOX :", 8, 232, 52, 8},
    {ID_CHECK_ONLINE, push_button, "Check Online Status", 264, 28, 72, 14},
    {ID_ACTIVITY_MARKER, static_text, "---", 408, 232, 28, 8},
    {ID_CURRENT_TASK, edit, "Edit", 448, 128, 32, 12},
    {ID_CLEAR_CHAT_USER, push_button, "Clear This Chat User", 356, 28, 96, 14},
    {ID_BALANCE, static_text, "Balance", 444, 8, 40, 8},
    {ID_VERSION, static_text, "Ver:", 320, 8, 40, 8},
    {ID_CLEAR_CONVERSATION, push_button, "<- Clear Text", 440, 96, 56, 14},
    {ID_QUIT, push_button, "Quit ZuviChat", 228, 4, 56, 16},
    {ID_SELF_TEST, push_button, "Test3", 460, 72, 34, 14},
    {ID_DOWNLOAD_NOW, push_button, "Test4", 460, 56, 34, 14},
    {ID_USE_SERVER_3, check_box, "Use Server 3 ", 24, 172, 128, 10},
    {ID_CHECK_UPDATES, push_button, "Check For Updates", 230, 145, 80, 14},
    {ID_APPLY_UPDATES, push_button, "Apply Updates", 230, 168, 80, 14},
};

const control_template* find_control_template(int id) {
    for (const control_template& control : DIALOG_CONTROLS) {
        if (control.id == id) return &control;
    }
    return nullptr;
}
