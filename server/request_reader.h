// Reading one HTTP request of the chat server within its limits, from bytes as they arrive in
// pieces of any size: no socket, no thread, so a fuzz target and the tests drive it directly.
// Owns the head kept while it is not yet whole and the body once its length is known.
//
// The rules (see http_listener.h for the statuses): the head at most REQUEST_HEAD_MAX bytes and
// REQUEST_HEAD_LINES_MAX header lines (431), only the chat path (404) and POST (405), exactly one
// Content-Length of digits only and no Transfer-Encoding (400), the body at most REQUEST_BODY_MAX
// bytes (413). Nothing is ever kept beyond those limits, and a body's room is reserved only
// once the memory budget of the listener has admitted it (503 otherwise).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

inline constexpr std::size_t REQUEST_HEAD_MAX = 16 * 1024;
inline constexpr int REQUEST_HEAD_LINES_MAX = 100;
inline constexpr std::size_t REQUEST_BODY_MAX = 256 * 1024;

// Asked before the room for a body is reserved, with its length (at most REQUEST_BODY_MAX);
// false refuses the request 503 ("busy-memory"), with nothing reserved.
class body_admission {
public:
    virtual bool admit_body(std::size_t length) = 0;

protected:
    ~body_admission() = default;
};

class request_reader {
public:
    enum class state { reading, whole, refused };

    // admission: asked before a body is reserved; nullptr admits every body within the limit.
    explicit request_reader(body_admission* admission = nullptr);
    ~request_reader();
    request_reader(const request_reader&) = delete;
    request_reader& operator=(const request_reader&) = delete;

    // Takes the next n bytes of the connection. While reading, every byte is taken; once the
    // request is whole or refused, take gives that state again and takes nothing more.
    state take(const char* data, std::size_t n);

    state current() const { return state_; }

    // Once refused: the HTTP status and the log word.
    int refused_status() const { return status_; }
    const char* refused_word() const { return word_; }

    // Once whole: the bytes that came after the request in the last take (the client's
    // CR LF CR LF), and the body, handed over once.
    std::size_t after_request() const { return after_; }
    std::string take_body();

    // Whether the head has come whole (the body may still be under way).
    bool head_done() const;

    // The bytes this reader holds in memory now: the head not yet whole and the body's room.
    std::size_t held_bytes() const;

private:
    struct parser;

    std::size_t parse(const char* p, std::size_t n);
    void refuse(int status, const char* word);

    std::unique_ptr<parser> parser_;
    state state_ = state::reading;
    int status_ = 0;
    const char* word_ = nullptr;
    std::size_t after_ = 0;
};
