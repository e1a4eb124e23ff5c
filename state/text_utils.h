// Text utilities: searching, cutting and bounded copying of terminated single-byte texts.
//
// Two rules hold for every routine here: a copy that does not fit its capacity is skipped,
// never truncated (the destination keeps exactly what it held), and a capacity counts
// characters without the terminator, so the destination has room for capacity + 1 bytes.
// Nothing here keeps state, shows anything or logs; results are the only report.
#pragma once

#include <cstddef>

// Finds the first occurrence of pattern in text. Gives 1 and the positions of its first and
// last character, or 0 with both positions 0 (also for an empty text or an empty pattern).
int find_text(const char* text, const char* pattern, int* start, int* end);

// The value between key and the first stop character after it. Gives 1 when both were found;
// the value is copied only when it is not empty, fits the capacity and is not the whole text,
// otherwise the buffer keeps what it held (put a default there first). Gives 0 and the value
// "0" when the key or the stop character is missing, -1 (value untouched) for a key longer
// than 200 characters.
int value_after_key(const char* text, const char* key, char stop, char* value, std::size_t capacity);

// Copies the characters first..last (both included). Gives 1 when copied, or when last < first
// on a non-empty source (nothing written); 0 when refused: more than capacity characters, or a
// range as long as the whole source. Positions must lie inside the source.
int copy_range(const char* source, char* destination, std::size_t capacity, int first, int last);

// Copies source from position first to its end. Gives 1, or 0 when refused (the tail is longer
// than capacity, or first is not inside the source).
int copy_tail(const char* source, char* destination, std::size_t capacity, int first);

// Copies source when its whole length is at most capacity; otherwise changes nothing.
// Gives the destination.
char* copy_bounded(char* destination, const char* source, std::size_t capacity);

// Appends text when the whole result is at most capacity characters; otherwise changes nothing.
// Gives the destination.
char* append_bounded(char* destination, const char* text, std::size_t capacity);

// Field n (from 1) of source, fields separated by delimiter; the empty text when there is no
// such field. A field longer than capacity gives the empty text. Gives the destination.
char* nth_field(char* destination, const char* source, int n, char delimiter, std::size_t capacity);

// As nth_field; for n >= 2 the field is then trimmed at both ends of every character outside
// '!'..'~'. The first field is left as it is.
char* nth_field_trimmed(char* destination, const char* source, int n, char delimiter, std::size_t capacity);

// How many times c occurs in text.
int count_char(const char* text, char c);

// Replaces in place every character outside ' '..'~' by '.'. Gives 1.
int mask_unprintable(char* text);
