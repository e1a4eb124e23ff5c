// What the PostgreSQL tests of the chat store share: SQL run on a test database straight
// through libpq, beside the store, and a unit of work run on a store.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "server/store_transaction.h"

// Runs sql on the database of uri straight through libpq; gives the error text, "" when it went.
inline std::string exec_sql(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    std::string error = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? "" : PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    return error;
}

// One number that sql gives on the database of uri, or -1 when it fails.
inline long long query_number(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    long long n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(conn);
    return n;
}

// One text that sql gives on the database of uri ("" for NULL), or "?" when it fails.
inline std::string query_text(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    std::string text = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
    PQclear(r);
    PQfinish(conn);
    return text;
}

inline int run_on(const chat_store& store, bool write, const std::function<int(store_session*)>& work) {
    std::string error;
    return run_in_transaction(store, write, work, &error);
}
