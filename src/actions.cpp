#include "actions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace actions {

// Reading comes first; decoding and delivery to the editor follow with the capture workflow.
framework::Result<void> open_file(framework::App&, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(path + ": " + std::strerror(errno));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(path + ": " + std::strerror(errno));
    return {};
}

} // namespace actions
