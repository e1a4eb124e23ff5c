// The change from root to the service's own user (see service_user.h). Capabilities are set by
// the capset system call itself: the one right kept needs no library.
#include "server/service_user.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Sets the permitted and effective sets to capabilities (a mask of the first 32), the
// inheritable one to none.
bool set_capabilities(std::uint32_t capabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].permitted = capabilities;
    data[0].effective = capabilities;
    return ::syscall(SYS_capset, &header, data) == 0;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool running_as_root() { return ::getuid() == 0 || ::geteuid() == 0; }

bool find_service_user(const std::string& name, service_user* out, std::string* error) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        *error = "--user " + name + ": no such user" + (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : "");
        return false;
    }
    if (found->pw_uid == 0) {
        *error = "--user " + name + " is root: name the user the server should run as";
        return false;
    }
    out->name = name;
    out->uid = found->pw_uid;
    out->gid = found->pw_gid;
    return true;
}

bool become_service_user(const service_user& user, std::string* error) {
    // The capabilities survive the change of user only when asked to, and only in the
    // permitted set; the one kept is made effective again after it.
    if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
        *error = failed("cannot keep the right to bind low ports");
        return false;
    }
    if (::initgroups(user.name.c_str(), user.gid) != 0) {
        *error = failed(("cannot take the groups of " + user.name).c_str());
        return false;
    }
    if (::setresgid(user.gid, user.gid, user.gid) != 0) {
        *error = failed(("cannot take the group of " + user.name).c_str());
        return false;
    }
    if (::setresuid(user.uid, user.uid, user.uid) != 0) {
        *error = failed(("cannot become " + user.name).c_str());
        return false;
    }
    ::prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);
    if (!set_capabilities(1u << CAP_NET_BIND_SERVICE)) {
        *error = failed("cannot keep the right to bind low ports");
        return false;
    }
    // Nothing of root may come back.
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        *error = "the change to " + user.name + " can be undone; not serving";
        return false;
    }
    return true;
}

bool drop_all_capabilities(std::string* error) {
    // A process that holds none (the packaged unit's) has nothing to give up, and a system
    // call filter may refuse it the call.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0 ||
        (data[0].permitted == 0 && data[1].permitted == 0 && data[0].effective == 0 && data[1].effective == 0)) {
        return true;
    }
    if (set_capabilities(0)) return true;
    *error = failed("cannot give up the right to bind low ports");
    return false;
}
