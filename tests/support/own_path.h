#pragma once

// The path of the running test binary, for tests that start themselves again as a child.

#include <string>

#include <unistd.h>

inline std::string own_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return path;
}
