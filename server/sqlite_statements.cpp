// The texts of the SQLite store's prepared statements, in the order of their ids (sqlite_statements.h).
// Those shared with PostgreSQL mark their values $N; the store makes them ?N as it prepares them.
#include "server/sqlite_statements.h"

#include "server/store_schema.h"

namespace sqlite_sql {

const char* const STATEMENT_SQL[ST_COUNT] = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT request",
    "RELEASE request",
    "ROLLBACK TO request",
    SQL_FIND_ACCOUNT,
    "INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
    SQL_SET_BALANCE,
    SQL_SET_REGISTERED,
    SQL_REPLACE_PASSWORD_HASH,
    SQL_TAKE_CREDIT,
    "INSERT INTO messages (recipient, sender, body, sent_at) VALUES (?1, ?2, ?3, ?4)",
    "SELECT id, body, lease_until FROM messages WHERE recipient = ?1 AND sender = ?2 ORDER BY id LIMIT 1",
    "UPDATE messages SET lease_until = ?4 WHERE id = (SELECT id FROM messages WHERE recipient = ?1 AND "
    "sender = ?2 AND lease_until <= ?3 ORDER BY id LIMIT 1) RETURNING id, body",
    SQL_RELEASE_MESSAGE_LEASE,
    SQL_DELETE_MESSAGE,
    SQL_PUT_PROGRAM_FILE,
    SQL_LIST_PROGRAM_FILES,
    SQL_READ_PROGRAM_FILE,
    SQL_FIND_PROGRAM_FILE,
    // The row whose content a piece is read from by incremental blob I/O, which reads only the
    // pages of the piece (substr() would load the whole value first).
    "SELECT rowid FROM program_files WHERE name = ?1 AND seq = ?2",
    SQL_LIST_ACCOUNTS,
    SQL_LIST_MESSAGES,
    "SELECT sender, recipient FROM messages WHERE id = ?1",
    "INSERT OR IGNORE INTO delivered (id, sender, recipient, confirmed_at) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE confirmed_at < ?1 "
    "ORDER BY confirmed_at LIMIT 100)",
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE sender = ?1 AND recipient = ?2 "
    "ORDER BY id DESC LIMIT 100 OFFSET ?3)",
    "SELECT 1 FROM delivered WHERE id = ?1 AND sender = ?2 AND recipient = ?3",
};

}  // namespace sqlite_sql
