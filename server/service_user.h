// Serving as a user of its own: a server started as root refuses to go on without --user NAME,
// and with it becomes that user, with that user's groups, before it opens any file of its
// data (the database, the verified-credentials file, the TLS key). Only the right to bind a
// port below 1024 is kept through the change, until the listening addresses are bound; then it
// is given up too, so that nothing of root is left.
#pragma once

#include <string>
#include <sys/types.h>

// Whether the process runs with root's user id (real or effective).
bool running_as_root();

struct service_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the user up in the system's user database. Gives false with the reason in error for
// an unknown name, and for root itself.
bool find_service_user(const std::string& name, service_user* out, std::string* error);

// Becomes user (its groups from the group database, then its group, then its user id, all of
// real, effective and saved), keeping only the right to bind low ports. Gives false with the
// reason in error, having changed nothing that matters: the caller stops.
bool become_service_user(const service_user& user, std::string* error);

// Gives up the right to bind low ports (and every other capability); nothing to do for a
// process that holds none. Gives false with the reason in error.
bool drop_all_capabilities(std::string* error);
