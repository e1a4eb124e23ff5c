// One partner's kept conversation on disk: the file keys/history/NAME.txt, its lines, and the
// append that a crash cannot leave half-written as if it were whole.
//
// The file holds no clear text. Its first line names the format and the key the records were
// written under (a fingerprint, never the key); each later line is one message, its envelope
// already b16, with a check of its own:
//
//   zuvichat history 1 <32 b16 digits: fingerprint of the key>\n
//   m <envelope b16 digits> <16 b16 digits: check of "m <envelope>">\n    (the user's own)
//   p <envelope b16 digits> <16 b16 digits: check>\n                      (the partner's)
//   s <16 b16 digits: the check of an m line> <state> <16 b16 digits: check>\n
//
// An s line gives the state an own message reached (waiting, sent, delivered, or refused with
// its reason); the newest s line of a message is its state. An m line without one was kept by
// a client from before the states.
//
// A new file is written beside and renamed into place with its first line and first record,
// so it is never seen without its first line; records are appended and synced to the disk
// before the append returns. A line that is cut short (the crash came mid-append) or whose
// check does not match is skipped on reading, and only that line: an append after a cut line
// first ends it with "!\n", so the new record stands on a line of its own and the cut line is
// known for what it is (no record ends in "!").
//
// keys/history/ is made owner-only (0700), its files 0600.
#pragma once

#include <cstddef>

inline constexpr char HISTORY_OWN = 'm';
inline constexpr char HISTORY_PARTNER = 'p';
inline constexpr char HISTORY_STATE = 's';
// The states of an own message; a refusal is "refused." and its reason in b16.
inline constexpr const char* HISTORY_STATE_WAITING = "waiting";
inline constexpr const char* HISTORY_STATE_SENT = "sent";
inline constexpr const char* HISTORY_STATE_DELIVERED = "delivered";
inline constexpr const char* HISTORY_STATE_REFUSED = "refused.";
// A record's id: the check of its line, which names it in the s lines.
inline constexpr std::size_t HISTORY_RECORD_ID_DIGITS = 16;
inline constexpr std::size_t HISTORY_FINGERPRINT_DIGITS = 32;
// A record line's bytes besides its envelope: the kind, two spaces and the check's 16 digits.
inline constexpr std::size_t HISTORY_RECORD_OVERHEAD = 19;
inline constexpr std::size_t HISTORY_PATH_CAP = 2'200;
inline constexpr const char* HISTORY_FOLDER_NAME = "history/";
inline constexpr const char* HISTORY_FIRST_LINE_START = "zuvichat history 1 ";

// The history file of partner inside keys_folder (a path ending in '/') into path (capacity
// HISTORY_PATH_CAP + 1): keys/history/NAME.txt, NAME being the partner's name lower-cased.
// False (path empty) when the name is empty, longer than the address book allows, or has a
// character the address book does not allow in a name (only 0-9, a-z and _ are taken).
bool history_file_path(const char* keys_folder, const char* partner, char* path);

// The fingerprint recorded in the file's first line, into fingerprint (capacity
// HISTORY_FINGERPRINT_DIGITS + 1). Gives 1 when read, 0 when there is no file, -1 when the file
// cannot be read or its first line is not a history file's.
int history_file_fingerprint(const char* path, char* fingerprint);

// Appends the record (kind HISTORY_OWN or HISTORY_PARTNER, envelope lowercase b16) to the file,
// making keys/history/ and the file (first line with fingerprint) when missing, with the state
// line of the record in the same write when state is given (a state word, see above). The caller
// has checked that an existing file has this fingerprint. Gives 1 once the record is on the
// disk, 0 when it could not be written whole (what a later read sees is then at most a cut line).
int history_append_record(const char* path, const char* fingerprint, char kind, const char* envelope,
                          const char* state = nullptr);

// Appends the state line "s ID STATE" for the record named by id (HISTORY_RECORD_ID_DIGITS b16
// digits) to an existing history file. Gives 1 once on the disk; 0 when there is no such file,
// it is not a history file, or the id or state is not of their form.
int history_append_state(const char* path, const char* id, const char* state);

// The id of a record of kind with this envelope (capacity HISTORY_RECORD_ID_DIGITS + 1).
void history_record_id(char kind, const char* envelope, char* id);

// Calls take(kind, envelope, state, context) for the file's whole records, newest first, until
// take gives false; envelope is a terminated copy in buffer (room for capacity +
// HISTORY_RECORD_OVERHEAD + 1 bytes, a whole line), state the record's newest state word or
// nullptr when none was kept, and a line with a longer envelope is counted as damaged. Gives the number
// of damaged lines skipped (a cut line, last or ended by a later append, is not counted: it is
// what a crash leaves), or -1
// when the file cannot be read or its first line is not a history file's.
int history_read_newest_first(const char* path, char* buffer, std::size_t capacity,
                              bool (*take)(char kind, const char* envelope, const char* state, void* context),
                              void* context);

// Moves the file out of the way under a name of its own beside it (NAME.TAG.txt, or
// NAME.TAG.2.txt and on when taken), keeping its content. Gives true when it was moved.
bool history_move_aside(const char* path, const char* tag);

// The fingerprint of key (its first key_length bytes): BLAKE2b-128 of the key under the fixed
// 32-byte key "zuvichat history key fingerprint", in b16 (capacity HISTORY_FINGERPRINT_DIGITS
// + 1). Tells keys apart; gives a key away no more than an envelope under it does.
void history_key_fingerprint(const char* key, std::size_t key_length, char* fingerprint);
