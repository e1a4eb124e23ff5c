// The folder of the chat server's database (see database_folder.h).
#include "server/database_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool make_database_folder(const std::string& db_path, std::string* error) {
    std::size_t slash = db_path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;  // the current folder or the root
    const std::string folder = db_path.substr(0, slash);
    // Each prefix of the way in turn, so that "a/b/c" makes a, then a/b, then a/b/c.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = end == std::string::npos ? folder : folder.substr(0, end);
        struct stat st {};
        if (!part.empty() && ::stat(part.c_str(), &st) != 0) {
            bool made = errno == ENOENT && ::mkdir(part.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {  // EEXIST: made by someone else meanwhile
                *error = "cannot make the folder " + part + ": " + std::strerror(errno);
                return false;
            }
            if (made && ::chmod(part.c_str(), 0700) != 0) {
                *error = "cannot make the folder " + part + " private: " + std::strerror(errno);
                return false;
            }
        } else if (!part.empty() && !S_ISDIR(st.st_mode)) {
            *error = part + " is not a folder";
            return false;
        }
        if (end == std::string::npos) return true;
    }
}
