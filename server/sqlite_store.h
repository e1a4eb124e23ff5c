// The SQLite backend of the chat store: one database file in WAL mode, its schema created and
// migrated on open, a pool of connections (one per thread that works at a time) with their
// prepared statements.
#pragma once

#include <string>

#include "server/chat_store.h"

// The schema version this build creates and expects.
inline constexpr int SQLITE_SCHEMA_VERSION = 3;

// Opens (creating it when missing) the database at path and brings its schema up to date.
// The database file and the WAL and shared-memory files beside it are readable and writable by
// their owner only (0600, whatever the umask); an older database of ours left readable by
// others is made so. The folder must exist (see database_folder.h).
// Gives true and the store, or false with the reason in error (a file that is not a database,
// a schema newer than this build, a folder that cannot be written).
bool open_sqlite_store(const std::string& path, chat_store* store, std::string* error);
