// The text of the chat server's HTTP replies (see http_reply.h).
#include "server/http_reply.h"

namespace {

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The status text of a reply the listener gives on its own.
const char* status_text_of(int status) {
    switch (status) {
        case 404: return "FailNotFound";
        case 405: return "FailMethodNotAllowed";
        case 408: return "FailRequestTimeout";
        case 413: return "FailTooLarge";
        case 429: return "FailTooManyConnections";
        case 431: return "FailHeadTooLarge";
        case 503: return "FailServerBusy";
        case 400: return "FailBadRequest";
        default: return "FailServerError";
    }
}

}  // namespace

std::string reply_head(int status, std::size_t body_length) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_length) +
                    "\r\nConnection: close\r\n";
    if (status == 405) r += "Allow: POST\r\n";
    r += "\r\n";
    return r;
}

std::string reply_text(int status, const std::string& body) {
    std::string r = reply_head(status, body.size());
    r.reserve(r.size() + body.size());
    r += body;
    return r;
}

std::string refusal_reply(int status) {
    return reply_text(status, std::string("[[http_status=") + status_text_of(status) + "]]");
}
