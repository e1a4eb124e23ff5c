// Reading one request within the limits (see request_reader.h): Beast's parser reads head and
// body; the limits it has not (header lines, one Content-Length of digits only, no
// Transfer-Encoding, 404 and 405 before 413) are added through its callbacks.
#include "server/request_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::string_view CHAT_PATH = "/chat/chatserv.php";

// Frees a string's buffer. (Assigning an empty string keeps it: libstdc++ copies a short
// string into the buffer the target already has.)
void release(std::string& text) { std::string().swap(text); }

enum class refusal { none, bad_framing, not_found, method_not_allowed, no_length, body_too_large, no_memory };

// Beast's parser, with this server's framing rules.
class request_parser : public http::basic_parser<true> {
public:
    request_parser() {
        header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_MAX));
        // on_header_impl checks the length, after 404 and 405. (An empty limit would refuse
        // every body: Beast compares the length with it as it stands.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }

    refusal why = refusal::none;  // set when a callback stopped the parse
    std::string body;
    body_admission* admission = nullptr;

private:
    void on_request_impl(http::verb method, boost::beast::string_view, boost::beast::string_view target, int,
                         error_code&) override {
        std::string_view path(target.data(), target.size());
        path = path.substr(0, path.find('?'));
        chat_path_ = path == CHAT_PATH;
        post_ = method == http::verb::post;
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }

    // Beast has already refused a length it cannot read ("+17", "1 7", an overflow); it takes
    // a repeated equal length and a list ("17, 17"), which are refused here.
    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                       error_code& ec) override {
        if (name == http::field::transfer_encoding) {
            why = refusal::bad_framing;
            ec = http::error::bad_transfer_encoding;
        } else if (name == http::field::content_length) {
            bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (++length_fields_ > 1 || !digits) {
                why = refusal::bad_framing;
                ec = http::error::bad_content_length;
            }
        }
    }

    void on_header_impl(error_code& ec) override {
        if (!chat_path_) {
            why = refusal::not_found;
        } else if (!post_) {
            why = refusal::method_not_allowed;
        } else if (length_fields_ == 0) {
            why = refusal::no_length;
        } else if (content_length().value_or(0) > REQUEST_BODY_MAX) {
            why = refusal::body_too_large;
        }
        if (why != refusal::none) ec = http::error::bad_value;
    }

    // Beast goes on to the body in the same put when on_header_impl refused the head and a body
    // byte came with it, so nothing is reserved here before the head's refusal and the limit
    // are looked at again.
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (why == refusal::none && length.value_or(0) > REQUEST_BODY_MAX) why = refusal::body_too_large;
        const std::size_t room = static_cast<std::size_t>(length.value_or(0));
        if (why == refusal::none && admission != nullptr && !admission->admit_body(room)) why = refusal::no_memory;
        if (why != refusal::none) {
            ec = http::error::bad_value;
            return;
        }
        body.reserve(room);
    }

    std::size_t on_body_impl(boost::beast::string_view part, error_code& ec) override {
        if (why == refusal::none && body.size() + part.size() > REQUEST_BODY_MAX) why = refusal::body_too_large;
        if (why != refusal::none) {
            ec = http::error::bad_value;
            return 0;
        }
        body.append(part.data(), part.size());
        return part.size();
    }

    // Transfer-Encoding is refused in on_field_impl, so no chunk ever comes.
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding;
        return 0;
    }

    void on_finish_impl(error_code&) override {}

    bool chat_path_ = false;
    bool post_ = false;
    int length_fields_ = 0;
};

// Measures a head as its bytes arrive, from where the last call stopped. Beast's own limit
// leaves the request line out when the head comes in one piece, so the size is checked here.
// The parser may take the request line before the rest of the head has come, and what it took
// is dropped from the bytes kept, so the measure counts those in dropped.
struct head_measure {
    std::size_t dropped = 0;  // bytes of the head the parser took and the reader let go
    std::size_t scanned = 0;  // into the bytes kept
    int lines = 0;  // ended lines before the empty one, the request line included
    bool ended = false;

    void drop(std::size_t n) {
        dropped += n;
        scanned -= std::min(scanned, n);
    }

    // Gives 431's log word once the head is over REQUEST_HEAD_MAX bytes, its empty line
    // included, or holds more than the request line and REQUEST_HEAD_LINES_MAX header lines;
    // nullptr while it is within both.
    const char* take(const std::string& head) {
        for (; !ended && scanned < head.size(); ++scanned) {
            if (head[scanned] != '\n') continue;
            if (scanned >= 3 && head.compare(scanned - 3, 4, "\r\n\r\n") == 0) {
                ended = true;
                break;
            }
            ++lines;
        }
        if (lines > 1 + REQUEST_HEAD_LINES_MAX) return "too-many-header-lines";
        std::size_t size = dropped + (ended ? scanned + 1 : head.size());
        if (size > REQUEST_HEAD_MAX) return "head-too-large";
        return nullptr;
    }
};

}  // namespace

struct request_reader::parser {
    request_parser beast;
    std::string pending;  // the head until the parser takes it whole
    head_measure head;
};

request_reader::request_reader(body_admission* admission) : parser_(std::make_unique<parser>()) {
    parser_->beast.admission = admission;
}

bool request_reader::head_done() const { return state_ != state::reading || parser_->beast.is_header_done(); }

request_reader::~request_reader() = default;

request_reader::state request_reader::take(const char* data, std::size_t n) {
    if (state_ != state::reading) return state_;
    if (parser_->beast.is_header_done()) {
        parse(data, n);
        return state_;
    }
    // A head longer than the limit is refused once the limit is passed, so no more of it
    // is ever kept.
    std::string& pending = parser_->pending;
    const std::size_t kept = parser_->head.dropped + pending.size();
    std::size_t room = REQUEST_HEAD_MAX + 1 - std::min(kept, REQUEST_HEAD_MAX + 1);
    std::size_t take = std::min(n, room);
    pending.append(data, take);
    if (const char* too_large = parser_->head.take(pending)) {
        refuse(431, too_large);
        return state_;
    }
    std::size_t used = parse(pending.data(), pending.size());
    if (state_ != state::reading) return state_;
    pending.erase(0, used);
    parser_->head.drop(used);
    if (parser_->beast.is_header_done()) {
        release(pending);  // every byte after the head went to the body
        if (take < n) parse(data + take, n - take);
    }
    return state_;
}

// Gives the parser what it takes of [p, p + n); gives how much it took.
std::size_t request_reader::parse(const char* p, std::size_t n) {
    request_parser& beast = parser_->beast;
    std::size_t used = 0;
    while (used < n) {
        error_code ec;
        std::size_t k = beast.put(boost::asio::buffer(p + used, n - used), ec);
        used += k;
        if (ec == http::error::need_more && beast.why == refusal::none) break;
        if (ec || beast.why != refusal::none) {
            switch (beast.why) {
                case refusal::bad_framing: refuse(400, "bad-framing"); return used;
                case refusal::not_found: refuse(404, "not-found"); return used;
                case refusal::method_not_allowed: refuse(405, "method-not-allowed"); return used;
                case refusal::no_length: refuse(400, "no-length"); return used;
                case refusal::body_too_large: refuse(413, "body-too-large"); return used;
                case refusal::no_memory: refuse(503, "busy-memory"); return used;
                case refusal::none: break;
            }
            if (ec == http::error::header_limit) {
                refuse(431, "head-too-large");
            } else if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
                refuse(400, "bad-framing");
            } else {
                refuse(400, "bad-request");
            }
            return used;
        }
        if (beast.is_done()) {
            after_ = n - used;  // the client's CR LF CR LF
            state_ = state::whole;
            return used;
        }
        if (k == 0) break;
    }
    return used;
}

void request_reader::refuse(int status, const char* word) {
    state_ = state::refused;
    status_ = status;
    word_ = word;
    parser_.reset();
}

std::string request_reader::take_body() {
    if (!parser_) return std::string();
    std::string body = std::move(parser_->beast.body);
    parser_.reset();
    return body;
}

std::size_t request_reader::held_bytes() const {
    if (!parser_) return 0;
    return parser_->pending.capacity() + parser_->beast.body.capacity();
}
