// The folder that holds the chat server's database: made, when missing, so that only the
// server's user can enter it, before the database is opened or created inside it.
#pragma once

#include <string>

// Creates every missing folder on the way to the database file at db_path, each with mode 0700
// whatever the umask. A folder that exists is left as it is. Gives false with the reason in
// error when a folder cannot be made (or a part of the way is not a folder).
bool make_database_folder(const std::string& db_path, std::string* error);
