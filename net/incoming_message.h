// What a retrieved message may put into the conversation, decided by the client alone: the
// check of the server's preamble against the partner asked for, the check that the envelope
// decrypted to text, and the block the conversation gets (the client's own heading, marked when
// the envelope carried no MAC to check, and the partner's words, none of which can pass for a
// heading), or a one-line notice instead.
#pragma once

#include <cstddef>

#include "state/crypt_work_area.h"

// True when the preamble (length bytes, everything the server put between the markup and the
// envelope) is the one line the chat server writes for a message from partner: "=== NAME ===",
// the partner's name in capitals, and CR LF; or "=== PARTNER ===" and CR LF where that line
// would hold the envelope's first four characters (envelope: the b16 text that follows).
bool preamble_names_partner(const char* preamble, std::size_t length, const char* partner, const char* envelope);

// True when area holds the decryption of the b16 text envelope and it is a message: the text
// is lowercase b16 digits in pairs, the header's lengths add up to whole blocks, the clear text
// is not empty, and the pad came back as the '0' characters it was made of, which only the
// right key gives (with no pad, the clear text must be well-formed UTF-8 instead).
bool envelope_decrypted_to_text(const crypt_work_area& area, const char* envelope);

// Writes into out (room for capacity bytes and a terminator) CR LF, "=== NAME ===" with the
// partner's name in capitals (followed by " (not checked)" unless checked: the envelope had no
// MAC, as older writers make them), CR LF, and text (clean UTF-8 with CR LF line breaks), where
// every line that could be taken for a heading (its first visible character an equals sign or
// one that looks like it) is shown after "> ". Gives the length, or 0 (out empty) when it does
// not fit. A mark (an own message's state, "sent") follows the heading as "=== ME ===  [sent]".
std::size_t compose_incoming_block(const char* partner, const char* text, bool checked, char* out,
                                   std::size_t capacity, const char* mark = nullptr);

// Writes the one-line notice CR LF "=== a message from NAME could not be read ===" (NAME as
// asked for) into out; gives its length, or 0 when it does not fit.
std::size_t compose_unreadable_notice(const char* partner, char* out, std::size_t capacity);

// The notice for an envelope whose MAC did not match: CR LF "=== a message from NAME was changed
// on its way, or was written with another key ===".
std::size_t compose_changed_notice(const char* partner, char* out, std::size_t capacity);

// The notice for a readable message too long for the conversation.
std::size_t compose_too_long_notice(const char* partner, char* out, std::size_t capacity);

// The notice for an envelope without a MAC from a partner who writes MACs: CR LF "=== a message
// from NAME arrived without its check and is not shown ===".
std::size_t compose_unchecked_notice(const char* partner, char* out, std::size_t capacity);

// The notice for an envelope identical to one received before: CR LF "=== a message from NAME
// arrived again and is not shown again ===".
std::size_t compose_replayed_notice(const char* partner, char* out, std::size_t capacity);
