// Starting and ending the programs a benchmark measures from outside: the program under test, its
// peers and their helpers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Starts argv[0] from the PATH; quiet sends its output to /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (quiet) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Sends signal and reaps the child, killing it when it has not ended within ten seconds.
inline void stop(pid_t pid, int signal = SIGTERM) {
    ::kill(pid, signal);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Waits for a child that ends by itself (a second launch handing over, `flameshot gui` after its
// Escape) at most `limit`, then ends it as stop does: a lost key never leaves it running.
inline void reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pid <= 0)
        return;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop(pid);
}

} // namespace bench
