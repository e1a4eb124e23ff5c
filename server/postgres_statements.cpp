// The texts of the PostgreSQL store's prepared statements, in the order of their ids (postgres_statements.h),
// with why each is written as it is.
#include "server/postgres_statements.h"

#include "server/store_schema.h"

namespace postgres_sql {

const char* const STATEMENT_SQL[ST_COUNT] = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT request",
    "RELEASE SAVEPOINT request",
    "ROLLBACK TO SAVEPOINT request",
    SQL_FIND_ACCOUNT,
    // A name that exists gives no row and leaves the transaction usable (a unique violation
    // would end it, and with it every other request of a grouped write).
    "INSERT INTO accounts (name, acct, pw_hash, balance, registered, created_at) VALUES ($1, $2, $3, $4, false, $5) "
    "ON CONFLICT (name) DO NOTHING RETURNING name",
    SQL_SET_BALANCE,
    SQL_SET_REGISTERED,
    SQL_REPLACE_PASSWORD_HASH,
    SQL_TAKE_CREDIT,
    "INSERT INTO messages (recipient, sender, body, sent_at) VALUES ($1, $2, $3, $4) RETURNING id",
    // The pair is named as a range of the index of pairs, not by two equalities, on purpose. A
    // prepared statement soon runs on a generic plan, made without the values; when few
    // recipients hold most of the queue (one busy partner), that plan judges "recipient = $1"
    // to match most rows, drops the two columns from the order as fixed, and walks the primary
    // key in id order, filtering: a poll of a pair with nothing queued read the whole table
    // (100 ms at 400,000 queued messages). Bounds by row leave the order three columns long,
    // which only the index of pairs gives without sorting, so every plan walks that index from
    // the pair's first entry and stops after its last.
    "SELECT id, body, lease_until FROM messages WHERE (recipient, sender) >= ($1, $2) AND "
    "(recipient, sender) <= ($1, $2) ORDER BY recipient, sender, id LIMIT 1",
    // The row is locked as it is chosen, and one that another transaction is leasing or deleting
    // is passed over, so two servers never hand out the same message. The pair as above.
    "UPDATE messages SET lease_until = $4 WHERE id = (SELECT id FROM messages WHERE (recipient, sender) >= "
    "($1, $2) AND (recipient, sender) <= ($1, $2) AND lease_until <= $3 ORDER BY recipient, sender, id "
    "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id, body",
    SQL_RELEASE_MESSAGE_LEASE,
    SQL_DELETE_MESSAGE,
    SQL_PUT_PROGRAM_FILE,
    SQL_LIST_PROGRAM_FILES,
    SQL_READ_PROGRAM_FILE,
    SQL_FIND_PROGRAM_FILE,
    // substring() of a value stored out of line and uncompressed fetches only the TOAST chunks
    // of the slice (the content column is stored so, see the schema). $3 counts from 1.
    "SELECT substring(content from $3::integer for $4::integer) FROM program_files WHERE name = $1 AND seq = $2",
    SQL_LIST_ACCOUNTS,
    SQL_LIST_MESSAGES,
    "INSERT INTO presence (name, heard_at) VALUES ($1, $2) "
    "ON CONFLICT (name) DO UPDATE SET heard_at = greatest(presence.heard_at, excluded.heard_at)",
    "SELECT heard_at FROM presence WHERE name = $1",
    "INSERT INTO failures (key, failures, last_failure) VALUES ($1, 1, $2) ON CONFLICT (key) DO UPDATE SET "
    "failures = CASE WHEN failures.last_failure < $2 - $3 THEN 1 ELSE failures.failures + 1 END, "
    "last_failure = greatest(failures.last_failure, $2) RETURNING failures",
    "SELECT failures, last_failure FROM failures WHERE key = $1",
    "DELETE FROM failures WHERE key = $1",
    // A few of the counts forgotten by now, so that random names cannot grow the table without
    // end; rows another server is pruning or counting are left to it.
    "DELETE FROM failures WHERE key IN (SELECT key FROM failures WHERE last_failure < $1 "
    "ORDER BY last_failure LIMIT 100 FOR UPDATE SKIP LOCKED)",
    "INSERT INTO delivered (id, sender, recipient, confirmed_at) SELECT id, sender, recipient, $2 FROM messages "
    "WHERE id = $1 ON CONFLICT (id) DO NOTHING RETURNING sender, recipient",
    // Rows another server is forgetting are left to it, as the failures' are.
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE confirmed_at < $1 "
    "ORDER BY confirmed_at LIMIT 100 FOR UPDATE SKIP LOCKED)",
    // The newest record beyond those kept is found first without locking anything, and only the
    // rows to go are locked: a lock under OFFSET would lock (and write to the WAL for) each of
    // the kept records too, a thousand of them on every confirmation of a busy pair. The pair is
    // named by row bounds for the reason the messages' is.
    "DELETE FROM delivered WHERE id IN (SELECT id FROM delivered WHERE (sender, recipient) >= ($1, $2) AND "
    "(sender, recipient) <= ($1, $2) AND id <= (SELECT id FROM delivered WHERE (sender, recipient) >= ($1, $2) "
    "AND (sender, recipient) <= ($1, $2) ORDER BY sender DESC, recipient DESC, id DESC LIMIT 1 OFFSET $3) "
    "ORDER BY sender, recipient, id LIMIT 100 FOR UPDATE SKIP LOCKED)",
    "SELECT id FROM delivered WHERE sender = $1 AND recipient = $2 AND id = ANY ($3::bigint[])",
    // Heard by every server's queue watch once the transaction commits (postgres_queue_watch.h).
    "SELECT pg_notify('zuvichat_queued', $1)",
};

}  // namespace postgres_sql
