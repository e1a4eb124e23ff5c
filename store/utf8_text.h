// Chat text as UTF-8: the one cleaning that every typed and every received text passes before
// it is sent or shown, and the reading of one UTF-8 character that the cleaning is made of.
//
// What a person types stays as typed: letters of every script, symbols, emoji, tabs and line
// breaks. Only what no person types is replaced: control characters other than tab and line
// breaks, and bytes that are not well-formed UTF-8 (overlong forms, surrogates, code points
// past U+10FFFF, cut-off sequences). Each is replaced by U+FFFD, the character Unicode sets
// aside for exactly this, so the reader sees that something was there.
#pragma once

#include <cstddef>
#include <cstdint>

// The replacement character U+FFFD in UTF-8.
inline constexpr const char* UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// Cleaning never writes more than this many bytes per byte read (one byte may become U+FFFD),
// so an output of CLEAN_TEXT_GROWTH * length bytes always holds the whole result.
inline constexpr std::size_t CLEAN_TEXT_GROWTH = 3;

// Reads the UTF-8 character at text (available bytes). Gives its length in bytes (1 to 4) and
// sets *code to its code point; gives 0 when the bytes there are not a well-formed character,
// and *code is then the length of the ill-formed part to replace as one (at least 1).
// available must be at least 1.
std::size_t utf8_read_char(const unsigned char* text, std::size_t available, std::uint32_t* code);

// Writes the cleaned form of length bytes of in (zero bytes included) into out, which has room
// for capacity bytes and a terminator; gives the number of bytes written before the terminator.
// Line breaks of every kind (CR LF, lone CR, lone LF, U+0085, U+2028, U+2029) become CR LF;
// tab stays; other control characters (U+0000..U+001F, U+007F..U+009F) and ill-formed bytes
// become U+FFFD. The result is always well-formed: when the whole does not fit, it ends before
// the first character that does not fit whole. in and out must not overlap.
std::size_t clean_utf8_text(const char* in, std::size_t length, char* out, std::size_t capacity);

// True when length bytes of text are well-formed UTF-8 holding no control character other than
// tab, CR and LF: what a ZuviChat client sends, and what random bytes almost never are.
bool utf8_text_is_clean(const char* text, std::size_t length);

// The start of the character that position falls in (position itself when it starts one, or
// is length): where a text may be cut without breaking a character.
std::size_t utf8_char_start(const char* text, std::size_t length, std::size_t position);
