#pragma once

// The system's processes as /proc lists them: who started whom, and what each one costs.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name; // as in /proc/N/stat: the first 15 bytes of the program's name
};

inline std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename();
        if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // pid (name) state ppid …: the name may hold blanks and parentheses, so read after the last ')'.
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        ProcessEntry p;
        rest >> state >> p.parent;
        p.pid = std::stoi(id);
        p.name = stat.substr(open + 1, close - open - 1);
        found.push_back(std::move(p));
    }
    return found;
}

// The processes the parent started whose name begins with the prefix.
inline std::vector<pid_t> children_of(pid_t parent, std::string_view name_prefix = {}) {
    std::vector<pid_t> found;
    for (const auto& p : all_processes())
        if (p.parent == parent && p.name.starts_with(name_prefix))
            found.push_back(p.pid);
    return found;
}

// The process and all it started, and they in turn.
inline std::vector<pid_t> process_tree(pid_t root) {
    auto processes = all_processes();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& p : processes)
            if (p.parent == tree[i] && std::find(tree.begin(), tree.end(), p.pid) == tree.end())
                tree.push_back(p.pid);
    return tree;
}

// Proportional set size in KiB: shared pages counted in part.
inline long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pss:"))
            total += std::atol(line.c_str() + 4);
    return total;
}
