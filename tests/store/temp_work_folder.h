// Test support: a fresh temporary working folder for one test (the process's current folder
// while it lives), and small helpers to look at the files a test leaves there.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct temp_work_folder {
    std::string path;
    std::string previous;

    temp_work_folder() {
        char pattern[] = "/tmp/zuvichat-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
        previous = std::filesystem::current_path().string();
        if (::chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~temp_work_folder() {
        if (::chdir(previous.c_str()) != 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    temp_work_folder(const temp_work_folder&) = delete;
    temp_work_folder& operator=(const temp_work_folder&) = delete;

    // The folder as the client names it: ending in '/'.
    std::string slash() const { return path + "/"; }
};

// Sets the umask for one scope.
struct scoped_umask {
    mode_t previous;
    explicit scoped_umask(mode_t mask) : previous(::umask(mask)) {}
    ~scoped_umask() { ::umask(previous); }
};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Permission bits of path, or -1 when it does not exist.
inline int file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}
