#pragma once

#include "command_output.h"

#include <unistd.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>

// The resources of this process's X connections by kind ("pixmaps", "windows", …), as xrestop
// counts them.
inline std::map<std::string, long> x_resources() {
    // Batch mode prints a block per client: "N - name ( PID: pid ):", then "kind : count" lines.
    std::istringstream out(output_of("xrestop -b -m 1 2>/dev/null"));
    const std::regex header(R"(^\d+ - .*\( PID:\s*(\S+)\s*\):)");
    const std::string pid = std::to_string(::getpid());
    std::map<std::string, long> counts;
    bool ours = false;
    for (std::string line; std::getline(out, line);) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            ours = m[1] == pid;
            continue;
        }
        auto colon = line.find(':');
        if (!ours || colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t~"));
        if (key.starts_with("res_") || value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])))
            continue;
        counts[key] += std::atol(value.c_str());
    }
    return counts;
}
