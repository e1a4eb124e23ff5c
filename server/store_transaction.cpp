// One request's unit of work against the chat store (see store_transaction.h).
#include "server/store_transaction.h"

int run_in_transaction(const chat_store& store, bool write, const std::function<int(store_session*)>& work,
                       std::string* error) {
    store_session* session = store.ops->open_session(store.backend, error);
    if (session == nullptr) return STORE_ERROR;
    int result = store.ops->begin(session, write);
    if (result == STORE_OK) {
        result = work(session);
        if (result == STORE_ERROR) {
            store.ops->rollback(session);
        } else if (store.ops->commit(session) != STORE_OK) {
            store.ops->rollback(session);
            result = STORE_ERROR;
        }
    }
    if (result == STORE_ERROR && error != nullptr) {
        *error = store.ops->last_error(session);
        if (error->empty()) *error = "storage failed";
    }
    store.ops->close_session(session);
    return result;
}
