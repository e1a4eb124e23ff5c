// Visibility sets of the start page and the three pages.
#include "ui/page_controls.h"

#include <algorithm>
#include <iterator>

#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/dialog_template.h"

namespace {

// The controls every state shows besides its own.
constexpr int ALWAYS_SHOWN[] = {ID_STATUS_LINE, ID_ACTIVITY_MARKER};

// The three page buttons, the status label, the version and Quit are repeated in each of the four
// lists, because a control missing from a page's list is hidden there.
constexpr int START_PAGE[] = {ID_PAGE_ADDRESS_BOOK, ID_PAGE_SETTINGS, ID_PAGE_CHAT, ID_STATUS_LABEL,
                              ID_VERSION,           ID_QUIT,          ID_WELCOME};

constexpr int ADDRESS_BOOK_PAGE[] = {
    ID_PAGE_ADDRESS_BOOK, ID_PAGE_SETTINGS,   ID_PAGE_CHAT,     ID_ADDR_HEADING,   ID_ADDR_NAME_LABEL,
    ID_ADDR_NAME,         ID_ADDR_KEY_LABEL,  ID_ADDR_KEY,      ID_ADDR_LIST_LABEL, ID_ADDR_SEPARATOR,
    ID_SAVE_ADDR_ENTRY,   ID_ADDR_LIST,       ID_ADDR_LIST_HELP, ID_STATUS_LABEL,  ID_CHAT_WITH_USER,
    ID_GENERATE_KEY,      ID_VERSION,         ID_QUIT,          ID_REVEAL_LIST_KEYS, ID_COPY_ENTRY_KEY};

// Order within a list has no effect, since lookup only tests membership.
constexpr int SETTINGS_PAGE[] = {
    ID_PAGE_ADDRESS_BOOK, ID_PAGE_SETTINGS,  ID_PAGE_CHAT,          ID_SAVE_SETTINGS, ID_STATUS_LABEL,
    ID_MY_USER_NAME,      ID_MY_USER_NAME_LABEL, ID_MY_ACCT_NUM,    ID_MY_ACCT_NUM_LABEL, ID_USE_SERVER_1,
    ID_USE_SERVER_2,      ID_MY_PW_LABEL,    ID_MY_PW,              ID_VERSION,       ID_QUIT,
    ID_USE_SERVER_3,      ID_CHECK_UPDATES,  ID_APPLY_UPDATES};

constexpr int CHAT_PAGE[] = {
    ID_PAGE_ADDRESS_BOOK, ID_PAGE_SETTINGS, ID_PAGE_CHAT,   ID_I_AM_ONLINE, ID_STATUS_LABEL,
    ID_CHECK_ONLINE,      ID_CONVERSATION,  ID_TYPING,      ID_SEND,        ID_CHAT_NAME,
    ID_CHAT_KEY,          ID_TYPING_LABEL,  ID_CHAT_STATUS, ID_CLEAR_CHAT_USER, ID_BALANCE,
    ID_VERSION,           ID_CLEAR_CONVERSATION, ID_QUIT,   ID_DOWNLOAD_NOW, ID_REVEAL_CHAT_KEY,
    ID_COPY_CHAT_KEY};

// Taking the array by reference lets N be deduced, so lists of different lengths need no separate
// count.
template <std::size_t N>
bool listed(const int (&ids)[N], int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

bool always_shown(int id) { return listed(ALWAYS_SHOWN, id); }

}  // namespace

// For example, ID_WELCOME gives true for start and false for chat, while ID_STATUS_LINE gives true
// before the page is looked at.
bool page_shows(dialog_page page, int id) {
    if (always_shown(id)) return true;
    switch (page) {
        case dialog_page::start: return listed(START_PAGE, id);
        case dialog_page::address_book: return listed(ADDRESS_BOOK_PAGE, id);
        case dialog_page::settings: return listed(SETTINGS_PAGE, id);
        case dialog_page::chat: return listed(CHAT_PAGE, id);
    }
    // Reached only by a value outside the four enumerators, which then shows just the always-shown
    // controls.
    return false;
}

// Walks the template rather than the page's list, so controls left over from the previous page get
// hidden, and a template control in no list, stays hidden on every page.
void apply_page_visibility(dialog_page page) {
    for (const control_template& control : DIALOG_CONTROLS) {
        if (always_shown(control.id)) continue;
        // Sent even when the state is unchanged; in the Qt backend, hiding also calls
        // key_display_hide for the control.
        dlg_show(control.id, page_shows(page, control.id) ? 1 : 0);
    }
}
