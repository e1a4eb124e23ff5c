// A published program file's content answered in pieces read from the store while the reply
// goes out, so that a slow or silent client holds one piece of the file's text at a time and
// never the whole of it. dlfile gives the record (action_outcome::file_stream); the listener
// writes the head, then asks a worker for each piece in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct server_state;

// The bytes of the file one piece reads at most: 64 KiB, 128 KiB of text. Large enough that a
// file of about a megabyte takes 16 short read transactions, so the work of one (a session, a
// round trip to PostgreSQL, a blob opened in SQLite) stays small beside the bytes it moves: the
// whole file costs what one whole read does (docs/performance.md). Small enough that a thousand
// slow downloads at once hold 128 MiB of text, where whole files held about 2 GB.
inline constexpr std::size_t PROGRAM_FILE_PIECE_BYTES = 64 * 1024;

// The file a download answers with, as the store held it when the request was answered.
struct program_file_stream {
    std::string name;
    std::int64_t stamp = 0;          // the publication the pieces must all come from
    std::uint64_t content_size = 0;  // bytes of the file
};

// The reply's body length: two b16 digits for each byte of the file.
std::uint64_t program_file_body_length(const program_file_stream& stream);

// The status line and headers of the reply, with its Content-Length: byte for byte what
// reply_text(200, body) puts before the whole body.
std::string program_file_reply_head(const program_file_stream& stream);

enum class piece_result {
    ok,       // *b16_out holds the piece; empty only when offset is at or after the file's end
    changed,  // the file is gone, or was published again, since the request was answered
    failed,   // the store failed (already counted and logged)
};

// The b16 text of the file's bytes from offset (a count of the file's bytes, not of the
// text's), at least one and at most min(max_bytes, PROGRAM_FILE_PIECE_BYTES) of them, in
// place of what *b16_out held. Gives exactly the bytes up to the end that content_size
// promised, or not ok: a piece that the store could not give whole is never passed off as
// one. Reads the store in a read transaction of its own, so it runs on a worker, never on an
// I/O thread. On anything but ok the head is out already, so the connection is cut.
piece_result read_program_file_piece(server_state* state, const program_file_stream& stream, std::uint64_t offset,
                                     std::size_t max_bytes, std::string* b16_out);
