#pragma once

// What a set of processes holds, read from /proc: PSS, which splits each shared page among every
// process on the machine that maps it, and USS (private pages), which is what ending them gives back.
// Both read low while other programs map the same libraries, WebKit's being large: PSS by the share
// of every library page that others map too, USS by the library pages no longer its own alone
// (one 4K armed idle: 435 MB PSS and 263 MB USS alone, 329 and 218 beside desktop tests).

#include "../../tests/support/process_tree.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

// Private pages of one process in KiB: Private_Clean + Private_Dirty of its smaps_rollup.
inline long uss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

struct Weight {
    double pss = 0, uss = 0; // MB
};

inline Weight weight_of(const std::vector<pid_t>& pids) {
    Weight w;
    for (pid_t pid : pids) {
        w.pss += double(pss_kib(pid)) / 1024;
        w.uss += double(uss_kib(pid)) / 1024;
    }
    return w;
}

// Whether the process maps WebKit's or JavaScriptCore's library.
inline bool maps_webkit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);)
        if (line.find("libwebkit2gtk-4.1") != std::string::npos ||
            line.find("libjavascriptcoregtk-4.1") != std::string::npos)
            return true;
    return false;
}

// The processes on the machine, other than `own`, that map WebKit's libraries: each shares their
// pages with the measured program and lowers its PSS.
inline std::vector<ProcessEntry> webkit_elsewhere(const std::vector<pid_t>& own) {
    std::vector<ProcessEntry> found;
    for (auto& p : all_processes())
        if (p.pid != ::getpid() && std::find(own.begin(), own.end(), p.pid) == own.end() && maps_webkit(p.pid))
            found.push_back(std::move(p));
    return found;
}

// A warning line for stdout when others map WebKit, naming a few of them; empty when none does.
inline std::string webkit_elsewhere_warning(const std::vector<ProcessEntry>& others) {
    if (others.empty())
        return {};
    std::string names;
    for (std::size_t i = 0; i < others.size() && i < 4; ++i)
        names += (i ? ", " : "") + std::to_string(others[i].pid) + " " + others[i].name;
    if (others.size() > 4)
        names += ", ...";
    return "  WARNING: not alone: " + std::to_string(others.size()) +
           " other processes map WebKit's libraries (" + names + "); PSS and USS read low";
}

} // namespace bench
