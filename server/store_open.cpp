// Which database a --db text names, and opening it (see store_open.h).
#include "server/store_open.h"

#include "server/database_folder.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_uri(const std::string& db) { return starts_with(db, "postgresql://") || starts_with(db, "postgres://"); }

}  // namespace

bool is_postgres_database(const std::string& db) { return is_uri(db) || starts_with(db, "pg:"); }

std::string database_label(const std::string& db) {
    if (!is_postgres_database(db)) return db;
    std::string label = db;
    if (is_uri(db)) {
        // scheme://user:password@host...: the password ends at the last "@" before the path.
        std::size_t from = label.find("://") + 3;
        std::size_t end = label.find_first_of("/?", from);
        std::size_t at = label.rfind('@', end == std::string::npos ? label.size() : end);
        std::size_t colon = label.find(':', from);
        if (at != std::string::npos && at >= from && colon != std::string::npos && colon < at) {
            label.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... in the keyword form, or in the query of a URI.
    for (std::size_t p = label.find("password="); p != std::string::npos; p = label.find("password=", p + 1)) {
        std::size_t from = p + 9;
        std::size_t end = label.find_first_of(" &", from);
        label.replace(from, (end == std::string::npos ? label.size() : end) - from, "***");
    }
    return label;
}

bool open_chat_store(const std::string& db, chat_store* store, std::string* error) {
    if (is_postgres_database(db)) {
        return open_postgres_store(is_uri(db) ? db : db.substr(3), store, error);
    }
    return make_database_folder(db, error) && open_sqlite_store(db, store, error);
}

int chat_store_schema_version(const std::string& db) {
    return is_postgres_database(db) ? POSTGRES_SCHEMA_VERSION : SQLITE_SCHEMA_VERSION;
}
