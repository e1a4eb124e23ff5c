// Copying a whole chat database to another, of either backend: accounts with their balances
// and registration, queued messages oldest first, and the published program files.
#pragma once

#include <cstddef>
#include <string>

#include "server/chat_store.h"

struct store_counts {
    std::size_t accounts = 0;
    std::size_t messages = 0;
    std::size_t program_files = 0;
};

// The rows of each kind in the store. Gives false with the reason in error.
bool count_store(const chat_store& store, store_counts* out, std::string* error);

// Copies everything of from into to, in one transaction of to: all of it or, on any failure,
// nothing. A destination that holds anything is refused unless into_non_empty; even then an
// account name that is in both is refused. Leases are not copied (a leased message is queued
// again). Afterwards the counts of to are checked against what was there before plus what was
// copied. Gives false with the reason in error; copied gets the counts of from. refused, when
// given, tells a refusal by the rules above (a destination not empty, an account in both) from
// a failure of either database.
bool copy_store(const chat_store& from, const chat_store& to, bool into_non_empty, store_counts* copied,
                std::string* error, bool* refused = nullptr);
