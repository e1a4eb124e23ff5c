// The requests of the paced load generator: the chat client's exact bytes for a retrieve, an
// online check and a send, for one simulated user, and the user table the generator and
// bench/server/paced.sh agree on.
#pragma once

#include <string>

// One simulated account. Names and account numbers follow from the index alone, so the script
// that creates the accounts and the generator that plays them need no shared file.
struct paced_user {
    std::string name;
    std::string password;
    std::string acct;
    std::string partner;
};

// User index of users (0 <= index < users): name prefix + index, account number
// 1000000 + index, the given password; the partner is the other member of its pair
// (index ^ 1), or user 0 for the last user of an odd count. A count of one pairs the user
// with itself.
paced_user paced_user_of(const std::string& prefix, const std::string& password, int index, int users);

// The whole request as the client writes it to the socket: request line, Host, Content-Type,
// Content-Length of the body, empty line, the body, and the CR LF CR LF the client adds after
// the body (outside Content-Length). host is the host[:port] text the client was given.
std::string client_request_text(const std::string& host, const std::string& body);

// The form bodies of the three requests a chatting client sends.
std::string retrieve_body(const paced_user& user);
std::string online_check_body(const paced_user& user);
std::string send_body(const paced_user& user, const std::string& chatmsg);

// The `b16` text of a real envelope of clear_text under key_text, as the client makes it.
std::string sample_chatmsg(const std::string& clear_text, const std::string& key_text);
