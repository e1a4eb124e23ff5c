// The chat client's request bytes for the paced load generator (see paced_requests.h). The
// format is the client's own (net/task_request.cpp); the generator's test checks the two
// against each other.
#include "bench/paced/paced_requests.h"

#include <algorithm>
#include <memory>

#include "cipher/zuvi512_crypt.h"
#include "state/crypt_work_area.h"

namespace {

// Builds requests in stages: an index becomes a user record, the record is spliced into one of
// three form bodies, and the body is wrapped in an HTTP/1.0 request. Nothing is kept between
// calls.
constexpr int FIRST_ACCT = 1'000'000;

// regdata as the client builds it: '=' and ',' written as %3D and %2C, nothing else encoded.
std::string regdata(const paced_user& user, const std::string& partner_key) {
    // For user 0 of several, with prefix lu and partner_key chatwith, the text ends in
    // acct%3D1000000%2Cchatwith%3Dlu1.
    return "name%3D" + user.name + "%2Cpw%3D" + user.password + "%2Cacct%3D" + user.acct + "%2C" + partner_key +
           "%3D" + user.partner;
}

}  // namespace

paced_user paced_user_of(const std::string& prefix, const std::string& password, int index, int users) {
    // Flipping the lowest bit pairs 4 with 5 and 5 with 4.
    int partner = index ^ 1;
    // With 5 users, index 4 gets 5, which is out of range, and falls back to 0, while user 0 keeps
    // partner 1.
    if (partner >= users) partner = users > 1 ? 0 : index;
    return {prefix + std::to_string(index), password, std::to_string(FIRST_ACCT + index),
            prefix + std::to_string(partner)};
}

std::string client_request_text(const std::string& host, const std::string& body) {
    return "POST /chat/chatserv.php HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "\r\n\r\n";
}

std::string retrieve_body(const paced_user& user) { return "a=retrievingchattext&regdata=" + regdata(user, "chatwith"); }

std::string online_check_body(const paced_user& user) { return "a=isuseronline&regdata=" + regdata(user, "namechat"); }

std::string send_body(const paced_user& user, const std::string& chatmsg) {
    // chatmsg is a form field of its own, so its & and = stay literal, unlike the separators
    // inside regdata.
    return "a=sendingchattext&regdata=" + regdata(user, "chatwith") + "&chatmsg=" + chatmsg;
}

std::string sample_chatmsg(const std::string& clear_text, const std::string& key_text) {
    auto area = std::make_unique<crypt_work_area>();
    // Longer text is silently cut to the capacity; the terminator then lands at index
    // CRYPT_IN_CAPACITY.
    const std::size_t length = std::min(clear_text.size(), CRYPT_IN_CAPACITY);
    std::copy_n(clear_text.begin(), length, area->g_crypt_in);
    area->g_crypt_in[length] = 0;
    area->g_crypt_in_len = static_cast<unsigned>(length);
    const std::size_t key_length = std::min(key_text.size(), CRYPT_KEY_CAPACITY);
    std::copy_n(key_text.begin(), key_length, area->g_crypt_key);
    area->g_crypt_key[key_length] = '\0';
    area->g_crypt_direction = CRYPT_ENCRYPT;
    zuvi512_crypt_area(*area, CRYPT_ENCRYPT);
    // The string copies the output up to its terminator before area is freed on return.
    return std::string(area->g_crypt_b16_out);
}
