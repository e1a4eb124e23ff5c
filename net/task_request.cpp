// The common preparation of every tsk02 request, and the request text format shared with the
// server-list request built at start-up.
#include "net/task_request.h"

#include "net/exchange_link.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sodium.h>

#include "net/net_state.h"
#include "state/app_state.h"
#include "state/text_utils.h"

namespace {

// Builds the text of a request from parts kept in g_app and g_net. A task sets its time, label and
// request parts, then builds regdata, and last calls compose_task_request, which reads what the
// earlier steps left behind. Each request exists twice: the one to be sent, and a copy built from
// regdata without the password. The format puts no space after the method or the path, so those
// parts bring their own.
constexpr const char* REQUEST_FORMAT = "%s%sHTTP/1.0\r\nHost: %s\r\n%s\r\n%s\r\n\r\n%s\r\n\r\n";

// Replaces every occurrence of from by to (to is never longer than from) in place.
void replace_all(char* text, const char* from, const char* to) {
    const std::size_t from_length = std::strlen(from);
    const std::size_t to_length = std::strlen(to);
    // Working in place relies on write never overtaking read, which holds because the replacement
    // is not longer. "name%3Dbob" becomes "name=bob", with write two characters behind read after
    // the match.
    char* write = text;
    const char* read = text;
    while (*read != '\0') {
        if (std::strncmp(read, from, from_length) == 0) {
            std::memcpy(write, to, to_length);
            write += to_length;
            read += from_length;
        } else {
            *write++ = *read++;
        }
    }
    *write = '\0';
}

// regdata = name%3D<user>%2Cpw%3D<pw>%2Cacct%3D<acct>[%2C<key>%3D<partner>]. All parts fit
// REGDATA_CAPACITY by construction, so nothing is ever skipped.
void compose_regdata(char* out, const char* user, const char* pw, const char* acct, const char* partner_key,
                     const char* partner) {
    // A doubled percent sign prints one, so "%%3D" comes out as "%3D", an encoded "=". The pairs
    // stay encoded so that they travel inside the single form field regdata.
    if (partner_key == nullptr) {
        std::snprintf(out, REGDATA_CAPACITY + 1, "name%%3D%s%%2Cpw%%3D%s%%2Cacct%%3D%s", user, pw, acct);
    } else {
        std::snprintf(out, REGDATA_CAPACITY + 1, "name%%3D%s%%2Cpw%%3D%s%%2Cacct%%3D%s%%2C%s%%3D%s", user, pw, acct,
                      partner_key, partner);
    }
}

}  // namespace

void take_task_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime gives 0 when the result does not fit and leaves the buffer undefined, so it is
    // emptied. A full time such as "2024:01:31 09:05:00" takes 19 characters.
    if (std::strftime(g_net.g_task_time, TASK_TIME_CAPACITY + 1, "%Y:%m:%d %H:%M:%S", &local) == 0) {
        g_net.g_task_time[0] = '\0';
    }
}

void set_task_label(const char* label) { copy_bounded(g_net.g_task_label, label, TASK_LABEL_CAPACITY); }

void set_request_parts() {
    copy_bounded(g_app.g_req_host, g_net.g_chat_server, PATH_CAP);
    copy_bounded(g_app.g_req_path, "/chat/chatserv.php ", REQUEST_PART_CAP);
    copy_bounded(g_app.g_req_method, "POST ", REQUEST_PART_CAP);
    copy_bounded(g_app.g_req_ctype, "Content-Type: application/x-www-form-urlencoded", PATH_CAP);
}

// Only ASCII letters change, whatever the locale; the bytes of other characters stay as they are.
void lower_case_in_place(char* text) {
    for (char* at = text; *at != '\0'; ++at) {
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    }
}

namespace {

// regdata of the user in settings with the partner given (nullptr: from app_state, which
// lower-cases it in place when which says so).
void build_regdata_of(lower_case_name which, const char* partner_key, const char* given_partner) {
    // Copies taken under each lock in turn, so the two locks are never held together.
    char user[SETTINGS_TEXT_CAP + 1];
    char pw[SETTINGS_TEXT_CAP + 1];
    char acct[SETTINGS_TEXT_CAP + 1];
    char partner[SETTINGS_TEXT_CAP + 1];
    {
        std::lock_guard lock(g_app.settings_mutex);
        if (which == lower_case_name::user) lower_case_in_place(g_app.g_my_user_name);
        // The whole array is copied, not just the text, so each source field must be at least
        // SETTINGS_TEXT_CAP + 1 bytes long.
        std::memcpy(user, g_app.g_my_user_name, sizeof user);
        std::memcpy(pw, g_app.g_my_user_pw, sizeof pw);
        std::memcpy(acct, g_app.g_my_acct_num, sizeof acct);
    }
    if (given_partner != nullptr) {
        partner[0] = '\0';
        copy_bounded(partner, given_partner, SETTINGS_TEXT_CAP);
        lower_case_in_place(partner);
    } else {
        std::lock_guard lock(g_app.chat_mutex);
        if (which == lower_case_name::partner) lower_case_in_place(g_app.g_chat_user_name);
        std::memcpy(partner, g_app.g_chat_user_name, sizeof partner);
    }
    // Both versions come from the same copies and differ only in the value after "pw%3D", which is
    // empty in the second. The log text is derived from that second one.
    compose_regdata(g_net.g_regdata, user, pw, acct, partner_key, partner);
    compose_regdata(g_net.regdata_without_pw, user, "", acct, partner_key, partner);
    // Unlike a plain memset just before the end of a function, sodium_memzero is not optimised
    // away.
    sodium_memzero(pw, sizeof pw);
    copy_bounded(g_net.g_regdata_log, g_net.regdata_without_pw, REGDATA_CAPACITY);
    replace_all(g_net.g_regdata_log, "%3D", "=");
    replace_all(g_net.g_regdata_log, "%2C", ",");
}

}  // namespace

void build_regdata(lower_case_name which, const char* partner_key) { build_regdata_of(which, partner_key, nullptr); }

// partner must not be null, or build_regdata_of would fall back to the name in app_state. The
// value lower_case_name::partner keeps the user name from being lower-cased.
void build_regdata_with_partner(const char* partner_key, const char* partner) {
    build_regdata_of(lower_case_name::partner, partner_key, partner);
}

// out needs room for capacity + 1 characters. snprintf returns the length the full text would
// have, so a larger value than capacity means it was cut; out is then emptied, so that no partial
// request is left in it.
int format_request_text(char* out, std::size_t capacity, const char* host, const char* body) {
    const int length = std::snprintf(out, capacity + 1, REQUEST_FORMAT, g_app.g_req_method, g_app.g_req_path,
                                     entry_without_scheme(host),
                                     g_app.g_req_ctype, g_app.g_req_clen, body);
    if (length < 0 || static_cast<std::size_t>(length) > capacity) {
        out[0] = '\0';
        return -1;
    }
    return length;
}

int compose_task_request(const char* prefix, const char* suffix) {
    const std::size_t regdata_length = std::strlen(g_net.g_regdata);
    // Checked before anything is written, so a body that is too long leaves the previous body and
    // request as they were.
    if (std::strlen(prefix) + regdata_length + std::strlen(suffix) > REQ_BODY_CAPACITY) return 0;
    std::snprintf(g_net.g_req_body, REQ_BODY_CAPACITY + 1, "%s%s%s", prefix, g_net.g_regdata, suffix);
    // This must come before format_request_text, which reads g_req_clen. The number counts the
    // body alone, not the line breaks the format adds after it.
    std::snprintf(g_app.g_req_clen, PATH_CAP + 1, "Content-Length: %d", static_cast<int>(std::strlen(g_net.g_req_body)));
    g_net.g_task_request[0] = '\0';
    if (format_request_text(g_net.g_task_request, TASK_REQUEST_CAPACITY, g_app.g_req_host, g_net.g_req_body) < 0) {
        return 0;
    }
    // The copy keeps the Content-Length of what was sent; only the password's value is missing.
    std::snprintf(g_net.body_scratch, REQ_BODY_CAPACITY + 1, "%s%s%s", prefix, g_net.regdata_without_pw, suffix);
    // The result needs no check: this text is never longer than the request that has just fitted.
    format_request_text(g_net.task_request_copy, TASK_REQUEST_CAPACITY, g_app.g_req_host, g_net.body_scratch);
    return 1;
}
