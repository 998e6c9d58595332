// Decodes in a forked child and reports the growth of its peak resident size over a pipe.
#include "decode_cost.h"

#include "imaging/codec.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fixtures {

namespace {

// A field of /proc/self/status in kB, or -1.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace

DecodeCost decode_in_child(const Bytes& bytes) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // Free heap the parent left resident would be reused without a page fault and hide part of
        // the decoding's cost: give it back first. The peak a fork starts with can be the parent's:
        // reset it to the present size where the kernel allows.
        malloc_trim(0);
        const bool reset = reset_peak_rss();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const long rss_before = status_kb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        DecodeCost cost;
        cost.decoded = imaging::codec::decode(bytes).has_value();
        cost.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        cost.peak_growth_kb =
            reset && rss_before >= 0 ? status_kb("VmHWM:") - rss_before : after.ru_maxrss - before.ru_maxrss;
        const bool written = write(pipe_fds[1], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
        _exit(written ? 0 : 1);
    }
    close(pipe_fds[1]);
    DecodeCost cost;
    const bool read_all =
        child > 0 && read(pipe_fds[0], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
    close(pipe_fds[0]);
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the decoding child failed";
    return cost;
}

} // namespace fixtures
