// One request's unit of work against the chat store: a session of its own, one transaction,
// commit or rollback. Keeps the begin/commit/rollback pairing in one place.
#pragma once

#include <functional>
#include <string>

#include "server/chat_store.h"

// Runs work inside one transaction of a fresh session and gives work's result. The work is
// committed unless it gives STORE_ERROR, which rolls everything back. A session that cannot be
// opened, a failed begin or a failed commit give STORE_ERROR (with the reason in error) and
// leave the database as it was.
int run_in_transaction(const chat_store& store, bool write, const std::function<int(store_session*)>& work,
                       std::string* error);
