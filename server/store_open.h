// Which database a --db text names, and opening it: a PostgreSQL connection string selects the
// PostgreSQL backend, anything else is the path of a SQLite file.
//
// A connection string is told apart by its start: "postgresql://" or "postgres://" (a libpq URI,
// given to libpq whole), or "pg:" followed by libpq's keyword form ("pg:host=/run/postgresql
// dbname=zuvichat"). A file whose path starts so can still be named as "./postgres://...".
#pragma once

#include <string>

#include "server/chat_store.h"

// True when db names a PostgreSQL database.
bool is_postgres_database(const std::string& db);

// The database for messages and logs: a connection string with its password masked.
std::string database_label(const std::string& db);

// Opens the database db names and brings its schema up to date (a SQLite file's folder is made
// 0700 when missing). Gives false with the reason in error.
bool open_chat_store(const std::string& db, chat_store* store, std::string* error);

// The schema version this build gives the database that db names.
int chat_store_schema_version(const std::string& db);
