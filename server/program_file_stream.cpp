// A program file's content answered in pieces (see program_file_stream.h).
#include "server/program_file_stream.h"

#include <algorithm>

#include "server/action_auth.h"
#include "server/hex_text.h"
#include "server/http_reply.h"

std::uint64_t program_file_body_length(const program_file_stream& stream) { return 2 * stream.content_size; }

std::string program_file_reply_head(const program_file_stream& stream) {
    return reply_head(200, static_cast<std::size_t>(program_file_body_length(stream)));
}

piece_result read_program_file_piece(server_state* state, const program_file_stream& stream, std::uint64_t offset,
                                     std::size_t max_bytes, std::string* b16_out) {
    b16_out->clear();
    if (offset >= stream.content_size) return piece_result::ok;
    const std::uint64_t want = std::min<std::uint64_t>(
        {std::max<std::size_t>(max_bytes, 1), PROGRAM_FILE_PIECE_BYTES, stream.content_size - offset});
    std::string bytes;
    int found = STORE_NOT_FOUND;
    const int rc = action_support::run_read(state, [&](store_session* s) {
        found = state->store.ops->read_program_file_piece(s, stream.name, stream.stamp, offset, want, &bytes);
        return found;
    });
    if (rc == STORE_ERROR) return piece_result::failed;
    // A row of that stamp whose content is not the size it had is not the file the head
    // announced either.
    if (found != STORE_OK || bytes.size() != want) return piece_result::changed;
    b16_text_into(bytes, b16_out);
    return piece_result::ok;
}
