// Reading a chat request body the way the client writes it.
//
// The client inserts its values unencoded: only the separators inside regdata are written as
// "%3D" and "%2C", so a password may hold "&", "%", "=" or "," (even "%2C"). A generic form
// decoder would cut such a password apart. Instead every field is found by its known place:
// the action first, the fields of each action in their fixed order, and inside regdata the
// user name (which cannot hold "%") at the front, the partner and the account number at the
// back; the password is whatever lies between.
#pragma once

#include <string>
#include <string_view>

// The fields of one request body, still undecoded.
struct chat_request {
    std::string action;   // value of a
    std::string regdata;  // value of regdata, empty when absent
    std::string chatmsg;  // sendingchattext only
    std::string fn;       // dlfile only
    std::string ids;      // deliveredchattext only
    std::string wait;     // waitchattext only: the seconds to wait, undecoded
};

// Splits a body: "a=ACTION", then for dlfile "&fn=NAME&regdata=R", for sendingchattext
// "&regdata=R&chatmsg=M", for deliveredchattext "&regdata=R&ids=I", for waitchattext "&regdata=R&wait=S", for every other action
// "&regdata=R" (or nothing). Gives false, with
// out unspecified, for a body that does not begin with "a=" or whose action's fields are not
// in that form.
bool parse_chat_body(std::string_view body, chat_request* out);

// The identity inside regdata.
struct regdata_fields {
    std::string name;
    std::string password;
    std::string acct;
    std::string partner;  // empty when the action names no partner
};

// Reads "name%3DN%2Cpw%3DP%2Cacct%3DA" followed, when partner_key is not empty, by
// "%2C" partner_key "%3D" PARTNER. Gives false for a regdata not in that form (missing parts,
// or the partner key missing when one is expected).
bool parse_regdata(std::string_view regdata, std::string_view partner_key, regdata_fields* out);

// 1 to 44 characters, each a digit, a lowercase letter or "_".
bool is_valid_user_name(std::string_view name);

// The name with A to Z turned into a to z: the client sends the user's own name as typed until
// the first register (an online check may come first).
std::string lower_case_ascii(std::string_view text);
