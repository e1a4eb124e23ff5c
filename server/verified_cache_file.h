// The verified-password cache kept across a graceful restart, so that a restarted server
// answers the polls of its logged-in users at once instead of spending one Argon2id check per
// user (10,000 users at about 0.1 s of one core each would take longer than a client waits).
//
// On a graceful stop the server writes its cache key and its entries (per user name the keyed
// hashes of password_check.h, never a password or a stored hash) into one file, mode 0600,
// beside the database; the next start reads it, takes the key and the entries over, and
// removes the file at once. So the key lives only in that file and in the memory of the
// server, and the file exists only while the server is stopped. Whoever can read it could test
// password guesses for those users at the speed of BLAKE2b instead of Argon2id: it is made for
// the server's user alone, and a file that anyone else could have written is never used, since
// its entries would let its author in under any name.
#pragma once

#include <cstddef>
#include <string>

#include "server/password_check.h"

// Writes the cache into path, replacing a file there as a whole (a new file made 0600 whatever
// the umask, synced, then renamed into place). Gives false with the reason in error, leaving
// no file behind; entries counts what was written.
bool save_verified_cache(password_cache* cache, const std::string& path, std::size_t* entries, std::string* error);

// Reads the file a graceful stop wrote and removes it. A missing file gives true and 0 entries.
// Gives false with the reason in error and the cache as it was for a file that is not a regular
// file of this process's user with no rights for others: a regular file is removed (its key may
// have been read, its entries written by another), anything else left in place. A file of
// another form (damaged, or of another version) gives false, the cache as it was, and is
// removed. On success the cache holds the file's key and its entries, and entries counts them.
bool load_verified_cache(password_cache* cache, const std::string& path, std::size_t* entries, std::string* error);
