// The PostgreSQL backend of the chat store: one database shared by any number of chat servers,
// its schema created and migrated on open, a bounded pool of connections (the sessions) with
// their prepared statements. Besides the tables of the SQLite backend it keeps what servers
// sharing it must agree on: who was heard from when, and the failure counts of the throttle.
#pragma once

#include <string>

#include "server/chat_store.h"

// The schema version this build creates and expects.
inline constexpr int POSTGRES_SCHEMA_VERSION = 5;

// Connections one server holds at most; a request that finds all of them out waits for one (in
// this process: a database shared by several servers pays for every busy connection of each).
inline constexpr int POSTGRES_SESSIONS_DEFAULT = 24;

// Grouped write transactions one server runs at once: each costs a round trip to the database
// per statement, so one alone is bound by the round trips rather than by either side's work.
inline constexpr int POSTGRES_WRITERS = 4;

// Opens the database named by conninfo (a libpq connection string or URI) and brings its schema
// up to date; servers starting together take turns at that. max_sessions bounds the connections
// held at once (at least 1). Gives true and the store, or false with the reason in error (no
// server, refused credentials, a schema newer than this build). The reason never holds the
// password of conninfo.
bool open_postgres_store(const std::string& conninfo, chat_store* store, std::string* error,
                         int max_sessions = POSTGRES_SESSIONS_DEFAULT);
