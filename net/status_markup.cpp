// Reading the status markup and the balance, by the indexes of find_text.
#include "net/status_markup.h"

#include <cstdio>
#include <cstring>

#include "net/net_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"

// Cuts the status out of a reply body into gbuf7, then answers questions about that text.
// read_status_markup has to run first, because read_balance works on gbuf7 and not on the body.
// For "[[http_status=OK]]" the opening marker covers indexes 0 to 13, so x is 14, y is 15 and "OK"
// is copied.
void read_status_markup(const char* body, int channel) {
    g_net.gbuf7[0] = '\0';
    const int length = static_cast<int>(std::strlen(body));
    int open_first = 0;
    int open_last = 0;
    find_text(body, "[[http_status=", &open_first, &open_last);
    int x = open_last + 1;
    if (x >= length) x = length - 1;
    // The closing marker is searched from the beginning, not from the opening one.
    int close_first = 0;
    int close_last = 0;
    find_text(body, "]]", &close_first, &close_last);
    int y = close_first - 1;
    if (y < 0) y = 0;
    g_net.status_end = y;
    // An empty body makes x -1, and a closing marker ahead of the status makes y less than x;
    // either way gbuf7 stays empty.
    if (x >= 0 && x <= y && static_cast<std::size_t>(y - x + 1) <= STATUS_TEXT_CAPACITY && y - x + 1 < length) {
        copy_range(body, g_net.gbuf7, STATUS_TEXT_CAPACITY, x, y);
    }
    if (channel == CHANNEL_TSK01) {
        debug_log_level2(
            "Get Server List, Step 8 Closing Socket: Looking for [[http_status= pos1=%d  pos2=%d  posx=%d  \r\n",
            open_first, open_last, x);
        debug_log_level2("Step 8 Closing Sockett: Looking for ]] pos1=%d  pos2=%d  posy=%d  \r\n", close_first,
                         close_last, y);
        debug_log("Get Server List. Step 8 Closing Socket: posx=%d  posy=%d Stat Msg=%s\r\n", x, y, g_net.gbuf7);
    }
}

int text_contains(const char* text, const char* word) {
    // strstr finds an empty word in every text, so that case is answered here.
    if (word[0] == '\0') return 0;
    return std::strstr(text, word) != nullptr ? 1 : 0;
}

// Only whole units are read: "Balance=12.50" gives x = 8 and y = 9, so gbuf9 becomes "12". Without
// a "." y is 0, nothing is copied and the label shows the earlier amount again.
void read_balance() {
    const int length = static_cast<int>(std::strlen(g_net.gbuf7));
    int first = 0;
    int last = 0;
    int x = find_text(g_net.gbuf7, "Balance=", &first, &last) == 1 ? last + 1 : 1;
    if (x >= length) x = length - 1;
    int y = 0;
    if (find_text(g_net.gbuf7, ".", &first, &last) == 1) y = first - 1;
    if (y < 0) y = 0;
    g_net.balance_start = x;
    g_net.balance_end = y;
    if (x >= 0 && x <= y) copy_range(g_net.gbuf7, g_net.gbuf9, BALANCE_CAPACITY, x, y);
    char shown[BALANCE_CAPACITY + 16];
    std::snprintf(shown, sizeof shown, "Bal: %s", g_net.gbuf9);
    dlg_set_text(ID_BALANCE, shown);
}
