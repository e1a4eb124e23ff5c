// The Linux chat server as a child process of a Windows test under wine (see
// tests/net/server_process.h). Wine starts a Unix program for CreateProcessW but gives no handle
// that can be waited on, so each program runs under a small /bin/sh script beside its log that
// writes the program's pid and, when it ends, its exit code into files; ending and signalling
// go through those and /bin/kill. Paths are the test folders' Unix paths, as wine maps them.
#include "tests/net/server_process.h"

#include <windows.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

std::mutex g_mutex;
std::map<pid_t, std::string> g_code_files;  // pid -> the file its exit code will be in
int g_started = 0;

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool read_number(const std::string& path, long* value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *value);
}

// Starts a Unix command line through wine; true when wine took it. For a Unix program wine's
// CreateProcessW fills the thread handle with whatever its own stack held, and resumes that
// value itself unless the process is made suspended: both would reach a live handle of this
// process (such as the event a thread's socket calls wait on), and a later call through it
// fails. So the start is asked suspended (a Unix program runs at once all the same) and neither
// handle is touched: there is none.
bool start_unix(const std::wstring& program, const std::wstring& command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::wstring line = command_line;
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &started) != FALSE;
}

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

pid_t server_process_start(const char* program, const std::vector<std::string>& arguments,
                           const std::string& input_file, const std::string& log) {
    std::string base;
    {
        std::lock_guard lock(g_mutex);
        base = log + ".process-" + std::to_string(++g_started);
    }
    std::ostringstream script;
    // Run as root (as CI runs), serve refuses root unless told to keep it on purpose.
    const bool serve = !arguments.empty() && arguments[0] == "serve";
    script << "set --\n";
    if (serve) script << "[ \"$(id -u)\" = 0 ] && set -- --user root\n";
    script << quoted(program);
    for (const std::string& a : arguments) script << ' ' << quoted(a);
    script << " \"$@\" < " << quoted(input_file.empty() ? "/dev/null" : input_file) << " 2>> " << quoted(log) << " &\n"
           << "echo $! > " << quoted(base + ".pid.tmp") << " && mv " << quoted(base + ".pid.tmp") << ' '
           << quoted(base + ".pid") << "\n"
           << "wait $!\n"
           << "echo $? > " << quoted(base + ".code.tmp") << " && mv " << quoted(base + ".code.tmp") << ' '
           << quoted(base + ".code") << "\n";
    std::ofstream(base + ".sh", std::ios::binary) << script.str();
    if (!start_unix(L"/bin/sh", L"/bin/sh \"" + wide(base + ".sh") + L"\"")) return -1;
    long pid = -1;
    for (int i = 0; i < 2'000 && !read_number(base + ".pid", &pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid <= 0) return -1;
    std::lock_guard lock(g_mutex);
    g_code_files[static_cast<pid_t>(pid)] = base + ".code";
    return static_cast<pid_t>(pid);
}

bool server_process_ended(pid_t pid, int* code) {
    std::lock_guard lock(g_mutex);
    const auto found = g_code_files.find(pid);
    if (found == g_code_files.end()) return false;
    long value = -1;
    if (!read_number(found->second, &value)) return false;
    *code = value > 128 ? -1 : static_cast<int>(value);  // the shell's 128 + signal
    g_code_files.erase(found);
    return true;
}

void server_process_signal(pid_t pid, bool hard) {
    start_unix(L"/bin/kill", std::wstring(L"/bin/kill ") + (hard ? L"-KILL " : L"-TERM ") + std::to_wstring(pid));
}
