// Test support for the Windows build: the few POSIX calls the shared tests use to set up their
// folders and environment, over the C runtime's own. Included before every shared test source
// (-include), so those sources stay as the Linux build has them. Not for product code, which
// goes through platform/.
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <random>

// Fills the trailing XXXXXX with random letters and makes the folder; gives pattern, or nullptr.
inline char* mkdtemp(char* pattern) {
    const std::size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) return nullptr;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) pattern[i] = letters[seed() % 36];
        if (::_mkdir(pattern) == 0) return pattern;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

// The Unix user that wine runs as is no Windows notion: a test that asks is told "not root", and
// server_process_wine.cpp gives the Linux server the option it needs as root itself.
inline unsigned geteuid() { return 1000; }

// The mode has no meaning for the C runtime's folders; platform/ gives the client's own folders
// their access lists.
inline int mkdir(const char* path, mode_t) { return ::_mkdir(path); }
