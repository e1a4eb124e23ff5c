// The file in settings/ that keeps the messages not yet sent across a Quit or a crash.
//
// It holds no clear text: one line per message, oldest first, with the partner's name in b16
// and the message's envelope (already b16), after a first line naming the format:
//
//   zuvichat outgoing 1\r\n
//   616c696365 <envelope b16 digits>\r\n
//
// The file is replaced whole on every change (owner-only, written beside and renamed), so a
// crash leaves either the old or the new content.
#pragma once

#include <cstddef>

inline constexpr const char* OUTGOING_FILE_NAME = "outgoing_messages.txt";
inline constexpr const char* OUTGOING_FILE_FIRST_LINE = "zuvichat outgoing 1\r\n";

// Appends one message's line to out (holding `length` characters, capacity characters at
// most). Gives the new length, or 0 when it does not fit (out unchanged).
std::size_t append_outgoing_line(char* out, std::size_t length, std::size_t capacity, const char* partner,
                                 const char* envelope);

// Reads a file's text line by line, calling take(partner, envelope, context) for each message,
// partner and envelope being terminated copies in the buffers given. Gives the number of
// messages, or -1 when the text is not such a file or a line is damaged (a name that is not
// b16 or longer than partner_capacity, an envelope that is not b16 or longer than
// envelope_capacity); take is then called for none of them.
int parse_outgoing_file(const char* text, char* partner, std::size_t partner_capacity, char* envelope,
                        std::size_t envelope_capacity,
                        void (*take)(const char* partner, const char* envelope, void* context), void* context);
