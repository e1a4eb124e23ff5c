// The chat store's tables, written once with a word for each column type that the engines
// spell differently, and the migration steps of each engine made from them (see store_schema.h).
#include "server/store_schema.h"

#include <cstring>

namespace {

// How an engine spells what the table texts leave open.
struct engine_words {
    const char* integer;     // {int}: a 64-bit integer
    const char* boolean;     // {bool}, and its false value {false}
    const char* false_value;
    const char* bytes;       // {bytes}: raw bytes
    const char* serial_key;  // {serial_key}: an integer primary key given by the database, never reused
    const char* keyed_table; // {keyed_end}: after a table stored by its primary key alone
};

constexpr engine_words SQLITE_WORDS = {"INTEGER", "INTEGER", "0", "BLOB", "INTEGER PRIMARY KEY AUTOINCREMENT",
                                       " WITHOUT ROWID"};
constexpr engine_words POSTGRES_WORDS = {"BIGINT", "BOOLEAN", "false", "BYTEA", "BIGSERIAL PRIMARY KEY", ""};

const char* const FIRST_TABLES =
    "CREATE TABLE accounts ("
    "  name TEXT PRIMARY KEY,"
    "  acct TEXT NOT NULL,"
    "  pw_hash TEXT NOT NULL,"
    "  balance {int},"  // NULL: no balance record
    "  registered {bool} NOT NULL DEFAULT {false},"
    "  created_at {int} NOT NULL"
    "){keyed_end};"
    "CREATE TABLE messages ("
    "  id {serial_key},"
    "  recipient TEXT NOT NULL,"
    "  sender TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  sent_at {int} NOT NULL"
    ");"
    "CREATE INDEX messages_by_pair ON messages (recipient, sender, id);"
    "CREATE TABLE program_files ("
    "  name TEXT PRIMARY KEY,"
    "  version {int} NOT NULL,"
    "  content {bytes} NOT NULL,"
    "  signature {bytes} NOT NULL,"
    "  published_at {int} NOT NULL,"
    "  seq {int} NOT NULL"
    ");";

// The lease of a message handed out and not yet confirmed: milliseconds since the epoch.
const char* const MESSAGE_LEASES = "ALTER TABLE messages ADD COLUMN lease_until {int} NOT NULL DEFAULT 0;";

// The confirmed deliveries, so that a sender can learn which of its messages arrived.
const char* const DELIVERIES =
    "CREATE TABLE delivered ("
    "  id {int} PRIMARY KEY,"  // the message's id
    "  sender TEXT NOT NULL,"
    "  recipient TEXT NOT NULL,"
    "  confirmed_at {int} NOT NULL"
    ");"
    "CREATE INDEX delivered_by_pair ON delivered (sender, recipient, id);"
    "CREATE INDEX delivered_by_time ON delivered (confirmed_at);";

// What the servers sharing a PostgreSQL database agree on: when each user was last heard from,
// and the failures of the throttle (per name and address, and per address). One SQLite server
// keeps both in its memory.
const char* const SHARED_SERVER_STATE =
    "CREATE TABLE presence (name TEXT PRIMARY KEY, heard_at BIGINT NOT NULL);"
    "CREATE TABLE failures (key TEXT PRIMARY KEY, failures INTEGER NOT NULL, last_failure BIGINT NOT NULL);"
    "CREATE INDEX failures_by_time ON failures (last_failure);";

// A download reads a program file in pieces by substring(), which fetches only the slice's
// chunks of a value stored out of line uncompressed; a compressed one is inflated from its start
// for every piece. Files published before this step stay compressed and are read all the same.
// SQLite keeps a large value on overflow pages as it is, which its blob reads slice alone.
const char* const PROGRAM_FILES_UNCOMPRESSED = "ALTER TABLE program_files ALTER COLUMN content SET STORAGE EXTERNAL;";

// The table text with each {word} spelled as the engine spells it.
std::string in_words_of(const char* text, const engine_words& words) {
    const std::pair<const char*, const char*> spellings[] = {
        {"{int}", words.integer},        {"{bool}", words.boolean},         {"{false}", words.false_value},
        {"{bytes}", words.bytes},        {"{serial_key}", words.serial_key}, {"{keyed_end}", words.keyed_table},
    };
    std::string out;
    for (const char* p = text; *p != '\0';) {
        bool replaced = false;
        for (const auto& [word, spelling] : spellings) {
            const std::size_t n = std::strlen(word);
            if (std::strncmp(p, word, n) == 0) {
                out += spelling;
                p += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += *p++;
    }
    return out;
}

}  // namespace

std::string sqlite_marks(const char* sql) {
    std::string out = sql;
    for (char& c : out) {
        if (c == '$') c = '?';
    }
    return out;
}

const std::array<std::string, SQLITE_SCHEMA_VERSION>& sqlite_schema_steps() {
    static const std::array<std::string, SQLITE_SCHEMA_VERSION> steps = {
        in_words_of(FIRST_TABLES, SQLITE_WORDS),
        in_words_of(MESSAGE_LEASES, SQLITE_WORDS),
        in_words_of(DELIVERIES, SQLITE_WORDS),
    };
    return steps;
}

const std::array<std::string, POSTGRES_SCHEMA_VERSION>& postgres_schema_steps() {
    static const std::array<std::string, POSTGRES_SCHEMA_VERSION> steps = {
        in_words_of(FIRST_TABLES, POSTGRES_WORDS),
        in_words_of(MESSAGE_LEASES, POSTGRES_WORDS),
        SHARED_SERVER_STATE,
        in_words_of(DELIVERIES, POSTGRES_WORDS),
        PROGRAM_FILES_UNCOMPRESSED,
    };
    return steps;
}

std::string schema_version_update(int version) {
    return "DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ")";
}

std::string newer_schema_error(int found, int supported) {
    return "the database has schema version " + std::to_string(found) + ", newer than this server's " +
           std::to_string(supported);
}
