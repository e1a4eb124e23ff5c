// How a row of the chat store's tables becomes its record, for both engines: each store gives a
// small reader of one result row (its columns by index) and these make the records from it, so
// that the order of the columns in the shared statements (store_schema.h) is written once.
//
// A reader has text(i) (the column's bytes), number(i) (a 64-bit integer), is_null(i) and
// flag(i) (a boolean column, however the engine stores it).
#pragma once

#include "server/chat_store.h"

// The account columns acct, pw_hash, balance, registered, from column first on (the name is
// the caller's: it is a column of some statements and the key of others).
template <typename Columns>
void read_account_columns(const Columns& row, int first, account_row* out) {
    out->acct = row.text(first);
    out->pw_hash = row.text(first + 1);
    out->has_balance = !row.is_null(first + 2);
    out->balance = out->has_balance ? row.number(first + 2) : 0;
    out->registered = row.flag(first + 3);
}

// A row of SQL_LIST_ACCOUNTS.
template <typename Columns>
account_row account_of(const Columns& row) {
    account_row a;
    a.name = row.text(0);
    read_account_columns(row, 1, &a);
    return a;
}

// A row of SQL_LIST_MESSAGES.
template <typename Columns>
message_row message_of(const Columns& row) {
    message_row m;
    m.id = row.number(0);
    m.recipient = row.text(1);
    m.sender = row.text(2);
    m.text = row.text(3);
    m.lease_until = row.number(4);
    return m;
}

// A message of the pair (recipient, sender) whose id and body are the first two columns.
template <typename Columns>
void read_pair_message(const Columns& row, const std::string& recipient, const std::string& sender,
                       std::int64_t lease_until, message_row* out) {
    out->id = row.number(0);
    out->recipient = recipient;
    out->sender = sender;
    out->text = row.text(1);
    out->lease_until = lease_until;
}
