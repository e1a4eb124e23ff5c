// The tables of the chat store and the statements whose text both engines share, written once:
// the migration steps of SQLite and of PostgreSQL are made from the same table texts with each
// engine's column types. Neither engine's library is named here; each store runs the texts.
#pragma once

#include <array>
#include <string>

#include "server/postgres_store.h"
#include "server/sqlite_store.h"

// Statements the same in both engines but for the marks of their values: written with $1, $2 …
// (PostgreSQL's), which sqlite_marks turns into SQLite's ?1, ?2 … .
inline constexpr const char* SQL_FIND_ACCOUNT = "SELECT acct, pw_hash, balance, registered FROM accounts WHERE name = $1";
inline constexpr const char* SQL_SET_BALANCE = "UPDATE accounts SET balance = $2 WHERE name = $1";
inline constexpr const char* SQL_SET_REGISTERED = "UPDATE accounts SET registered = $2 WHERE name = $1";
inline constexpr const char* SQL_REPLACE_PASSWORD_HASH =
    "UPDATE accounts SET pw_hash = $3 WHERE name = $1 AND pw_hash = $2";
inline constexpr const char* SQL_TAKE_CREDIT =
    "UPDATE accounts SET balance = balance - 1 WHERE name = $1 AND balance > 0 RETURNING balance";
inline constexpr const char* SQL_RELEASE_MESSAGE_LEASE = "UPDATE messages SET lease_until = 0 WHERE id = $1";
inline constexpr const char* SQL_DELETE_MESSAGE = "DELETE FROM messages WHERE id = $1";
// A file's seq is the stamp a download reads it under, so it grows on every publication of its
// name. max(seq) + 1 alone does not promise that in PostgreSQL: two publications of one name at
// once both count from the same max, and the second, which waited on the first's row lock,
// would write the same seq again over other bytes. The row it updates is the first's, so one
// more than that row's seq tells them apart.
inline constexpr const char* SQL_PUT_PROGRAM_FILE =
    "INSERT INTO program_files (name, version, content, signature, published_at, seq) "
    "VALUES ($1, $2, $3, $4, $5, (SELECT coalesce(max(seq), 0) + 1 FROM program_files)) "
    "ON CONFLICT (name) DO UPDATE SET version = excluded.version, content = excluded.content, "
    "signature = excluded.signature, published_at = excluded.published_at, "
    "seq = CASE WHEN excluded.seq > program_files.seq THEN excluded.seq ELSE program_files.seq + 1 END";
inline constexpr const char* SQL_LIST_PROGRAM_FILES = "SELECT name FROM program_files ORDER BY version, seq";
inline constexpr const char* SQL_READ_PROGRAM_FILE =
    "SELECT version, content, signature FROM program_files WHERE name = $1";
// length() of a stored value reads its size alone in both engines, never its bytes.
inline constexpr const char* SQL_FIND_PROGRAM_FILE =
    "SELECT length(content), signature, seq FROM program_files WHERE name = $1";
// Their columns are read by the row readers of store_rows.h, in this order.
inline constexpr const char* SQL_LIST_ACCOUNTS =
    "SELECT name, acct, pw_hash, balance, registered FROM accounts ORDER BY name";
inline constexpr const char* SQL_LIST_MESSAGES =
    "SELECT id, recipient, sender, body, lease_until FROM messages ORDER BY id";

// The text with every $N made ?N. The texts above hold no $ elsewhere.
std::string sqlite_marks(const char* sql);

// Each step brings the schema from version (index) to version (index + 1). Steps are only ever
// appended; a released step is never changed. The first two are the same tables in both.
const std::array<std::string, SQLITE_SCHEMA_VERSION>& sqlite_schema_steps();
const std::array<std::string, POSTGRES_SCHEMA_VERSION>& postgres_schema_steps();

// The statements that record version as the schema's, and the refusal of a database whose
// version is newer than this build's.
std::string schema_version_update(int version);
std::string newer_schema_error(int found, int supported);
