// Test support: the real zuvichat-server program as a child process on 127.0.0.1 with a free
// port and its database in a temporary folder, with accounts made by its own add-user command.
// Stopped (SIGTERM, then waited for) when the record goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct real_chat_server {
    std::string folder;
    std::string db;
    pid_t pid = -1;
    int port = 0;

    explicit real_chat_server(const std::string& work_folder)
        : folder(work_folder), db(work_folder + "/server.db") {}
    ~real_chat_server() { stop(); }
    real_chat_server(const real_chat_server&) = delete;
    real_chat_server& operator=(const real_chat_server&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Runs the program with args, input on its standard input, output into files named by tag.
    pid_t spawn(const std::vector<std::string>& args, const std::string& input, const std::string& tag) const {
        std::ofstream(folder + "/" + tag + ".in", std::ios::binary) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (folder + "/" + tag + ".in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (folder + "/" + tag + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (folder + "/" + tag + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {ZUVICHAT_SERVER_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        const int rc = posix_spawn(&child, ZUVICHAT_SERVER_BIN, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? child : -1;
    }

    std::string read_text(const std::string& name) const {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Adds an account with a balance; true when the program said yes.
    bool add_user(const std::string& name, const std::string& password, const std::string& account, int balance) {
        const pid_t child = spawn({"add-user", "--db", db, name, account, std::to_string(balance)}, password + "\n",
                                  "add-user");
        if (child < 0) return false;
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Starts serving; true once the program has named its port (bounded wait).
    bool start() {
        pid = spawn({"serve", "--db", db, "--listen", "127.0.0.1:0"}, "", "serve");
        const std::string marker = "serving on 127.0.0.1:";
        for (int i = 0; i < 1'000 && pid > 0; ++i) {
            const std::string err = read_text("serve.err");
            const std::size_t at = err.find(marker);
            if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
                port = std::stoi(err.substr(at + marker.size()));
                return port > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};
