// Copying a whole chat database to another (see store_copy.h).
#include "server/store_copy.h"

#include <vector>

#include "server/store_transaction.h"

namespace {

struct store_contents {
    std::vector<account_row> accounts;
    std::vector<message_row> messages;
    std::vector<program_file_row> files;  // oldest version first, as listed
};

int read_contents(const chat_store& store, store_contents* out, std::string* error) {
    const chat_store_ops* ops = store.ops;
    return run_in_transaction(
        store, false,
        [&](store_session* s) {
            int r = ops->list_accounts(s, &out->accounts);
            if (r == STORE_OK) r = ops->list_messages(s, &out->messages);
            std::vector<std::string> names;
            if (r == STORE_OK) r = ops->list_program_files(s, &names);
            for (std::size_t i = 0; r == STORE_OK && i < names.size(); ++i) {
                program_file_row f;
                r = ops->read_program_file(s, names[i], &f);
                out->files.push_back(std::move(f));
            }
            return r == STORE_OK ? STORE_OK : STORE_ERROR;
        },
        error);
}

}  // namespace

bool count_store(const chat_store& store, store_counts* out, std::string* error) {
    std::vector<account_row> accounts;
    std::vector<message_row> messages;
    std::vector<std::string> names;
    int rc = run_in_transaction(
        store, false,
        [&](store_session* s) {
            int r = store.ops->list_accounts(s, &accounts);
            if (r == STORE_OK) r = store.ops->list_messages(s, &messages);
            if (r == STORE_OK) r = store.ops->list_program_files(s, &names);
            return r == STORE_OK ? STORE_OK : STORE_ERROR;
        },
        error);
    if (rc != STORE_OK) return false;
    out->accounts = accounts.size();
    out->messages = messages.size();
    out->program_files = names.size();
    return true;
}

bool copy_store(const chat_store& from, const chat_store& to, bool into_non_empty, store_counts* copied,
                std::string* error, bool* refused) {
    if (refused != nullptr) *refused = false;
    store_contents source;
    if (read_contents(from, &source, error) != STORE_OK) {
        *error = "cannot read the source: " + *error;
        return false;
    }
    copied->accounts = source.accounts.size();
    copied->messages = source.messages.size();
    copied->program_files = source.files.size();
    store_counts before;
    if (!count_store(to, &before, error)) {
        *error = "cannot read the destination: " + *error;
        return false;
    }
    if (!into_non_empty && (before.accounts > 0 || before.messages > 0 || before.program_files > 0)) {
        *error = "the destination is not empty (" + std::to_string(before.accounts) + " accounts, " +
                 std::to_string(before.messages) + " messages, " + std::to_string(before.program_files) +
                 " program files)";
        if (refused != nullptr) *refused = true;
        return false;
    }
    const chat_store_ops* ops = to.ops;
    std::string clash;
    int rc = run_in_transaction(
        to, true,
        [&](store_session* s) {
            for (const account_row& a : source.accounts) {
                int r = ops->create_account(s, a);
                if (r == STORE_REFUSED) clash = a.name;
                if (r != STORE_OK) return STORE_ERROR;
                if (a.registered && ops->set_registered(s, a.name, true) != STORE_OK) return STORE_ERROR;
            }
            for (const message_row& m : source.messages) {
                if (ops->queue_message(s, m.recipient, m.sender, m.text, nullptr) != STORE_OK) return STORE_ERROR;
            }
            for (const program_file_row& f : source.files) {
                if (ops->put_program_file(s, f) != STORE_OK) return STORE_ERROR;
            }
            return STORE_OK;
        },
        error);
    if (!clash.empty()) {
        *error = "the destination has an account " + clash + " already; nothing was copied";
        if (refused != nullptr) *refused = true;
        return false;
    }
    if (rc != STORE_OK) {
        *error = "cannot write the destination, nothing was copied: " + *error;
        return false;
    }
    store_counts after;
    if (!count_store(to, &after, error)) {
        *error = "cannot count the destination after the copy: " + *error;
        return false;
    }
    // A program file of a name the destination had already is replaced, not added.
    bool files_ok = after.program_files >= copied->program_files &&
                    after.program_files <= before.program_files + copied->program_files;
    if (after.accounts != before.accounts + copied->accounts ||
        after.messages != before.messages + copied->messages || !files_ok) {
        *error = "the destination's counts after the copy (" + std::to_string(after.accounts) + " accounts, " +
                 std::to_string(after.messages) + " messages, " + std::to_string(after.program_files) +
                 " program files) do not match";
        return false;
    }
    return true;
}
