// The request reader without sockets: each framing and limit rule gives its status and log
// word whichever way the bytes are cut into pieces, and the reader never holds more than the
// limits allow, above all for a Content-Length far past the body limit with a body byte in the
// same piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/request_reader.h"

namespace {

const std::string REQUEST_LINE = "POST /chat/chatserv.php HTTP/1.0\r\n";
const std::string BODY = "a=serverlistplain";
const std::string TAIL = "\r\n\r\n";

std::string with_length(const std::string& length, const std::string& after_head) {
    return REQUEST_LINE + "Content-Length: " + length + "\r\n\r\n" + after_head;
}

struct reader_case {
    const char* what;
    std::string bytes;
    request_reader::state state;
    int status;          // refused only
    const char* word;    // refused only
    std::size_t held_max;  // the most the reader may hold at any point
};

// The most a reader may ever hold: a head one byte past its limit, and a whole body.
constexpr std::size_t HOLD_MAX = REQUEST_HEAD_MAX + 1 + REQUEST_BODY_MAX;
constexpr std::size_t SMALL = 64 * 1024;  // a refused or short request holds no more than its head

std::vector<reader_case> cases() {
    using st = request_reader::state;
    std::string long_head = REQUEST_LINE + "Content-Length: 17\r\nX-Pad: " + std::string(REQUEST_HEAD_MAX, 'p') + TAIL;
    std::string many_lines = REQUEST_LINE + "Content-Length: 17\r\n";
    for (int i = 0; i < REQUEST_HEAD_LINES_MAX; ++i) many_lines += "X-Line: " + std::to_string(i) + "\r\n";
    many_lines += "\r\n" + BODY + TAIL;
    return {
        {"a whole request", with_length("17", BODY + TAIL), st::whole, 0, nullptr, SMALL},
        {"a body of the limit",
         with_length(std::to_string(REQUEST_BODY_MAX), "a=" + std::string(REQUEST_BODY_MAX - 2, 'x')), st::whole, 0,
         nullptr, HOLD_MAX},
        {"one byte past the limit", with_length(std::to_string(REQUEST_BODY_MAX + 1), "a"), st::refused, 413,
         "body-too-large", SMALL},
        {"2^33", with_length("8589934592", "a"), st::refused, 413, "body-too-large", SMALL},
        {"2^63", with_length("9223372036854775808", "a"), st::refused, 413, "body-too-large", SMALL},
        {"2^64 - 1", with_length("18446744073709551615", "a"), st::refused, 413, "body-too-large", SMALL},
        {"2^64 does not fit", with_length("18446744073709551616", "a"), st::refused, 400, "bad-framing", SMALL},
        {"far past 2^64", with_length("99999999999999999999999999", "a"), st::refused, 400, "bad-framing", SMALL},
        {"a huge length on another path",
         "POST /other HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\na", st::refused, 404, "not-found", SMALL},
        {"a huge length with GET",
         "GET /chat/chatserv.php HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\na", st::refused, 405,
         "method-not-allowed", SMALL},
        {"two lengths", REQUEST_LINE + "Content-Length: 17\r\nContent-Length: 17\r\n\r\n" + BODY, st::refused, 400,
         "bad-framing", SMALL},
        {"chunked", REQUEST_LINE + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", st::refused, 400,
         "bad-framing", SMALL},
        {"no length", REQUEST_LINE + "\r\n" + BODY, st::refused, 400, "no-length", SMALL},
        {"a head past its limit", long_head, st::refused, 431, "head-too-large", SMALL},
        {"too many header lines", many_lines, st::refused, 431, "too-many-header-lines", SMALL},
        {"not HTTP", "\x16\x03\x01\x02\x00 hello\r\n\r\n", st::refused, 400, "bad-request", SMALL},
    };
}

// Feeds bytes in pieces of piece bytes; checks what the reader holds after every piece.
request_reader::state feed(request_reader& reader, const std::string& bytes, std::size_t piece,
                           std::size_t held_max, const char* what) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.take(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_LE(reader.held_bytes(), held_max) << what << ", pieces of " << piece << ", at " << at;
    }
    return reader.current();
}

TEST(RequestReader, EachRuleGivesItsStatusWhicheverWayTheBytesAreCut) {
    for (const reader_case& c : cases()) {
        for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            request_reader reader;
            ASSERT_EQ(feed(reader, c.bytes, piece, c.held_max, c.what), c.state) << c.what << ", pieces of " << piece;
            if (c.state == request_reader::state::refused) {
                EXPECT_EQ(reader.refused_status(), c.status) << c.what << ", pieces of " << piece;
                EXPECT_STREQ(reader.refused_word(), c.word) << c.what << ", pieces of " << piece;
                EXPECT_EQ(reader.held_bytes(), 0u) << c.what;
            }
        }
    }
}

TEST(RequestReader, AWholeRequestGivesItsBodyAndTheBytesAfterIt) {
    request_reader reader;
    const std::string bytes = with_length("17", BODY + TAIL);
    ASSERT_EQ(reader.take(bytes.data(), bytes.size()), request_reader::state::whole);
    EXPECT_EQ(reader.after_request(), TAIL.size());
    EXPECT_EQ(reader.take("more", 4), request_reader::state::whole);  // nothing more is taken
    EXPECT_EQ(reader.take_body(), BODY);
    EXPECT_EQ(reader.held_bytes(), 0u);

    // Cut at every point into two pieces, the body comes out the same.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        request_reader two;
        two.take(bytes.data(), cut);
        ASSERT_EQ(two.take(bytes.data() + cut, bytes.size() - cut), request_reader::state::whole) << cut;
        EXPECT_EQ(two.take_body(), BODY) << cut;
    }
}

}  // namespace
