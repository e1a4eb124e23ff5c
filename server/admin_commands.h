// The administration commands of zuvichat-server: accounts, balances, the signing key and
// published program files. Each gives the process exit status and prints its errors (one
// clear line on standard error) itself.
#pragma once

#include <istream>
#include <string>

#include "server/command_line.h"

inline constexpr std::size_t PROGRAM_FILE_MAX = 990'000;  // its b16 reply must fit the client's 2,000,000

// add-user [--db PATH] NAME ACCT [BALANCE], the password read from the first line of input.
int run_add_user(const command_line& cl, std::istream& input);

// set-balance [--db PATH] NAME BALANCE
int run_set_balance(const command_line& cl);

// keygen PUBLIC_FILE SECRET_FILE
int run_keygen(const command_line& cl);

// publish [--db PATH] FILE --key SECRET_FILE
int run_publish(const command_line& cl);

// migrate [--db PATH]: creates or updates the schema, then says its version.
int run_migrate(const command_line& cl);

// copy-db --from DB --to DB [--force] (see store_copy.h).
int run_copy_db(const command_line& cl);

// The database of a command (a path or a connection string, see store_open.h): --db, or the
// default.
std::string database_path(const command_line& cl);
