// Fuzz target: any byte stream a client can send the chat server, cut into pieces at points the
// input chooses, read by the listener's request reader. The reader must never throw, never
// hold more than a head one byte past its limit plus the body its budget admitted, settle once (whole or
// refused, never back to reading), refuse only with the listener's own statuses and hold
// nothing once refused, and give a whole request's body within the body limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/request_reader.h"

namespace {

// A budget that admits bodies of at most BODY_ADMITTED bytes, and remembers what it admitted.
constexpr std::size_t BODY_ADMITTED = 4096;
struct small_budget : body_admission {
    std::size_t admitted = 0;
    bool admit_body(std::size_t length) override {
        if (length > BODY_ADMITTED || admitted != 0) return false;  // asked once at most
        admitted = length;
        return true;
    }
};

bool is_listener_status(int status) {
    return status == 400 || status == 404 || status == 405 || status == 413 || status == 431 || status == 503;
}

}  // namespace

// The first byte gives the number of cut lengths that follow (at most 8), each byte one length
// (0 meaning the rest at once); the remaining bytes are the stream, cut by those lengths in turn.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cuts = std::min<std::size_t>(data[0] % 9, size - 1);
    const std::uint8_t* lengths = data + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1 + cuts);
    const std::size_t stream_size = size - 1 - cuts;

    small_budget budget;
    request_reader reader(&budget);
    std::size_t at = 0;
    for (std::size_t turn = 0; at < stream_size; ++turn) {
        std::size_t piece = cuts == 0 ? 0 : lengths[turn % cuts];
        if (piece == 0 || piece > stream_size - at) piece = stream_size - at;
        const request_reader::state before = reader.current();
        const request_reader::state now = reader.take(stream + at, piece);
        at += piece;
        if (now != reader.current()) std::abort();
        if (before != request_reader::state::reading && now != before) std::abort();
        // The head one byte past its limit, and the room the budget admitted (a string's
        // smallest growth aside).
        if (reader.held_bytes() > REQUEST_HEAD_MAX + 1 + std::max<std::size_t>(budget.admitted, 32)) std::abort();
        if (now == request_reader::state::refused) {
            if (!is_listener_status(reader.refused_status()) || reader.refused_word() == nullptr) std::abort();
            if (reader.held_bytes() != 0) std::abort();
        }
    }
    if (reader.current() == request_reader::state::whole) {
        if (reader.after_request() > stream_size) std::abort();
        const std::string body = reader.take_body();
        if (body.size() != budget.admitted || body.size() > stream_size) std::abort();
        if (reader.held_bytes() != 0) std::abort();
    }
    return 0;
}
