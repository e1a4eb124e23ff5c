// The prepared statements of the SQLite store by name: the ids that sqlite_store.cpp prepares
// and runs them by, in the order of their texts in sqlite_statements.cpp.
#pragma once

namespace sqlite_sql {

enum statement_id {
    ST_BEGIN_READ,
    ST_BEGIN_WRITE,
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
    ST_PROGRAM_FILE_ROW,
    ST_LIST_ACCOUNTS,
    ST_LIST_MESSAGES,
    ST_PAIR_OF_MESSAGE,
    ST_RECORD_DELIVERY,
    ST_FORGET_OLD_DELIVERIES,
    ST_FORGET_PAIR_DELIVERIES,
    ST_IS_DELIVERED,
    ST_COUNT
};

extern const char* const STATEMENT_SQL[ST_COUNT];

}  // namespace sqlite_sql
