// What the client has learnt of each partner's messages, kept beside the address book in
// keys/partners/NAME.txt: that the partner writes MACs (so a message without one is not theirs
// to be shown), and the fingerprints of the envelopes already received (so one that comes
// again is not shown as new). Plus the user's own choice, settings/accept_unchecked.txt, of
// partners whose messages without a MAC are shown all the same.
//
// The file is a list of lines, each ended by LF, appended and synced one at a time:
//
//   zuvichat partner 1\n          the first line
//   mac\n                          the partner writes MACs (once one arrived, or the entry is new)
//   seen <32 b16 digits>\n         the fingerprint of an envelope received
//
// A line of any other form (one cut short by a crash, say) is passed over; an append after a
// line without its LF first ends that line, so that the record stands on a line of its own.
// keys/partners/ is made owner-only (0700), its files 0600. Files of a partner that has none
// are the normal case: nothing is known yet.
#pragma once

#include <cstddef>

inline constexpr std::size_t ENVELOPE_FINGERPRINT_DIGITS = 32;
inline constexpr const char* PARTNER_FOLDER_NAME = "partners/";
inline constexpr const char* ACCEPT_UNCHECKED_FILE = "accept_unchecked.txt";

// What the file of one partner says, with whether it holds one fingerprint asked about.
struct partner_facts {
    bool writes_mac = false;
    bool seen = false;
};

// The fingerprint of an envelope's b16 text: BLAKE2b-128 of its bytes as they came, in b16
// (capacity ENVELOPE_FINGERPRINT_DIGITS + 1).
void envelope_fingerprint(const char* b16, char* fingerprint);

// Reads the file of partner (lower-cased; the names the address book takes) in keys_folder (a
// path ending in '/'); fingerprint may be nullptr. A missing or unreadable file gives nothing
// known. Never fails.
partner_facts partner_facts_of(const char* keys_folder, const char* partner, const char* fingerprint);

// Records that partner writes MACs, unless the file says so already. Gives 1 once it is on the
// disk (or was there), 0 when it could not be written or the name cannot name a file.
int partner_note_writes_mac(const char* keys_folder, const char* partner);

// Records the fingerprint of an envelope received from partner. Gives 1 once on the disk, 0 not.
int partner_note_seen(const char* keys_folder, const char* partner, const char* fingerprint);

// Whether the user accepts messages without a MAC from partner: a line of settings/
// accept_unchecked.txt (in settings_folder, ending in '/') holding the name, case aside, blanks
// around it allowed; lines starting with '#' are comments. No file: nobody.
bool partner_accepts_unchecked(const char* settings_folder, const char* partner);
