// The chat server's storage interface: the one seam between the request handling and a
// database. SQLite implements it for one machine (sqlite_store.cpp), PostgreSQL for several servers
// sharing one database (postgres_store.cpp); store_open.h picks one by the --db text.
//
// Work happens in sessions: a session is one connection of the backend, checked out by one
// thread for one request, and every request runs inside one transaction of its session
// (begin, calls, commit or rollback). Sessions may be used from many threads at once, each
// session by one thread at a time. Every function gives one of the STORE_* results; a function
// that gives STORE_ERROR leaves its out-record unspecified and the caller rolls back.
//
// Several requests may share one write transaction, each inside a savepoint of its own, so that
// they share one disk sync (see write_batcher.h): a request that fails is undone alone.
//
// Times stored by the backend (the leases of messages, the deliveries) are milliseconds since
// the Unix epoch, given by the caller; servers that share a database need clocks that agree to well within a
// lease.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr int STORE_OK = 0;
inline constexpr int STORE_NOT_FOUND = 1;  // no such row
inline constexpr int STORE_REFUSED = 2;    // a rule of the data forbids it (exists already, no credit)
inline constexpr int STORE_ERROR = -1;     // the database failed; details went to the error text

// One account. A missing balance record (has_balance false) differs from a balance of 0.
struct account_row {
    std::string name;
    std::string acct;
    std::string pw_hash;  // Argon2id string as made by crypto_pwhash_str
    bool has_balance = false;
    std::int64_t balance = 0;
    bool registered = false;  // registered and not unregistered since
};

// One queued chat message, oldest first by id. A message that a retrieve has handed out is
// leased: no other retrieve gets it until the lease ends (it is released or its time passes).
struct message_row {
    std::int64_t id = 0;
    std::string recipient;
    std::string sender;
    std::string text;            // the envelope's b16 text, stored as received
    std::int64_t lease_until = 0;  // milliseconds since the epoch; 0 when never leased or released
};

// One published program file with its detached Ed25519 signature (64 raw bytes).
struct program_file_row {
    std::string name;
    std::int64_t version = 0;  // the second "."-separated part of the name, as a number
    std::string content;
    std::string signature;
};

// What a download needs of a published file before its content, read without the content.
struct program_file_info {
    std::uint64_t content_size = 0;  // bytes
    std::string signature;
    // Differs whenever the file of that name is published again (with the same bytes or not),
    // so that pieces read under one stamp all come from one publication.
    std::int64_t stamp = 0;
};

struct store_session;
struct queue_watch;

struct chat_store_ops {
    const char* backend_name;
    // A session of its own for the calling thread, or nullptr when the backend cannot give one.
    store_session* (*open_session)(void* backend, std::string* error);
    void (*close_session)(store_session* session);
    // write: the transaction will write, so it takes the write lock at once.
    int (*begin)(store_session* session, bool write);
    int (*commit)(store_session* session);
    void (*rollback)(store_session* session);
    // What the last failing call of this session reported (empty when none failed).
    std::string (*last_error)(store_session* session);
    // One level of savepoint inside a write transaction: savepoint marks the start of one
    // request's work, release_savepoint keeps that work in the transaction, rollback_to_savepoint
    // undoes only that work and ends the savepoint. rollback_to_savepoint gives STORE_ERROR when
    // the transaction itself was lost (the caller then rolls everything back).
    int (*savepoint)(store_session* session);
    int (*release_savepoint)(store_session* session);
    int (*rollback_to_savepoint)(store_session* session);

    int (*find_account)(store_session* session, const std::string& name, account_row* out);
    // STORE_REFUSED when the name exists.
    int (*create_account)(store_session* session, const account_row& account);
    // STORE_NOT_FOUND for an unknown name.
    int (*set_balance)(store_session* session, const std::string& name, std::int64_t balance);
    int (*set_registered)(store_session* session, const std::string& name, bool registered);
    // Replaces the account's password hash old_hash by new_hash (the same password under other
    // parameters). STORE_NOT_FOUND, changing nothing, when the account's hash is no longer
    // old_hash (its password was changed meanwhile) or the name is unknown.
    int (*replace_password_hash)(store_session* session, const std::string& name, const std::string& old_hash,
                                 const std::string& new_hash);
    // Takes one credit. STORE_REFUSED (nothing changed) for a zero or missing balance.
    int (*take_credit)(store_session* session, const std::string& name, std::int64_t* balance_after);

    // *id, when id is not nullptr, is given the message's id: ids only grow, and one is never
    // given to a second message, so a sender can name its messages by them.
    int (*queue_message)(store_session* session, const std::string& recipient, const std::string& sender,
                         const std::string& text, std::int64_t* id);
    // The oldest message from sender to recipient, leased or not, or STORE_NOT_FOUND. Changes
    // nothing: a cheap look before a write transaction is spent on a lease.
    int (*oldest_message)(store_session* session, const std::string& recipient, const std::string& sender,
                          message_row* out);
    // The oldest message from sender to recipient whose lease has ended by now_ms (or that was
    // never leased), leased until lease_until_ms: until then no other call, from any session or
    // server, is given it, unless its lease is released. STORE_NOT_FOUND when none waits or every
    // one is leased. Needs a write transaction.
    int (*lease_oldest_message)(store_session* session, const std::string& recipient, const std::string& sender,
                                std::int64_t now_ms, std::int64_t lease_until_ms, message_row* out);
    // Ends the lease of a message, so that the next lease_oldest_message of its pair gets it
    // again. An id that is gone, or not leased, is STORE_OK.
    int (*release_message_lease)(store_session* session, std::int64_t id);
    // Removing an id that is already gone is STORE_OK. Removes the message leased or not.
    int (*delete_message)(store_session* session, std::int64_t id);
    // The message's delivery was confirmed at now_ms: removes it (leased or not) and records its
    // id, sender, recipient and now_ms, for delivered_messages. An id that is gone is STORE_OK
    // and records nothing. Records confirmed before forget_before_ms, and those of the pair
    // beyond its newest keep_per_pair, are forgotten meanwhile (a few at a time), so that the
    // records kept stay bounded. Needs a write transaction.
    int (*confirm_message)(store_session* session, std::int64_t id, std::int64_t now_ms,
                           std::int64_t forget_before_ms, int keep_per_pair);
    // Those of ids whose delivery is recorded as a message from sender to recipient, in the order
    // of ids (an id of another pair, or not delivered, or forgotten, is left out).
    int (*delivered_messages)(store_session* session, const std::string& sender, const std::string& recipient,
                              const std::vector<std::int64_t>& ids, std::vector<std::int64_t>* out);

    // Publishes or replaces the file of that name.
    int (*put_program_file)(store_session* session, const program_file_row& file);
    // Names of the published files, oldest version first, newest last.
    int (*list_program_files)(store_session* session, std::vector<std::string>* names);
    int (*read_program_file)(store_session* session, const std::string& name, program_file_row* out);
    // The size, signature and stamp of the file of that name, or STORE_NOT_FOUND.
    int (*find_program_file)(store_session* session, const std::string& name, program_file_info* out);
    // Bytes [offset, offset + length) of the file's content as it was published under stamp:
    // fewer at its end, none at or after it (out is then empty), so that no length asked for
    // is ever allocated beyond what is there. STORE_NOT_FOUND when the file is gone or was
    // published again since (its stamp differs): pieces of two publications are never joined.
    int (*read_program_file_piece)(store_session* session, const std::string& name, std::int64_t stamp,
                                   std::uint64_t offset, std::uint64_t length, std::string* out);

    // Whole tables, for copying a database: every account by name, every queued message oldest
    // first (leased or not).
    int (*list_accounts)(store_session* session, std::vector<account_row>* out);
    int (*list_messages)(store_session* session, std::vector<message_row>* out);

    // True when the last failure of this session was a conflict with another writer (a deadlock
    // or a serialization failure) that running the same work again may not meet.
    bool (*failed_on_conflict)(store_session* session);

    // What servers sharing the database must agree on beyond its tables: presence and failure
    // counts. A backend that serves one process leaves all five nullptr, and the server keeps
    // both in its memory. Times are milliseconds since the epoch.
    //
    // The user was heard from at now_ms (an older time than the one kept changes nothing).
    int (*note_heard)(store_session* session, const std::string& name, std::int64_t now_ms);
    // When the user was last heard from, or STORE_NOT_FOUND when never.
    int (*last_heard)(store_session* session, const std::string& name, std::int64_t* at_ms);
    // Counts one failure of key at now_ms and gives the failures in a row; the count starts again
    // from 1 when the last failure is more than forget_ms old. Keys whose last failure is that
    // old may be forgotten meanwhile, so that the counts kept stay bounded.
    int (*count_failure)(store_session* session, const std::string& key, std::int64_t now_ms, std::int64_t forget_ms,
                         int* failures);
    // The failures in a row of key and the time of the last, or STORE_NOT_FOUND when none.
    int (*failures_of)(store_session* session, const std::string& key, int* failures, std::int64_t* last_ms);
    // Forgets the failures of key (none is STORE_OK).
    int (*clear_failures)(store_session* session, const std::string& key);

    // Write transactions that may usefully run at once (at least 1): a backend that lets one
    // writer in at a time gains nothing from more.
    int concurrent_writers;

    // Whether a session's reads wait on a round trip to a database elsewhere; false when they
    // are the CPU work of this process (see the awake workers of worker_pool.h).
    bool reads_wait_on_network;

    // Servers sharing the database hear of every message queued through any of them, so that
    // the waiting retrieves they hold wake. A backend that serves one process leaves all three
    // nullptr (the server wakes its own). announce_queued, inside the queuing transaction, is
    // heard once that transaction commits. watch_queued starts a thread of its own that calls
    // on_queued(recipient, sender) for each message announced through any server, and on_missed
    // when announcements may have been lost (its connection broke and came back), so that every
    // wait looks again; nullptr with the reason in error when it cannot start. unwatch_queued
    // stops that thread and frees the watch.
    int (*announce_queued)(store_session* session, const std::string& recipient, const std::string& sender);
    queue_watch* (*watch_queued)(void* backend,
                                 std::function<void(const std::string& recipient, const std::string& sender)> on_queued,
                                 std::function<void()> on_missed, std::string* error);
    void (*unwatch_queued)(queue_watch* watch);
};

// An open store: the backend's table and its state. Copyable handle; closed once.
struct chat_store {
    const chat_store_ops* ops = nullptr;
    void* backend = nullptr;
    void (*close)(void* backend) = nullptr;
};

// Closes the store and every connection it holds; no session may still be open. Safe on a
// store that was never opened.
inline void close_chat_store(chat_store* store) {
    if (store->close != nullptr) store->close(store->backend);
    *store = chat_store{};
}
