// The address book as data: the 37 files in keys/, the copy in memory, the parts of a row, the
// rules an entry keeps, and reading, searching and rewriting one of the files for a save. The
// page that shows and edits the book is ui/pages/address_book_page.h.
//
// A file keys/<c>.txt holds the entries whose user name begins with c, each "user,key;" CR LF.
// The files are owner-only (keys/ 0700, files 0600); the content stays that plain format.
#pragma once

#include <cstddef>

inline constexpr int MAX_USER_NAME_LEN = 44;
inline constexpr int MAX_KEY_LEN = 64;
inline constexpr std::size_t ADDR_PATH_LIMIT = 400;
inline constexpr std::size_t ADDR_FILE_READ_CAP = 120'000;
inline constexpr std::size_t ADDR_BOOK_CAP = 200'000;
inline constexpr std::size_t ADDR_ENTRY_CAP = 400;
// The 37 file names in load order; the n-th is field n of this comma-separated text.
inline constexpr const char* ADDR_BOOK_FILES =
    "a.txt,b.txt,c.txt,d.txt,e.txt,f.txt,g.txt,h.txt,i.txt,j.txt,k.txt,"
    "l.txt,m.txt,n.txt,o.txt,p.txt,q.txt,r.txt,s.txt,t.txt,u.txt,v.txt,"
    "w.txt,x.txt,y.txt,z.txt,0.txt,1.txt,2.txt,3.txt,4.txt,5.txt,6.txt,"
    "7.txt,8.txt,9.txt,_.txt";
inline constexpr int ADDR_BOOK_FILE_COUNT = 37;
// The partner status at start-up and after "Clear This Chat User".
inline constexpr const char* CHAT_USER_STATUS_NOT_ONLINE = "Not Online";

// Counts the entries of folder that are not folders (files of any name). Always gives 1; the
// count is 0 when the folder cannot be listed.
int scan_keys_folder(const char* folder, int* count);

// Fills g_app.g_addr_book, g_addr_book_entries and g_addr_book_length from the 37 files of
// folder (a path ending in '/'). Files that are missing, unreadable, longer than ADDR_BOOK_CAP
// or that would overflow the book are skipped. Gives 0, or the code of the last failure
// (-10 cannot open, -20 no length, -30 read failed).
int load_address_book(const char* folder);

// Splits a list row "user,key;..." into its user name (before the first ',') and key (after
// it, up to the first ';' or the end); without a comma the name is the whole row and the key
// empty. Each part is copied only when it fits its capacity, otherwise it is the empty text.
void split_entry(const char* row, char* user_name, std::size_t name_capacity, char* key, std::size_t key_capacity);

// The message of the last failing check of an entry's user name and key, in the order the
// checks are made (characters, lengths, then what is missing), or nullptr when the entry may be
// saved. A message that names a limit is written into scratch.
const char* address_entry_error(const char* name, const char* key, char (&scratch)[200]);

// Finds the first ';'-terminated entry of text whose user name equals name without regard to
// case. Gives true and the entry's bounds (without the line end before it and the ';').
bool find_address_entry(const char* text, const char* name, std::size_t* begin, std::size_t* end);

// How reading one book file whole for a save went.
enum class address_file_read { whole, cannot_open, no_length, too_long, read_failed };

// Reads the file at path whole into buffer (capacity characters and a terminator) and gives
// whole; otherwise says why not: it cannot be opened, its length cannot be had, it is longer
// than capacity, or the read failed or found a zero byte. A file that is not read whole must
// not be rewritten from what the buffer holds.
address_file_read read_address_file(const char* path, char* buffer, std::size_t capacity);

// Writes into out the text with its entry at begin..end (as find_address_entry gives them)
// replaced by entry: every other byte stays as it was. out must hold strlen(text) - (end -
// begin) + strlen(entry) + 1 bytes.
void replace_address_entry(const char* text, std::size_t begin, std::size_t end, const char* entry, char* out);
