// Reading the reply of a waiting retrieve: after the markup "[[http_status=Messages count=N]]",
// N records of "id=ID" CR LF, the server's preamble line, the envelope's b16 text and CR LF.
// The reply comes from outside: nothing is taken on trust, and a reply not of that form, or
// whose count does not match, gives no message at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// At most this many records are read from one reply (the server sends at most 50).
inline constexpr std::size_t WAIT_BATCH_MAX = 64;

// One record, as places inside the text it was read from.
struct wait_batch_message {
    std::int64_t id = 0;
    std::size_t preamble_at = 0, preamble_length = 0;  // the preamble line with its CR LF
    std::size_t envelope_at = 0, envelope_length = 0;  // the b16 text
};

// Reads the records of after_markup (length bytes: what follows the markup's "]]"), expecting
// count of them. false, with out empty, for anything else: a count of 0 or over WAIT_BATCH_MAX,
// an id that is not 1 to 18 digits, a record without its three lines, anything after the last.
bool read_wait_batch(const char* after_markup, std::size_t length, long count, std::vector<wait_batch_message>* out);

// The N of a status text "Messages count=N", or -1 when the status is not of that form.
long wait_batch_count(const char* status);
