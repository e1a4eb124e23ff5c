// The prepared statements of the PostgreSQL store by name: the ids that postgres_store.cpp
// prepares and runs them by, in the order of their texts in postgres_statements.cpp.
#pragma once

namespace postgres_sql {

enum statement_id {
    ST_BEGIN,
    ST_COMMIT,
    ST_ROLLBACK,
    ST_SAVEPOINT,
    ST_RELEASE_SAVEPOINT,
    ST_ROLLBACK_TO_SAVEPOINT,
    ST_FIND_ACCOUNT,
    ST_CREATE_ACCOUNT,
    ST_SET_BALANCE,
    ST_SET_REGISTERED,
    ST_REPLACE_PASSWORD_HASH,
    ST_TAKE_CREDIT,
    ST_QUEUE_MESSAGE,
    ST_OLDEST_MESSAGE,
    ST_LEASE_OLDEST_MESSAGE,
    ST_RELEASE_MESSAGE_LEASE,
    ST_DELETE_MESSAGE,
    ST_PUT_PROGRAM_FILE,
    ST_LIST_PROGRAM_FILES,
    ST_READ_PROGRAM_FILE,
    ST_FIND_PROGRAM_FILE,
    ST_READ_PROGRAM_FILE_PIECE,
    ST_LIST_ACCOUNTS,
    ST_LIST_MESSAGES,
    ST_NOTE_HEARD,
    ST_LAST_HEARD,
    ST_COUNT_FAILURE,
    ST_FAILURES_OF,
    ST_CLEAR_FAILURES,
    ST_PRUNE_FAILURES,
    ST_RECORD_DELIVERY,
    ST_FORGET_OLD_DELIVERIES,
    ST_FORGET_PAIR_DELIVERIES,
    ST_DELIVERED_OF,
    ST_ANNOUNCE_QUEUED,
    ST_COUNT
};

extern const char* const STATEMENT_SQL[ST_COUNT];

}  // namespace postgres_sql
