// Reading a chat request body the way the client writes it (see request_parse.h).
#include "server/request_parse.h"

namespace {

// Cuts a request body into views by fixed markers and copies the pieces out, decoding nothing. The
// body is split first, by action, and the regdata it yields is then split into the identity
// fields. Where a free-form value comes first, the marker after it is searched from the end, so a
// copy of the marker inside that value does no harm. The name check and the lowercasing stand
// apart from both splits.
constexpr std::string_view EQ = "%3D";
constexpr std::string_view SEP = "%2C";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool parse_chat_body(std::string_view body, chat_request* out) {
    if (!starts_with(body, "a=")) return false;
    body.remove_prefix(2);
    std::size_t amp = body.find('&');
    out->action = std::string(body.substr(0, amp));
    out->regdata.clear();
    out->chatmsg.clear();
    out->fn.clear();
    out->ids.clear();
    out->wait.clear();
    std::string_view rest = amp == std::string_view::npos ? std::string_view() : body.substr(amp);

    if (out->action == "dlfile") {
        // The file name is a published name (no "&"), so the first "&regdata=" ends it.
        if (!starts_with(rest, "&fn=")) return false;
        rest.remove_prefix(4);
        std::size_t at = rest.find("&regdata=");
        if (at == std::string_view::npos) return false;
        out->fn = std::string(rest.substr(0, at));
        out->regdata = std::string(rest.substr(at + 9));
        return true;
    }
    if (rest.empty()) return true;
    if (!starts_with(rest, "&regdata=")) return false;
    rest.remove_prefix(9);
    if (out->action == "sendingchattext") {
        // The message is b16 text (no "&"), so the last "&chatmsg=" begins it.
        std::size_t at = rest.rfind("&chatmsg=");
        if (at == std::string_view::npos) return false;
        out->chatmsg = std::string(rest.substr(at + 9));
        rest = rest.substr(0, at);
    } else if (out->action == "deliveredchattext") {
        // The ids are digits and commas (no "&"), so the last "&ids=" begins them.
        std::size_t at = rest.rfind("&ids=");
        if (at == std::string_view::npos) return false;
        out->ids = std::string(rest.substr(at + 5));
        rest = rest.substr(0, at);
    } else if (out->action == "waitchattext") {
        // The seconds are digits (no "&"), so the last "&wait=" begins them.
        std::size_t at = rest.rfind("&wait=");
        if (at == std::string_view::npos) return false;
        out->wait = std::string(rest.substr(at + 6));
        rest = rest.substr(0, at);
    }
    out->regdata = std::string(rest);
    return true;
}

bool parse_regdata(std::string_view regdata, std::string_view partner_key, regdata_fields* out) {
    constexpr std::string_view NAME = "name%3D";
    if (!starts_with(regdata, NAME)) return false;
    std::size_t name_end = regdata.find(SEP, NAME.size());
    if (name_end == std::string_view::npos) return false;
    std::string_view after_name = regdata.substr(name_end);
    constexpr std::string_view PW = "%2Cpw%3D";
    if (!starts_with(after_name, PW)) return false;
    // In name%3Dbob%2Cpw%3Dx%2Cy%2Cacct%3D7 the name ends at 10, the password starts at 18 and the
    // account marker is at 23: the password is x%2Cy and the account 7.
    std::size_t pw_start = name_end + PW.size();

    // The partner and the account number hold no separators, so they are found from the end.
    std::size_t tail = regdata.size();
    out->partner.clear();
    if (!partner_key.empty()) {
        std::string marker = std::string(SEP) + std::string(partner_key) + std::string(EQ);
        std::size_t at = regdata.rfind(marker);
        // A marker found before the password's start would overlap the front fields, so it counts
        // as missing.
        if (at == std::string_view::npos || at < pw_start) return false;
        out->partner = std::string(regdata.substr(at + marker.size()));
        tail = at;
    }
    constexpr std::string_view ACCT = "%2Cacct%3D";
    // The search covers just the part before the partner and takes the last match, so a password
    // that itself holds this marker stays whole.
    std::size_t acct_at = regdata.substr(0, tail).rfind(ACCT);
    // Equality is allowed: it means an empty password.
    if (acct_at == std::string_view::npos || acct_at < pw_start) return false;
    out->name = std::string(regdata.substr(NAME.size(), name_end - NAME.size()));
    out->password = std::string(regdata.substr(pw_start, acct_at - pw_start));
    out->acct = std::string(regdata.substr(acct_at + ACCT.size(), tail - acct_at - ACCT.size()));
    return true;
}

bool is_valid_user_name(std::string_view name) {
    if (name.empty() || name.size() > 44) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string lower_case_ascii(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z, those of multi-byte characters included, stay as they are.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
