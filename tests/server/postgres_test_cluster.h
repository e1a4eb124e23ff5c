// A PostgreSQL of its own for one test program: Debian's initdb into a temporary folder, the
// server started on a Unix socket inside that folder (no TCP port at all), one fresh database per
// test, everything stopped and removed at the end.
//
// Started on first use and shared by every test of the program. Run as root, the cluster is made
// and run as the "postgres" system user (PostgreSQL refuses to run as root), the folder given to
// that user; the tests connect to it as the database user "postgres" with trust on the socket,
// which only that folder reaches. A guard process stops the server and removes the folder when
// the test program ends in any way, a crash included.
//
// Where no PostgreSQL can be started (not installed, no such user) the tests that need it skip,
// saying why: POSTGRES_OR_SKIP() in a GoogleTest case. Nothing here needs GoogleTest itself, so
// that other test programs can start the cluster too.
#pragma once

#include <string>

struct postgres_test_cluster {
    bool running = false;
    std::string why_not;     // when not running: the reason, for the skip message
    std::string folder;      // holds data/, the socket and the log
    std::string socket_dir;  // the folder of the socket
    std::string bin;         // PostgreSQL's programs
    std::string settings;    // the server's options, for pg_ctl -o
    std::string last_error;  // why the last new_test_database without its why failed
};

// The cluster of this test program, started when first asked for.
postgres_test_cluster& test_postgres();

// A new empty database on the cluster (name: letters, digits and _), and its connection URI for
// --db. Gives "" with the reason in why when it cannot be made.
std::string new_test_database(const std::string& name, std::string* why = nullptr);

// The keyword form of the same database ("pg:host=... dbname=..."), the other way of naming it.
std::string test_database_keywords(const std::string& name);

// Stops the cluster (fast: open connections are ended) or starts it again, as a database that
// goes away and comes back. Gives false when pg_ctl fails.
bool stop_test_postgres();
bool start_test_postgres();

#define POSTGRES_OR_SKIP()                                                                 \
    do {                                                                                   \
        if (!test_postgres().running) GTEST_SKIP() << "no PostgreSQL: " << test_postgres().why_not; \
    } while (0)
